// The system as a new user meets it: init starts the shell on the serial line, and what is typed there
// runs, is interrupted, suspended and resumed, until poweroff leaves the volume clean.
#include <support/scenario.h>

namespace {

class system_root : public scenario {
protected:
    void boot_system()
    {
        ext2_volume root = bare_root();
        root.kilobytes = 16 * KB;
        root.add_tree(build_folder() / "root");
        use_disk(drive_slot::hdc, root);
        boot();
        ASSERT_TRUE(run_until_output("# ", 30s)) << report();
    }

    // Types a line and waits until the output shows `expected` after what was there before.
    bool type_and_see(std::string_view line, std::string_view expected, duration limit = 10s)
    {
        size_t before = output().size();
        type(line);
        return run_until([&] { return output().find(expected, before) != std::string::npos; }, limit);
    }

    size_t prompts_after(size_t at) const
    {
        size_t count = 0;
        for (size_t found = output().find("# ", at); found != std::string::npos;
             found = output().find("# ", found + 2))
            count++;
        return count;
    }
};

TEST_F(system_root, a_session_on_the_serial_line)
{
    boot_system();
    EXPECT_EQ(handheld().serial.baud(), 115200u);
    EXPECT_TRUE(type_and_see("echo one two | cat\n", "one two\r\n")) << report();
    EXPECT_TRUE(type_and_see("echo 'kept  spaces' \"and $HOME\" > /tmp/note; cat < /tmp/note\n",
                             "kept  spaces and /\r\n"))
        << report();
    EXPECT_TRUE(type_and_see("ls /nowhere\n", "ls: /nowhere: No such file or directory")) << report();
    EXPECT_TRUE(type_and_see("help\n", "Built in:")) << report();
    // A drive setting written with leading blanks is taken whole, so echo succeeds. The quotes keep the
    // word that is looked for out of the line as the terminal echoes it.
    EXPECT_TRUE(type_and_see("echo '  nowerr:1' > /proc/ide/hdc/settings && echo ta'k'en\n", "taken\r\n"))
        << report();
    EXPECT_TRUE(type_and_see("echo nowerr:0 > /proc/ide/hdc/settings && echo ba'c'k\n", "back\r\n"))
        << report();

    // ^C ends the command in the foreground, and the shell prompts again.
    type("sleep 100\n");
    run_for(200ms);
    size_t before = output().size();
    type("\x03");
    ASSERT_TRUE(run_until([&] { return prompts_after(before) > 0; }, 5s)) << report();

    // ^Z stops it, fg brings it back, and ^C then ends it.
    type("sleep 100\n");
    run_for(200ms);
    EXPECT_TRUE(type_and_see("\x1a", "Stopped\tsleep 100")) << report();
    EXPECT_TRUE(type_and_see("jobs\n", "Stopped\tsleep 100")) << report();
    EXPECT_TRUE(type_and_see("fg\n", "sleep 100\r\n")) << report();
    run_for(200ms);
    before = output().size();
    type("\x03");
    ASSERT_TRUE(run_until([&] { return prompts_after(before) > 0; }, 5s)) << report();
    EXPECT_TRUE(type_and_see("jobs; echo none left\n", "none left")) << report();

    // At the prompt, ^C drops the half-typed line and prompts afresh.
    before = output().size();
    type("echo never");
    run_for(100ms);
    type("\x03");
    ASSERT_TRUE(run_until([&] { return prompts_after(before) > 0; }, 5s)) << report();
    EXPECT_TRUE(type_and_see("echo after\n", "after\r\n")) << report();
    EXPECT_EQ(output().find("\nnever", before), std::string::npos) << report();

    // A script, and a job in the background.
    EXPECT_TRUE(type_and_see("echo 'echo from a script $1' > /tmp/s; sh /tmp/s word\n", "from a script word"))
        << report();
    EXPECT_TRUE(type_and_see("sleep 1 &\n", "[1] ")) << report();
    EXPECT_TRUE(type_and_see("wait; echo waited\n", "waited")) << report();

    // A shell that ends is followed by a new one with the line for its terminal, where ^C works again.
    EXPECT_TRUE(type_and_see("exit\n", "# ")) << report();
    type("sleep 100\n");
    run_for(200ms);
    before = output().size();
    type("\x03");
    ASSERT_TRUE(run_until([&] { return prompts_after(before) > 0; }, 5s)) << report();
    EXPECT_TRUE(type_and_see("echo after exit\n", "after exit\r\n")) << report();

    type("sync; poweroff\n");
    EXPECT_EQ(run_to_end(20s), ending::powered_off) << report();

    tool_result judged = run_tool({"e2fsck", "-fn", disk_file(drive_slot::hdc)});
    EXPECT_EQ(judged.status, 0) << judged.output;
    tool_result note = run_tool({"debugfs", "-R", "cat /tmp/note", disk_file(drive_slot::hdc)});
    EXPECT_NE(note.output.find("kept  spaces and /"), std::string::npos) << note.output;
}

} // namespace
