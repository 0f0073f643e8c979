// What stat and pipes cost, in instructions executed, from a program on an ext2 root.
#include <support/scenario.h>

namespace {

TEST_F(scenario, costs_of_stat_and_pipes)
{
    ext2_volume root = bare_root();
    root.add_directory("/a");
    root.add_directory("/a/b");
    root.add_file("/a/b/c", "c");
    root.add_program("/sbin/init", guest_program("vfs", "stat_and_pipe_costs"));
    use_disk(drive_slot::hdc, root);
    boot();

    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    ASSERT_EQ(checks().failures().size(), 0u);

    // The divisors repeat the guest program's stat_rounds, pipe_rounds, block size and
    // trip_rounds, and must change with them. The pipe figures are per byte, over 64 * 4096 =
    // 262144 bytes; a trip is one byte sent there and back.
    double stat_cost = checks().instructions_for("stat") / 200;
    double pipe_alone_cost = checks().instructions_for("pipe alone") / (64 * 4096);
    double pipe_cost = checks().instructions_for("pipe") / (64 * 4096);
    double trip_cost = checks().instructions_for("trips") / 200;
    // The costs go into the test's report and are compared with no limit, so a dearer call does
    // not fail the test.
    RecordProperty("stat", std::to_string(stat_cost));
    RecordProperty("pipe_alone_per_byte", std::to_string(pipe_alone_cost));
    RecordProperty("pipe_per_byte", std::to_string(pipe_cost));
    RecordProperty("round_trip", std::to_string(trip_cost));
    std::printf("stat %.0f, pipe %.3f a byte between two processes and %.3f in one, round trip %.0f "
                "instructions\n",
                stat_cost, pipe_cost, pipe_alone_cost, trip_cost);
}

} // namespace
