// A compressed TCP stream across a line that flips and drops bytes: errors are counted, the decompressor
// tosses and recovers.
#include <support/scenario.h>

namespace {

TEST_F(scenario, ppp_header_compression_survives_a_noisy_line)
{
    boot_guest_as_init("ppp", "noisy_line");
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
}

} // namespace
