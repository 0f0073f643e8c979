// One user's unread socket queues cannot take the memory that files and processes need.
#include <support/scenario.h>

namespace {

// On 16 MB the hoard stops well short of the memory, a file writer beside it dies of SIGKILL, and nobody
// else is ended for want of pages.
TEST_F(scenario, a_socket_hoard_leaves_memory_and_the_kill_works)
{
    hardware.ram_megabytes = 16;
    use_disk(drive_slot::hdc, guest_root("memory", "socket_hoard"));
    boot();
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 5u);
    EXPECT_FALSE(log().contains("VM: killing process")) << log();
    EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
}

} // namespace
