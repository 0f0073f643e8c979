// Costs of the IPv4 paths, measured by a guest program between two marks on the serial line.
#include "bench.h"

#include <board/host/ext2_volume.h>

namespace {

using namespace board;

// The instructions of one round of the guest program, which prints "begin" and "end" around `rounds`.
u64 per_round(std::string_view guest, u64 rounds)
{
    temporary_folder folder;
    ext2_volume root = bare_root();
    root.kilobytes = 8 * KB;
    root.add_directory("/tmp", 01777);
    root.add_directory("/proc", 0555);
    root.add_program("/sbin/init", bench::build_folder() / "root/sbin/init");
    root.add_program("/exec/guest", bench::build_folder() / "tests/ipv4/guest" / guest);
    root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
    fs::path card = folder.path() / "card.img";
    root.make(card);
    mapped_file medium(card);

    elf_file image(bench::build_folder() / "kavro.elf");
    auto handheld = std::make_unique<machine>();
    kernel_monitor monitor(*handheld, image);
    handheld->cpu.on_host_call = [] { return true; }; // the guest's checks are not judged here
    handheld->ide1.connect(0, medium.bytes(), ata_drive::model::compact_flash);
    std::string output;
    u64 began = 0, ended = 0;
    handheld->serial.on_transmit = [&](u8 byte) {
        output += char(byte);
        if (!began && output.ends_with("begin\r\n"))
            began = handheld->cpu.instructions();
        if (!ended && output.ends_with("end\r\n")) {
            ended = handheld->cpu.instructions();
            handheld->pause();
        }
    };
    handheld->load(image, {"root=/dev/hdc", "rw"});
    monitor.run_until(120s);
    if (!began || !ended)
        throw std::runtime_error("the guest did not finish its rounds: " + monitor.report() + output);
    return (ended - began) / rounds;
}

BENCH_ROW("UDP: send and receive 1 KB over loopback")
{
    return per_round("udp_rounds", 200);
}

} // namespace
