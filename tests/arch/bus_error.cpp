// A bus error in a program's access is the program's: it gets SIGBUS and the system goes on.
#include <support/scenario.h>

namespace {

TEST_F(scenario, a_programs_bus_error_is_a_signal)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("arch", "bus_error"));
    use_disk(drive_slot::hdc, root);
    boot();
    handheld().set_bus_error({0x01000000, 0x01001000});
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().passed(), 4u);
}

} // namespace
