// A program's strings at the end of its address space.
#include <support/scenario.h>

namespace {

TEST_F(scenario, user_strings_end_with_the_address_space)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("arch", "user_strings"));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().passed(), 10u);
}

} // namespace
