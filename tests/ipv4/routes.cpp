// The forwarding table against a plain longest-prefix model.
#include <support/scenario.h>

namespace {

TEST_F(scenario, seeded_route_changes_agree_with_a_longest_prefix_model)
{
    boot(driver_image("ipv4", "routes"));
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 1000u);
    EXPECT_FALSE(log().contains("Freeing alive"));
}

} // namespace
