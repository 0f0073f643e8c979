// Costs of processes: a call, a page's first touch, and a whole fork, exit and wait, as the costs guest of
// tests/process runs them under the system's own init.
#include "bench.h"

#include <board/host/ext2_volume.h>
#include <process/call_probe.h>

namespace {

using namespace board;

constexpr u32 note_report = 3; // the report that a guest's NOTE makes

struct process_costs {
    costs::call_probe getpid; // in the batches of getpid
    std::vector<u64> notes;   // the instruction count at each of the guest's notes
};

const process_costs& measured()
{
    static process_costs costs;
    static bool done = false;
    if (done)
        return costs;
    done = true;

    temporary_folder folder;
    ext2_volume root = bare_root();
    root.kilobytes = 8 * KB;
    root.add_directory("/tmp", 01777);
    root.add_program("/sbin/init", bench::build_folder() / "root/sbin/init");
    root.add_program("/exec/guest", bench::build_folder() / "tests/process/guest/costs");
    root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
    fs::path card = folder.path() / "card.img";
    root.make(card);
    mapped_file medium(card);

    elf_file image(bench::build_folder() / "kavro.elf");
    auto handheld = std::make_unique<machine>();
    kernel_monitor monitor(*handheld, image);
    processor& cpu = handheld->cpu;
    handheld->ide1.connect(0, medium.bytes(), ata_drive::model::compact_flash);

    handheld->load(image, {"root=/dev/hdc", "rw"});
    // The guest notes ten batches of getpid, then the first touches, the forks and the end.
    costs.getpid.counting = [&] { return costs.notes.size() >= 1 && costs.notes.size() < 11; };
    costs.getpid.attach(cpu, monitor.view);
    cpu.on_host_call = [&] {
        if (cpu.r[reg::a0] == note_report && costs.notes.size() < 13) {
            costs.notes.push_back(cpu.instructions());
            if (costs.notes.size() == 13)
                handheld->pause();
        }
        return true;
    };
    monitor.run_until(60s);
    if (costs.notes.size() != 13 || costs.getpid.calls.size() < 900)
        throw std::runtime_error("the costs guest did not finish (" + std::to_string(costs.notes.size()) +
                                 " notes, " + std::to_string(costs.getpid.calls.size()) +
                                 " calls): " + monitor.report());
    return costs;
}

} // namespace

BENCH_ROW("getpid, from syscall to return (at most 130)")
{
    return measured().getpid.median();
}

BENCH_ROW("first touch of an anonymous page (at most 2600)")
{
    const std::vector<u64>& notes = measured().notes;
    return (notes[11] - notes[10]) / 200;
}

BENCH_ROW("fork, exit and wait of a small program (at most 80000)")
{
    const std::vector<u64>& notes = measured().notes;
    return (notes[12] - notes[11]) / 50;
}
