// The parser of received segments' options and the header-prediction word, driven from inside the kernel.
#include <support/scenario.h>

namespace {

TEST_F(scenario, segment_options_and_header_prediction)
{
    boot(driver_image("tcp", "segment_options"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 100u);
    EXPECT_TRUE(log().contains("Illegal window scaling value 15 >14 received."));
}

} // namespace
