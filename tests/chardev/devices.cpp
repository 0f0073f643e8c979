// The memory devices and the random devices, as a program sees them.
#include <support/scenario.h>

namespace {

TEST_F(scenario, memory_and_random_devices)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("chardev", "devices"));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0);
}

} // namespace

namespace {

TEST_F(scenario, keyed_hashes_for_network_identifiers)
{
    boot(driver_image("chardev", "keyed_hashes"));
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0);
}

} // namespace
