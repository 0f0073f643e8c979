// Open files, descriptor tables and locks, checked by test drivers inside the kernel.

#include <support/scenario.h>

using namespace std::chrono_literals;

// Boots the kernel with a driver image that runs its checks inside it. The later tests repeat this
// pattern with other images, and each must finish within 20 seconds.
TEST_F(scenario, descriptors_calls_and_waiting)
{
    boot(driver_image("vfs", "files"));
    ASSERT_TRUE(run_until_checks_done(20s));
    // Guards against a driver that ends early: finishing with exactly 50 passed checks still
    // fails.
    EXPECT_GT(checks().passed(), 50u);
}

TEST_F(scenario, locks_agree_with_a_byte_map)
{
    boot(driver_image("vfs", "locks"));
    ASSERT_TRUE(run_until_checks_done(20s));
    EXPECT_GT(checks().passed(), 1000u);
}

TEST_F(scenario, mounts_the_root_and_volumes_on_it)
{
    command_line = "root=3c00 rw";
    boot(driver_image("vfs", "mount"));
    ASSERT_TRUE(run_until_checks_done(20s));
    EXPECT_GT(checks().passed(), 100u);
    EXPECT_TRUE(log().contains("VFS: Mounted root (memfs filesystem)."));
    // Matches only the prefix, so the device's number may vary.
    EXPECT_TRUE(log().contains("VFS: on device 00:"));
    EXPECT_TRUE(log().contains("VFS: put_unnamed_dev: freeing unused device 00:"));
}
