// Compression methods over a PPP link: CCP starts and stops them in each direction, a failed expansion
// waits for a reset, and a second method under a taken number is refused.
#include <support/scenario.h>

namespace {

TEST_F(scenario, ppp_compression_methods_follow_ccp)
{
    boot_guest_as_init("ppp", "compression", driver_image("ppp", "toy_compressor"));
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
    EXPECT_EQ(log().find("toy compressor:"), std::string::npos) << log();
}

} // namespace
