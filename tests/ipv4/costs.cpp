// What a 1 KB UDP datagram from one socket to another of the same process over the loopback device costs,
// in instructions executed: one way, sent and received.
#include <support/scenario.h>

namespace {

TEST_F(scenario, cost_of_udp_datagrams)
{
    ext2_volume root = bare_root();
    root.add_directory("/proc", 0555);
    add_guest_command(root, "ipv4", "udp_rounds");
    use_disk(drive_slot::hdc, root);
    boot();

    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    ASSERT_EQ(checks().failures().size(), 0u) << report();
    double datagram_cost = checks().instructions_for("datagrams") / 200;
    RecordProperty("udp_datagram", std::to_string(datagram_cost));
    std::printf("UDP datagram of 1 KB over loopback: %.0f instructions\n", datagram_cost);
}

} // namespace
