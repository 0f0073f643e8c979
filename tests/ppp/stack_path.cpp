// Packets between the network stack and PPP units: the IPv4 mode, a unit without a line, a received
// AppleTalk frame, and units destroyed under the routes of sockets.
#include <support/scenario.h>

namespace {

TEST_F(scenario, ppp_units_carry_the_stacks_packets)
{
    boot_guest_as_init("ppp", "stack_path");
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
}

} // namespace
