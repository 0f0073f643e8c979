// Costs of TCP, measured with the guest programs of tests/tcp.
#include "bench.h"

#include <support/report_calls.h>

#include <board/host/ext2_volume.h>

namespace {

using namespace board;

// What the guest's reports say: the instruction count at each note, and whether it finished well.
struct reports {
    std::vector<u64> notes;
    bool done = false;
    bool failed = false;
};

// One process sends 4 MB over a loopback connection and another reads them; both sides and everything
// between them are counted. Each byte is copied into a segment with the checksum summed on the way, and out
// to the receiver with a plain copy, since lo marks what it carries as checked.
BENCH_COST("TCP: bulk transfer over lo, both ends together", "a byte", bench::at_most(4.5),
           bench::checksum_copy_floor + bench::copy_floor)
{
    temporary_folder folder;
    ext2_volume root = bare_root();
    root.add_directory("/proc", 0555);
    root.add_program("/sbin/init", bench::build_folder() / "root/sbin/init");
    root.add_program("/exec/guest", bench::build_folder() / "tests/tcp/guest/bulk");
    root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
    fs::path card = folder.path() / "card.img";
    root.make(card);
    mapped_file medium(card);

    elf_file image(bench::build_folder() / "kavro.elf");
    auto handheld = std::make_unique<machine>();
    kernel_monitor monitor(*handheld, image);
    handheld->ide1.connect(0, medium.bytes(), ata_drive::model::compact_flash);
    reports seen;
    processor& cpu = handheld->cpu;
    cpu.on_host_call = [&] {
        switch (check::call(cpu.r[reg::a0])) {
        case check::call::failed:
            seen.failed = true;
            break;
        case check::call::note:
            seen.notes.push_back(cpu.instructions());
            break;
        case check::call::done:
            seen.done = true;
            handheld->pause();
            break;
        case check::call::passed:
            break;
        }
        return true;
    };
    handheld->load(image, {"root=/dev/hdc", "rw"});
    monitor.run_until(300s);
    if (!seen.done || seen.failed || seen.notes.size() != 2)
        throw std::runtime_error("the transfer did not finish well: " + monitor.report());
    constexpr u64 counted_bytes = 128 * 32768; // the guest's counted chunks
    return double(seen.notes[1] - seen.notes[0]) / counted_bytes;
}

} // namespace
