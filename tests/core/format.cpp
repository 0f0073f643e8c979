// The kernel's own formatting, number and string routines.
#include <support/scenario.h>

namespace {

TEST_F(scenario, formats_numbers_and_strings)
{
    boot(driver_image("core", "format"));
    ASSERT_TRUE(run_until_checks_done(20s)) << report();
    EXPECT_GT(checks().passed(), 60u);
}

} // namespace
