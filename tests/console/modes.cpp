// The video mode database and the search that tries its modes on a driver.
#include <support/scenario.h>

namespace {

TEST_F(scenario, mode_strings_find_standard_timings_that_the_driver_takes)
{
    boot(driver_image("console", "modes"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_EQ(checks().passed(), 17u);
}

} // namespace
