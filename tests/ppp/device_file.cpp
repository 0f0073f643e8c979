// The PPP device file: units and their settings, loop traffic, a unit joined to a line, and a channel
// file whose line goes away.
#include <support/scenario.h>

namespace {

TEST_F(scenario, ppp_units_and_channels_through_the_device_file)
{
    boot_guest_as_init("ppp", "units");
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
}

} // namespace
