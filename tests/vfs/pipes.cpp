// Pipes and FIFOs, exercised from inside the kernel: the ring's rules, and writers that share one.
#include <support/scenario.h>

namespace {

TEST_F(scenario, pipes_keep_records_whole)
{
    boot(driver_image("vfs", "pipes"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 500u);
}

} // namespace
