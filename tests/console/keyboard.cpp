// Keyboard translation, seen from the terminal that a test driver types into.
#include <support/scenario.h>

namespace {

class keyboard : public scenario {};

TEST_F(keyboard, scan_codes_reach_the_terminal)
{
    boot(driver_image("console", "keyboard"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
}

} // namespace
