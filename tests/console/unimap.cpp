// Unicode font maps of the consoles.
#include <support/scenario.h>

namespace {

TEST_F(scenario, unicode_maps_are_shared_until_a_console_changes_its_own)
{
    boot(driver_image("console", "unimap"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 20u);
}

} // namespace
