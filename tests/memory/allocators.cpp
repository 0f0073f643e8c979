// The boot-time, page, slab, general and virtual-area allocators against shadow models.
#include <support/scenario.h>

namespace {

TEST_F(scenario, allocators_keep_to_their_models)
{
    boot(driver_image("memory", "allocators"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 40u);
}

} // namespace
