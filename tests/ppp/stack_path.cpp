// Packets between the network stack and PPP units: the IPv4 mode, a unit without a line, a received
// AppleTalk frame, and units destroyed under the routes of sockets.
#include <support/scenario.h>

namespace {

TEST_F(scenario, ppp_units_carry_the_stacks_packets)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("ppp", "stack_path"));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
}

} // namespace
