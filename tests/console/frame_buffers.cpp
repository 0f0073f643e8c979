// The frame-buffer core between programs, the consoles and its drivers: a test driver adds two devices
// beside the panel's, and a guest reaches each of the driver's operations through the device files and
// through a console drawn on one of them.
#include <support/scenario.h>

namespace {

TEST_F(scenario, device_files_and_consoles_reach_the_driver_operations)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("console", "second_fb"));
    use_disk(drive_slot::hdc, root);
    // Every other console on slot 1.
    boot(driver_image("console", "second_fb"), "video=map:01");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 100u);
}

} // namespace
