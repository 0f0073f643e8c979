// A program that takes all memory cannot take the system with it.
#include <support/scenario.h>

namespace {

// For a minute the bomb fills the task table and the memory, and the processes that fault without a page
// go. Meanwhile the shell ends, and init starts another, faulting as it forks: init waits for memory
// instead. Once the bomb is over, the system serves as before.
TEST_F(scenario, a_fork_bomb_leaves_init_and_the_shell)
{
    hardware.ram_megabytes = 8;
    ext2_volume root = bare_root();
    root.kilobytes = 16 * KB;
    root.add_tree(build_folder() / "root");
    root.add_program("/bin/bomb", guest_program("memory", "fork_bomb"));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_output("# ", 30s)) << report();

    type("bomb 60 &\n");
    ASSERT_TRUE(run_until_log("VM: killing process", 60s)) << report();
    type("exit\n");
    ASSERT_TRUE(run_until([&] { return view().read<s32>("thread_count") < 12; }, 120s)) << report();
    EXPECT_FALSE(log().contains("Attempted to kill init!")) << log();

    run_for(2s);
    size_t before = output().size();
    type("\necho still; echo here\n");
    ASSERT_TRUE(
        run_until([&] { return output().find("still\r\nhere\r\n", before) != std::string::npos; }, 30s))
        << report();
    type("sync; poweroff\n");
    EXPECT_EQ(run_to_end(60s), ending::powered_off) << report();
    tool_result judged = run_tool({"e2fsck", "-fn", disk_file(drive_slot::hdc)});
    EXPECT_EQ(judged.status, 0) << judged.output;
}

} // namespace
