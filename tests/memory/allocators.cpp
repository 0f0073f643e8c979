// The boot-time, page, slab, general and virtual-area allocators against shadow models.
#include <support/scenario.h>

namespace {

class allocators : public scenario, public ::testing::WithParamInterface<u32> {};

TEST_P(allocators, keep_to_their_models)
{
    hardware.ram_megabytes = GetParam();
    boot(driver_image("memory", "allocators"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 50u);
}

INSTANTIATE_TEST_SUITE_P(memory_sizes, allocators, ::testing::Values(8, 16, 64),
                         [](const auto& info) { return std::to_string(info.param) + "MB"; });

} // namespace
