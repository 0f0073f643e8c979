// A bus error in a program's access is the program's: it gets SIGBUS and the system goes on.
#include <support/scenario.h>

namespace {

TEST_F(scenario, a_programs_bus_error_is_a_signal)
{
    boot_guest_as_init("arch", "bus_error");
    handheld().set_bus_error({0x01000000, 0x01001000});
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().passed(), 4u);
}

} // namespace
