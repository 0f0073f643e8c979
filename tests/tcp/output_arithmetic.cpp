// The arithmetic of TCP output, checked by a test driver on a sock of its own.
#include <support/scenario.h>

TEST_F(scenario, tcp_output_arithmetic)
{
    boot(driver_image("tcp", "output_arithmetic"));
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 60u);
    EXPECT_FALSE(log().contains("assertion")) << report();
}
