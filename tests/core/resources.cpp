// Port, memory and DMA claims.
#include <support/scenario.h>

namespace {

TEST_F(scenario, claims_nest_conflict_and_release)
{
    boot(driver_image("core", "resources"));
    ASSERT_TRUE(run_until_checks_done(20s)) << report();
    // Reaching the end is not enough: a driver that skipped most of its checks would finish too,
    // so at least 31 must have passed.
    EXPECT_GT(checks().passed(), 30u);
    EXPECT_TRUE(log().contains("Trying to free nonexistent resource <10000100-10000107>\n")) << log();
    EXPECT_TRUE(log().contains("Trying to free free DMA2\n"));
    EXPECT_TRUE(log().contains("Trying to free DMA9\n"));
}

} // namespace
