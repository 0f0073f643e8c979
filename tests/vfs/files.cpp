// Open files, descriptor tables and locks, checked by test drivers inside the kernel.

#include <support/scenario.h>

using namespace std::chrono_literals;

TEST_F(scenario, descriptors_calls_and_waiting)
{
    boot(driver_image("vfs", "files"));
    ASSERT_TRUE(run_until_checks_done(20s));
    EXPECT_GT(checks().passed(), 50u);
}

TEST_F(scenario, locks_agree_with_a_byte_map)
{
    boot(driver_image("vfs", "locks"));
    ASSERT_TRUE(run_until_checks_done(20s));
    EXPECT_GT(checks().passed(), 1000u);
}
