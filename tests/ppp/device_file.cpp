// The PPP device file: units and their settings, loop traffic, a unit joined to a line, and a channel
// file whose line goes away.
#include <support/scenario.h>

namespace {

TEST_F(scenario, ppp_units_and_channels_through_the_device_file)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("ppp", "units"));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
}

} // namespace
