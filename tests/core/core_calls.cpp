// The core's calls, made by a program that runs as init.
#include <support/scenario.h>

namespace {

TEST_F(scenario, core_calls_answer_a_program)
{
    boot_guest_as_init("core", "core_calls");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_GT(checks().passed(), 30u);
}

} // namespace
