// The timer wheel against a model, on all five levels and across the wrap of the tick count.
#include <support/scenario.h>

namespace {

TEST_F(scenario, timers_run_at_their_tick_on_every_level)
{
    boot(driver_image("core", "timers"));
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_GT(checks().passed(), 100u);
}

} // namespace
