// The kernel log read back through its syslog interface.
#include <support/scenario.h>

namespace {

TEST_F(scenario, log_keeps_levels_cuts_long_lines_and_stops_reads_at_faults)
{
    boot(driver_image("core", "log"), "console=fake0");
    ASSERT_TRUE(run_until_checks_done(20s)) << report();
    EXPECT_GT(checks().passed(), 30u);
}

} // namespace
