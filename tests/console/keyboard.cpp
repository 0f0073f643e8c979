// Keyboard translation, seen from the terminal that a test driver types into.
#include <support/scenario.h>

namespace {

// Adds nothing to scenario but a test suite name of its own.
class keyboard : public scenario {};

TEST_F(keyboard, scan_codes_reach_the_terminal)
{
    boot(driver_image("console", "keyboard"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    // The register dump, memory summary and task table must all be logged by the time the checks
    // are done.
    EXPECT_TRUE(log().contains("epc   : 00000000")) << report();
    EXPECT_TRUE(log().contains("Mem-info:")) << report();
    EXPECT_TRUE(log().contains("  task             PC    stack   pid father child younger older"))
        << report();
    EXPECT_EQ(run_to_end(10s), ending::restart) << report();
}

} // namespace

namespace {

using namespace harness;

TEST_F(scenario, keyboard_requests)
{
    boot_guest_as_init("console", "keyboard_requests");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    // An empty failure list also fits a guest that checked little: 70 passes fail here, 71 do.
    EXPECT_GT(checks().passed(), 70u) << report();
}

} // namespace
