// The registers that a system call leaves as they were, on each way back to the program.
#include <support/scenario.h>

namespace {

TEST_F(scenario, system_calls_keep_the_registers_they_promise)
{
    boot_guest_as_init("arch", "call_registers");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().passed(), 4u * 18);
}

} // namespace
