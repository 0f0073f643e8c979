// The system as a new user meets it: init starts the shell on the serial line, and what is typed there
// runs, is interrupted, suspended and resumed, until poweroff leaves the volume clean. A script shows the
// shell's builtins, variables and redirections line by line.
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
    // A job whose end the prompt has reported still gives its status to wait.
    EXPECT_TRUE(type_and_see("false &\n", "[1] ")) << report();
    run_for(500ms);
    EXPECT_TRUE(type_and_see("\n", "Exit 1\tfalse")) << report();
    EXPECT_TRUE(type_and_see("wait $!; echo status $?\n", "status 1")) << report();
    // A job's report says how it ended.
    EXPECT_TRUE(type_and_see("true &\n", "[1] ")) << report();
    run_for(500ms);
    EXPECT_TRUE(type_and_see("\n", "Done\ttrue")) << report();
    for (auto [signal, word] : {std::pair{"TERM", "Terminated"}, {"KILL", "Killed"}}) {
        EXPECT_TRUE(type_and_see(format("sleep 10 & kill -%s $!; sleep 0.2\n", signal),
                                 std::string(word) + "\tsleep 10"))
            << report();
    }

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

// Lines of a script, each run in turn by one shell (`sh -c` as init's command), with what each prints on
// standard output and standard error together.
struct scripted_case {
    std::string line;
    std::string printed;
};

const scripted_case scripted_cases[] = {
    // wait gives the status of the child it names, 127 for one it does not know, and 0 after them all.
    {"sh -c 'exit 5' & wait $!; echo $?", "5\n"},
    {"false & wait $!; echo $?", "1\n"},
    {"sleep 10 & kill -KILL $!; wait $!; echo $?", "137\n"},
    {"wait 999; echo $?", "wait: 999: no such child of this shell\n127\n"},
    {"sh -c 'exit 3' & true & wait; echo $?", "0\n"},
    {"sh -c 'exit 4' & wait %1; echo $?", "4\n"},
    // Only exported variables reach programs, and the special parameters never do.
    {"X=1; export Y=2; /exec/environment X Y HOME",
     "PATH=/bin:/sbin\nHOME=/\nTERM=vt100\nSHELL=/bin/sh\nY=2\n"
     "getenv X: (none)\ngetenv Y: 2\ngetenv HOME: /\n"},
    {"echo /exec/environment > /tmp/e; sh /tmp/e a b",
     "PATH=/bin:/sbin\nHOME=/\nTERM=vt100\nSHELL=/bin/sh\nY=2\n"},
    {"export", "PATH=/bin:/sbin\nHOME=/\nTERM=vt100\nSHELL=/bin/sh\nY=2\n"},
    {"export 1BAD=x; echo $?", "export: 1BAD=x: not a valid name\n1\n"},
    {"sh -c 'echo $0 $1 $#' name one; sh -c 'echo $0 $#'", "name one 1\nsh 0\n"},
    // Redirections apply from left to right.
    {"ls /nope 2>&1 > /tmp/f; echo in the file:; cat /tmp/f",
     "ls: /nope: No such file or directory\nin the file:\n"},
    {"ls /nope > /tmp/f 2>&1; echo in the file:; cat /tmp/f",
     "in the file:\nls: /nope: No such file or directory\n"},
    // A number before an operator names the descriptor, >&N copies one, and redirections alone make or
    // empty their files.
    {"sh -c 'echo apart >&2' 2>/tmp/f; echo in the file:; cat /tmp/f", "in the file:\napart\n"},
    {"ls /nope 1>&2 2>/dev/null; echo $?", "1\n"},
    {"echo kept >&9; echo $?", "sh: 9: Bad file descriptor\n1\n"},
    {"echo full > /tmp/g; > /tmp/g; cat /tmp/g; echo emptied", "emptied\n"},
    {"> /nowhere/g; echo $?", "sh: /nowhere/g: No such file or directory\n1\n"},
    {"echo a 2 > /tmp/h; cat /tmp/h", "a 2\n"},
    // The shell and init take no options that are not theirs, and init runs only as the first process.
    {"sh --help; echo $?; sh -z; echo $?",
     "usage: sh [script [argument...]]\n       sh -c line [name [argument...]]\n2\n"
     "usage: sh [script [argument...]]\n       sh -c line [name [argument...]]\n2\n"},
    {"/sbin/init --help; echo $?", "usage: init, as the first process that the kernel starts; it takes no "
                                   "arguments\n2\n"},
    // exit takes only a status, and stays for a word it cannot take.
    {"exit abc; echo $?", "usage: exit [status from 0 to 255]\n2\n"},
};

TEST_F(scenario, a_script_of_builtins_variables_and_redirections)
{
    std::string script;
    for (size_t i = 0; i < std::size(scripted_cases); i++)
        script += format("echo @%zu; %s; ", i, scripted_cases[i].line.c_str());
    script += format("echo @%zu", std::size(scripted_cases));
    ext2_volume root = shell_root(script);
    root.add_program("/exec/environment", guest_program("user", "environment"));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_EQ(run_to_end(60s), ending::powered_off) << report();
    std::string printed;
    for (char c : output())
        if (c != '\r')
            printed += c;
    for (size_t i = 0; i < std::size(scripted_cases); i++) {
        std::string opening = format("@%zu\n", i), closing = format("@%zu\n", i + 1);
        size_t start = printed.find(opening), end = printed.find(closing);
        ASSERT_NE(start, std::string::npos) << printed;
        ASSERT_NE(end, std::string::npos) << printed;
        start += opening.size();
        EXPECT_EQ(printed.substr(start, end - start), scripted_cases[i].printed) << scripted_cases[i].line;
    }
}

} // namespace
