// TCP against a peer that follows a script on an Ethernet device: the states, simultaneous open and
// close, resets, SACK, fast retransmit, back-off, zero windows, PAWS, TIME-WAIT, and streams both ways
// through a network that loses, shuffles and doubles segments.
#include <support/scenario.h>

TEST_F(scenario, tcp_against_a_scripted_peer)
{
    boot(driver_image("tcp", "scripted_peer"));
    ASSERT_TRUE(run_until_checks_done(400s)) << report();
    EXPECT_GT(checks().passed(), 0u);
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_FALSE(log().contains("assertion")) << report();
    EXPECT_TRUE(log().contains("TCP: time wait bucket table overflow")) << report();
}
