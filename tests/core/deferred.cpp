// Soft interrupts, tasklets, bottom halves and task queues.
#include <support/scenario.h>

namespace {

TEST_F(scenario, deferred_work_runs_in_its_order)
{
    boot(driver_image("core", "deferred"));
    ASSERT_TRUE(run_until_checks_done(20s)) << report();
    EXPECT_GT(checks().passed(), 25u);
}

} // namespace
