// Reclaim run by a task that holds a locked page of a file with a dirty inode, on a volume of each kind of
// block that the lock order concerns.
#include <support/sleeping_tasks.h>

namespace {

class reclaim_locks : public scenario, public ::testing::WithParamInterface<u32> {};

TEST_P(reclaim_locks, never_wait_for_a_page_that_the_reclaimer_holds)
{
    ext2_volume root = bare_root();
    root.block_size = GetParam();
    root.add_program("/sbin/init", guest_program("memory", "idle"));
    use_disk(drive_slot::hdc, root);
    boot(driver_image("memory", "reclaim_locks"));
    sleeping_task_watch hang(*this, 10s);
    ASSERT_TRUE(run_until([&] { return checks().done().has_value() || hang.look(); }, 30s)) << report();
    ASSERT_TRUE(hang.report().empty()) << hang.report();
    EXPECT_EQ(checks().done(), 0);
    handheld().cut_power();
    tool_result judged = run_tool({"e2fsck", "-fn", disk_file(drive_slot::hdc)});
    EXPECT_EQ(judged.status, 0) << judged.output;
    tool_result contents = run_tool({"debugfs", "-R", "cat /written", disk_file(drive_slot::hdc)});
    EXPECT_EQ(contents.output, std::string(4096, 'a') + std::string(4096, 'b'));
}

INSTANTIATE_TEST_SUITE_P(blocks, reclaim_locks, ::testing::Values(1024u, 4096u),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

} // namespace

namespace {

// A program's page that keeps the buffers of its swap I/O, beside a swap file on the program's volume.
TEST_F(scenario, page_out_leaves_a_page_with_held_buffers_until_they_are_free)
{
    hardware.ram_megabytes = 8;
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("memory", "paged_out"));
    use_disk(drive_slot::hdc, root);
    boot(driver_image("memory", "paged_out_buffers"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_EQ(checks().done(), 0);
    EXPECT_FALSE(log().contains("kernel BUG")) << report();
}

} // namespace
