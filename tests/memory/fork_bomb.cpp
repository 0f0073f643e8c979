// A program that takes all memory cannot take the system with it.
#include <support/scenario.h>

namespace {

// The bomb fills the task table and the memory by turns; each of its processes that faults without a page
// goes, but init waits for memory and lives. A ^C ends what remains, and the shell still runs commands.
TEST_F(scenario, a_fork_bomb_leaves_init_and_the_shell)
{
    hardware.ram_megabytes = 8;
    ext2_volume root = bare_root();
    root.kilobytes = 16 * KB;
    root.add_tree(build_folder() / "root");
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_output("# ", 30s)) << report();

    type("echo \"sh /tmp/fb & sh /tmp/fb\" > /tmp/fb; sh /tmp/fb\n");
    ASSERT_TRUE(run_until_log("VM: killing process", 120s)) << report();
    ASSERT_EQ(run_for(30s), ending::none) << report();
    EXPECT_EQ(log().find("VM: killing process init"), std::string::npos) << log();
    EXPECT_EQ(log().find("Attempted to kill init!"), std::string::npos) << log();

    type("\x03");
    size_t before = output().size();
    type("echo still here\n");
    ASSERT_TRUE(run_until([&] { return output().find("still here\r\n", before) != std::string::npos; }, 60s))
        << report();
    type("sync; poweroff\n");
    EXPECT_EQ(run_to_end(60s), ending::powered_off) << report();
}

} // namespace
