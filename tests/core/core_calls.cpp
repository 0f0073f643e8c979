// The core's calls, made by a program that runs as init.
#include <support/scenario.h>

namespace {

TEST_F(scenario, core_calls_answer_a_program)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("core", "core_calls"));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_GT(checks().passed(), 30u);
}

} // namespace
