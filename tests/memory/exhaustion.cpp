// Allocations without memory.
#include <support/scenario.h>

namespace {

TEST_F(scenario, allocations_fail_cleanly_without_memory)
{
    boot(driver_image("memory", "exhaustion"));
    ASSERT_TRUE(run_until_checks_done(20s)) << report();
    EXPECT_EQ(checks().passed(), 21u);
}

} // namespace
