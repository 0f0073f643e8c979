// The memory devices and the random devices, as a program sees them.
#include <support/scenario.h>

namespace {

TEST_F(scenario, memory_and_random_devices)
{
    boot_guest_as_init("chardev", "devices");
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
