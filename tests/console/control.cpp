// The console requests, run by a guest: modes and state, the release handshake of a console switch, and
// hostile sizes and colour maps from a user without privilege; the kernel survives them and the panel
// still shows the first console afterwards.
#include <support/scenario.h>

namespace {

using namespace harness;

TEST_F(scenario, console_requests_switching_and_hostile_callers)
{
    boot_guest_as_init("console", "control");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 50u);
    // Video memory holds 256 KB; the registers behind it were not written by the text drawn far out.
    EXPECT_EQ(log().find("Oops"), std::string::npos) << log();
}

} // namespace

namespace {

TEST_F(scenario, selection_and_paste)
{
    boot_guest_as_init("console", "selection");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 20u);
}

} // namespace
