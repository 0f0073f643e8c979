// What the common operations cost, in instructions that the processor executes; `./kavro bench` shows them
// against their targets.
#include "call_probe.h"
#include "process_root.h"

namespace {

class process_costs : public process_root {};

// The numbers that the program puts in v0.
constexpr u32 getpid_call = 4020;
constexpr u32 fork_call = 4002;

u64 median(std::vector<u64> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

TEST_F(process_costs, of_calls_touches_and_forks)
{
    ext2_volume root = bare_root();
    root.add_directory("/tmp", 01777);
    add_guest_command(root, "process", "costs");
    use_disk(drive_slot::hdc, root);
    boot();

    // The guest's notes: ten batches of getpid, fifty children of a program that has touched nothing, the
    // touch of 200 pages, and fifty children again. getpid and fork are each counted from their `syscall` to
    // the kernel's `eret`, without the program's stub and loop; a call that an interrupt cuts into is left
    // out, and so is a fork after which the child runs first.
    constexpr size_t getpid_batches = 10;
    constexpr u64 touched_pages = 200;
    constexpr u64 children = 50;
    const size_t small_forks = getpid_batches + 1, large_forks = getpid_batches + 3;
    costs::call_probe probe;
    enum class stage { getpid, small_fork, large_fork };
    std::vector<stage> stages; // of each counted call
    probe.counting = [&] {
        size_t notes = checks().notes().size();
        bool parent_forked = probe.number == fork_call && probe.result != 0; // not the child's first return
        if (probe.number == getpid_call && !probe.slow && notes >= 1 && notes <= getpid_batches)
            stages.push_back(stage::getpid);
        else if (parent_forked && notes == small_forks)
            stages.push_back(stage::small_fork);
        else if (parent_forked && notes == large_forks)
            stages.push_back(stage::large_fork);
        else
            return false;
        return true;
    };
    probe.attach(handheld().cpu, view());
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    std::map<stage, std::vector<u64>> calls;
    for (size_t i = 0; i < probe.calls.size(); i++)
        calls[stages[i]].push_back(probe.calls[i]);
    const std::vector<u64>& getpid_calls = calls[stage::getpid];
    const std::vector<u64>& small_fork_calls = calls[stage::small_fork];
    const std::vector<u64>& large_fork_calls = calls[stage::large_fork];
    ASSERT_EQ(checks().failures().size(), 0u);
    ASSERT_GE(getpid_calls.size(), 900u); // a few leave the slow way, after a tick
    ASSERT_GE(small_fork_calls.size(), children * 4 / 5);
    ASSERT_GE(large_fork_calls.size(), children * 4 / 5);

    std::map<std::string, u64> marks = checks().note_marks();
    double small_fork = double(median(small_fork_calls)), large_fork = double(median(large_fork_calls));
    double small_child = double(marks["first touch"] - marks["small program"]) / children;
    double large_child = double(marks["end"] - marks["touched"]) / children;
    RecordProperty("getpid", std::to_string(median(getpid_calls)));
    RecordProperty("first_touch", std::to_string((marks["touched"] - marks["first touch"]) / touched_pages));
    RecordProperty("fork_exit_wait", std::to_string(small_child));
    // What each page that the parent had touched adds, to the fork and to the exit and wait.
    RecordProperty("fork_per_page", std::to_string((large_fork - small_fork) / touched_pages));
    RecordProperty("exit_per_page",
                   std::to_string(((large_child - large_fork) - (small_child - small_fork)) / touched_pages));
    std::printf("fork %.0f and %.0f, a child %.0f and %.0f, without and with %llu touched pages\n",
                small_fork, large_fork, small_child, large_child,
                static_cast<unsigned long long>(touched_pages));
}

} // namespace
