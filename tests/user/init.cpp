// Init runs the command of /etc/exec, records how it ended, and powers off with the volume clean; without
// one it keeps a shell running, and says why when it cannot.
#include <support/scenario.h>

namespace {

class command_root : public scenario {
protected:
    std::string run_command(const std::vector<std::string>& words)
    {
        ext2_volume root = bare_root();
        root.kilobytes = 8 * KB;
        root.add_directory("/tmp", 01777);
        root.add_program("/sbin/init", build_folder() / "root/sbin/init");
        root.add_program("/exec/dies", guest_program("user", "dies"));
        std::string command;
        for (const std::string& word : words)
            command += word + '\0';
        root.add_file("/etc/exec", command);
        use_disk(drive_slot::hdc, root);
        boot();
        EXPECT_EQ(run_to_end(60s), ending::powered_off) << report();
        tool_result judged = run_tool({"e2fsck", "-fn", disk_file(drive_slot::hdc)});
        EXPECT_EQ(judged.status, 0) << judged.output;
        return run_tool({"debugfs", "-R", "cat /etc/exec.status", disk_file(drive_slot::hdc)}).output;
    }
};

TEST_F(command_root, records_an_exit_status)
{
    EXPECT_EQ(run_command({"/exec/dies", "42"}), "42\n");
}

TEST_F(command_root, lets_the_serial_line_drain_before_the_power_goes)
{
    EXPECT_EQ(run_command({"/exec/dies", "0", "200"}), "0\n");
    EXPECT_NE(output().find("line 199 of what the command says\r\n"), std::string::npos) << output();
}

TEST_F(command_root, records_a_death_by_signal_as_128_and_more)
{
    EXPECT_EQ(run_command({"/exec/dies"}), "139\n");
}

TEST_F(command_root, records_a_command_that_cannot_run)
{
    EXPECT_EQ(run_command({"/exec/missing"}), "127\n");
}

// A shell that dies as soon as it starts is started again after pauses that grow, and the machine stays
// idle between them.
TEST_F(scenario, restarts_a_failing_shell_after_growing_pauses)
{
    ext2_volume root = bare_root();
    root.kilobytes = 8 * KB;
    root.add_program("/sbin/init", build_folder() / "root/sbin/init");
    root.add_program("/bin/sh", guest_program("user", "dies"));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_EQ(run_for(20s), ending::none) << report();
    size_t pauses = 0;
    for (size_t at = output().find("ended at once"); at != std::string::npos;
         at = output().find("ended at once", at + 1))
        pauses++;
    // 1, 2, 4 and 8 seconds fit into 20, and the start of the 16.
    EXPECT_GE(pauses, 4u) << output();
    EXPECT_LE(pauses, 5u) << output();
    EXPECT_TRUE(output().contains("init: /bin/sh ended at once; starting it again in 8 s")) << output();
    // Inside the long pause only the clock's ticks run: about 90,000 instructions a second.
    u64 before = handheld().cpu.instructions();
    ASSERT_EQ(run_for(4s), ending::none) << report();
    EXPECT_LT(handheld().cpu.instructions() - before, 1'000'000u);
}

// A shell that cannot be run at all says why, whole, and init says that it cannot run.
TEST_F(scenario, says_why_the_shell_cannot_run)
{
    ext2_volume root = bare_root();
    root.kilobytes = 8 * KB;
    root.add_program("/sbin/init", build_folder() / "root/sbin/init");
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_EQ(run_for(5s), ending::none) << report();
    EXPECT_TRUE(output().contains("init: cannot run /bin/sh: No such file or directory\r\n")) << output();
    EXPECT_TRUE(output().contains("\ninit: /bin/sh cannot run; starting it again in 1 s\r\n")) << output();
    EXPECT_FALSE(output().contains("iniinit")) << output();
    EXPECT_FALSE(output().contains("ended at once")) << output();
}

// The power switch ends the shell and halts the machine as quickly as poweroff does: init, told of the
// halt, starts no shell in place of the one that ends, so no prompt follows the press.
TEST_F(scenario, the_power_switch_halts_at_once_with_no_new_shell)
{
    ext2_volume root = bare_root();
    root.kilobytes = 16 * KB;
    root.add_tree(build_folder() / "root");
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_output("# ", 30s)) << report();
    size_t before = output().size();
    duration pressed = handheld().time.now();
    handheld().system.press_power_switch();
    EXPECT_NE(run_to_end(10s), ending::none) << report();
    EXPECT_LT(handheld().time.now() - pressed, 1s) << report();
    EXPECT_EQ(output().find("# ", before), std::string::npos) << output().substr(before);
    tool_result judged = run_tool({"e2fsck", "-fn", disk_file(drive_slot::hdc)});
    EXPECT_EQ(judged.status, 0) << judged.output;
}

} // namespace
