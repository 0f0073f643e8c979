// Scrolling and scroll-back, judged by a test driver on a frame buffer in RAM that pans and wraps.
#include <support/scenario.h>

namespace {

TEST_F(scenario, every_scroll_method_and_the_scroll_back_give_the_picture_of_a_redraw)
{
    boot(driver_image("console", "scrolling"));
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
}

} // namespace
