// What a UDP round trip over the loopback device costs, in instructions executed.
#include <support/scenario.h>

namespace {

TEST_F(scenario, cost_of_udp_round_trips)
{
    ext2_volume root = bare_root();
    root.add_directory("/proc", 0555);
    add_guest_command(root, "ipv4", "udp_rounds");
    use_disk(drive_slot::hdc, root);
    boot();

    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    ASSERT_EQ(checks().failures().size(), 0u) << report();
    double trip_cost = checks().instructions_for("trips") / 200;
    RecordProperty("udp_round_trip", std::to_string(trip_cost));
    std::printf("UDP round trip of 1 KB over loopback: %.0f instructions\n", trip_cost);
}

} // namespace
