// What the common operations cost, in instructions that the processor executes.
#include "process_root.h"

namespace {

class process_costs : public process_root {};

TEST_F(process_costs, stay_within_their_budgets)
{
    ext2_volume root = bare_root();
    root.add_directory("/tmp", 01777);
    root.add_program("/sbin/init", build_folder() / "root/sbin/init");
    root.add_program("/exec/guest", guest_program("process", "costs"));
    root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
    use_disk(drive_slot::hdc, root);
    boot();

    // The instruction count at each of the guest's notes: five rounds of getpid, then the touches, the
    // forks and the end. The cheapest round of getpid is the one that no tick came into.
    std::vector<u64> marks;
    for (size_t note = 1; note <= 8; note++) {
        ASSERT_TRUE(run_until([&] { return checks().notes().size() >= note; }, 60s)) << report();
        marks.push_back(handheld().cpu.instructions());
    }
    u64 per_getpid = ~u64{0};
    for (int round = 0; round < 5; round++)
        per_getpid = std::min(per_getpid, (marks[round + 1] - marks[round]) / 1000);
    u64 per_touch = (marks[6] - marks[5]) / 200;
    u64 per_fork = (marks[7] - marks[6]) / 50;
    EXPECT_LE(per_getpid, 130u);
    EXPECT_LE(per_touch, 2600u);
    EXPECT_LE(per_fork, 80000u);
    std::printf("getpid %llu, first touch %llu, fork, exit and wait %llu instructions\n",
                static_cast<unsigned long long>(per_getpid), static_cast<unsigned long long>(per_touch),
                static_cast<unsigned long long>(per_fork));
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
}

} // namespace
