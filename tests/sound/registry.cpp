// The sound registry, from a test driver beside the DMA sound driver's own units.
#include <support/scenario.h>

namespace {

TEST_F(scenario, sound_units_take_free_minors_and_refuse_taken_ones)
{
    boot(driver_image("sound", "registry"));
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
    EXPECT_TRUE(log().contains("Sound device 99 went missing!\n")) << log();
}

} // namespace
