// What the common operations cost, in instructions that the processor executes; `./kavro bench` shows them
// against their targets.
#include "call_probe.h"
#include "process_root.h"

namespace {

class process_costs : public process_root {};

TEST_F(process_costs, of_calls_touches_and_forks)
{
    ext2_volume root = bare_root();
    root.add_directory("/tmp", 01777);
    add_guest_command(root, "process", "costs");
    use_disk(drive_slot::hdc, root);
    boot();

    // The instruction count at each of the guest's notes: ten batches of getpid, then the other stages.
    // getpid itself is counted from its `syscall` to the kernel's `eret`, without the program's stub and
    // loop.
    constexpr size_t getpid_batches = 10;
    costs::call_probe getpid;
    getpid.counting = [&] {
        size_t notes = checks().notes().size();
        return notes >= 1 && notes <= getpid_batches;
    };
    getpid.attach(handheld().cpu, view());
    ASSERT_TRUE(run_until([&] { return checks().notes().size() >= getpid_batches + 3; }, 60s)) << report();
    const std::vector<u64>& marks = checks().note_instructions();
    ASSERT_GE(getpid.calls.size(), 900u); // a few leave the slow way, after a tick
    u64 per_getpid = getpid.median();
    u64 per_touch = (marks[getpid_batches + 1] - marks[getpid_batches]) / 200;
    u64 per_fork = (marks[getpid_batches + 2] - marks[getpid_batches + 1]) / 50;
    RecordProperty("getpid", std::to_string(per_getpid));
    RecordProperty("first_touch", std::to_string(per_touch));
    RecordProperty("fork_exit_wait", std::to_string(per_fork));
    std::printf("getpid %llu, first touch %llu, fork, exit and wait %llu instructions\n",
                static_cast<unsigned long long>(per_getpid), static_cast<unsigned long long>(per_touch),
                static_cast<unsigned long long>(per_fork));
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
}

} // namespace
