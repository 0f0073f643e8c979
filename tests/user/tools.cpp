// The everyday tools, run by a script of the shell as the command of init, judged by what they print.
#include <support/scenario.h>

namespace {

class tools_root : public scenario {
protected:
    // The second volume, for moves between two, is ext2 unless an image is given.
    void run_script(const std::string& script, const fs::path& second = {})
    {
        use_disk(drive_slot::hdc, shell_root(script));
        if (second.empty())
            use_disk(drive_slot::hda, ext2_volume{});
        else
            use_disk(drive_slot::hda, second);
        boot();
        ASSERT_EQ(run_to_end(60s), ending::powered_off) << report();
    }

    bool printed(std::string_view line) const
    {
        return output().find(std::string(line) + "\r\n") != std::string::npos;
    }

    // Whether a whole line begins and ends so.
    bool printed_line(std::string_view start, std::string_view end) const
    {
        std::string_view text = output();
        for (size_t at = 0; at < text.size();) {
            size_t stop = text.find("\r\n", at);
            std::string_view line =
                text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
            if (line.starts_with(start) && line.ends_with(end))
                return true;
            if (stop == std::string::npos)
                break;
            at = stop + 2;
        }
        return false;
    }
};

TEST_F(tools_root, do_their_everyday_work)
{
    run_script("mkdir -p /tmp/a/b/c && echo made; "
               "echo hello > /tmp/a/one; cp /tmp/a/one /tmp/a/b; cat /tmp/a/b/one; "
               "mv /tmp/a/b/one /tmp/a/two && cat /tmp/a/two; "
               "mount /dev/hda /mnt && mv /tmp/a/b /mnt; echo moved across volumes: $?; umount /mnt; "
               "ln -s /tmp/a/two /tmp/a/link; cat /tmp/a/link; ls -l /tmp/a; "
               "chmod 600 /tmp/a/two; ls -l /tmp/a/two; "
               "rm -r /tmp/a && echo removed; ls /tmp/a; "
               "date -s '2030-01-02 03:04:05' >/dev/null; date; "
               "sleep 0.2 & kill -TERM $!; wait; "
               "ps; mount; df; echo -n no newline; echo; false || echo false failed; "
               "kill -NOSUCH 1; kill -9x 1; chmod 9 /nowhere; tools nosuch");
    EXPECT_TRUE(printed("made")) << output();
    EXPECT_TRUE(printed("hello")) << output();
    // Between volumes a move is a copy, and a directory is no file to copy: it fails, and says so.
    EXPECT_TRUE(printed("moved across volumes: 1")) << output();
    EXPECT_NE(output().find("link -> /tmp/a/two"), std::string::npos) << output();
    EXPECT_NE(output().find("-rw------- "), std::string::npos) << output();
    EXPECT_TRUE(printed("removed")) << output();
    EXPECT_TRUE(printed("ls: /tmp/a: No such file or directory")) << output();
    EXPECT_TRUE(printed("2030-01-02 03:04:05 UTC")) << output();
    EXPECT_NE(output().find(" R ps"), std::string::npos) << output();
    EXPECT_TRUE(printed("/dev/root on / type ext2 (rw)")) << output();
    EXPECT_NE(output().find("Mounted on"), std::string::npos) << output();
    EXPECT_TRUE(printed("no newline")) << output();
    EXPECT_TRUE(printed("false failed")) << output();
    EXPECT_TRUE(printed("kill: NOSUCH: no such signal")) << output();
    EXPECT_TRUE(printed("kill: 9x: no such signal")) << output();
    EXPECT_TRUE(printed("chmod: 9: not an octal mode")) << output();
    EXPECT_NE(output().find("tools: no tool of that name"), std::string::npos) << output();
}

// The clock holds the seconds from 1970 to early 2038: a date outside them, or one that does not exist, is
// refused and named, and leaves the clock as it was.
TEST_F(tools_root, date_refuses_what_the_clock_cannot_hold)
{
    const std::string range =
        "outside what the clock can hold, 1970-01-01 00:00:00 to 2038-01-19 03:14:07 UTC";
    struct refusal {
        std::string wanted;
        std::string says;
        int status;
    };
    const std::vector<refusal> refused = {
        {"2040-01-01 00:00:00", range, 1},
        {"2038-01-19 03:14:08", range, 1},
        {"1969-12-31 23:59:59", range, 1},
        {"99999999999-01-01 00:00:00", range, 1},
        {"@4294967296", range, 1},
        {"@2147483648", range, 1},
        {"@-1", range, 1},
        {"2026-02-30 00:00:00", "no such date", 1},
        {"2027-02-29 00:00:00", "no such date", 1},
        {"2026-04-31 12:00:00", "no such date", 1},
        {"2026-13-01 00:00:00", "no such date", 1},
        {"2026-01-01 24:00:00", "no such date", 1},
        {"2026-01-01 -1:00:00", "not a date of the form 'YYYY-MM-DD HH:MM:SS' or @seconds", 2},
        {"2026-02-30", "not a date of the form 'YYYY-MM-DD HH:MM:SS' or @seconds", 2},
    };
    std::string script = "date -s '2028-02-29 12:00:00'; ";
    for (size_t row = 0; row < refused.size(); row++)
        script += format("date -s '%s'; echo row %zu ended with $?; ", refused[row].wanted.c_str(), row);
    script += "date; date -s '2038-01-19 03:14:07'; date -s @0";
    run_script(script);
    EXPECT_TRUE(printed("2028-02-29 12:00:00 UTC")) << output();
    for (size_t row = 0; row < refused.size(); row++) {
        const refusal& each = refused[row];
        EXPECT_TRUE(printed("date: " + each.wanted + ": " + each.says)) << each.wanted << output();
        EXPECT_TRUE(printed(format("row %zu ended with %d", row, each.status))) << each.wanted << output();
    }
    EXPECT_TRUE(printed_line("2028-02-29 12:00:", " UTC")) << output();
    EXPECT_TRUE(printed("2038-01-19 03:14:07 UTC")) << output();
    EXPECT_TRUE(printed("1970-01-01 00:00:00 UTC")) << output();
}

// What fails is named: output that could not be written, the path that is missing, a file system the
// kernel does not know, and where to look when the kernel refuses a volume.
TEST_F(tools_root, say_what_failed)
{
    const std::vector<std::pair<std::string, std::string>> printing = {
        {"ls", "ls /bin"},
        {"ps", "ps"},
        {"df", "df"},
        {"free", "free"},
        {"ifconfig", "ifconfig"},
        {"date", "date"},
        {"mount", "mount"},
        {"kill", "kill -l"},
        {"lsmod", "lsmod"},
        {"route", "route -n"},
        {"pwd", "pwd"},
        {"set", "set"},
        {"export", "export"},
        {"help", "help"},
        {"jobs", "sleep 1 & jobs"},
    };
    std::string script;
    for (const auto& [name, command] : printing)
        script += format("%s > /dev/full; echo %s ended with $?; ", command.c_str(), name.c_str());
    run_script(script + "mkdir /tmp/a; echo x > /tmp/a/one; "
                        "ln /nope /tmp/l; ln /tmp/a/one /nowhere/l; ln /tmp/a/one /tmp/a/two && echo linked; "
                        "mount -t ext3 /dev/hda /mnt; mount -o nosuchoption /dev/hda /mnt; "
                        "mkdir /tmp/d; cp /tmp/d /tmp/e; ls /tmp/e; insmod /mnt/nope.o");
    for (const auto& [name, command] : printing) {
        EXPECT_TRUE(printed(name + ": standard output: No space left on device")) << command << output();
        EXPECT_TRUE(printed(name + " ended with 1")) << command << output();
    }
    EXPECT_TRUE(printed("ln: /nope: No such file or directory")) << output();
    EXPECT_TRUE(printed("ln: /nowhere/l: No such file or directory")) << output();
    EXPECT_TRUE(printed("linked")) << output();
    EXPECT_TRUE(printed("mount: ext3: unknown file system type")) << output();
    EXPECT_TRUE(printed("mount: /dev/hda: Invalid argument; the kernel's log says why (dmesg)")) << output();
    // A directory is no file to copy, and nothing is left in its place.
    EXPECT_TRUE(printed("cp: /tmp/d: Is a directory")) << output();
    EXPECT_TRUE(printed("ls: /tmp/e: No such file or directory")) << output();
    EXPECT_TRUE(printed("insmod: cannot read /mnt/nope.o: No such file or directory")) << output();
}

// A tool given an option or an argument that it does not take does nothing but say how it is used.
TEST_F(tools_root, refuse_what_they_do_not_take)
{
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"reboot --help", "usage: reboot [-f]"},
        {"poweroff --help", "usage: poweroff [-f]"},
        {"reboot -z", "usage: reboot [-f]"},
        {"ps -x", "usage: ps"},
        {"df -z", "usage: df"},
        {"free -z", "usage: free"},
        {"dmesg -z", "usage: dmesg [-c]"},
        {"lsmod -z", "usage: lsmod"},
        {"sync -z", "usage: sync"},
        {"true -z", "usage: true"},
        {"rmmod", "usage: rmmod name... | rmmod -a"},
        {"insmod -z /mnt/x.o", "usage: insmod [-k] [-o name] module.o"},
        {"cat -z", "usage: cat [file...]"},
        {"cp -z /a /b", "usage: cp from... to"},
        {"umount -z", "usage: umount directory"},
        {"swapon -z", "usage: swapon [-p priority] path..."},
    };
    std::string script;
    for (const auto& [command, usage] : refused)
        script += format("%s; echo %s gave $?; ", command.c_str(), command.c_str());
    run_script(script);
    for (const auto& [command, usage] : refused) {
        EXPECT_TRUE(printed(usage)) << command << output();
        EXPECT_TRUE(printed(command + " gave 2")) << output();
    }
}

// Without -t, mount finds the volume's type among those that the kernel lists; ls -la shows the parent's
// own attributes; route lists only the routes that are up.
TEST_F(tools_root, find_and_show_what_is_there)
{
    fs::path fat = folder() / "fat.img";
    tool_result made = run_tool({"mkfs.fat", "-C", fat.string(), "1024"});
    ASSERT_EQ(made.status, 0) << made.output;
    run_script(
        "mount /dev/hda /mnt && echo mounted; mount; echo on fat > /mnt/note; cat /mnt/note; umount /mnt; "
        "mkdir -p /tmp/p/q; chmod 751 /tmp/p; chmod 700 /tmp/p/q; ls -la /tmp/p/q; "
        "route add default dev lo; route del default; route -n",
        fat);
    EXPECT_TRUE(printed("mounted")) << output();
    EXPECT_TRUE(printed_line("/dev/hda on /mnt type vfat (", ")")) << output();
    EXPECT_TRUE(printed("on fat")) << output();
    EXPECT_TRUE(printed_line("drwx------ ", " .")) << output();
    EXPECT_TRUE(printed_line("drwxr-x--x ", " ..")) << output();
    EXPECT_TRUE(printed("Destination     Gateway         Genmask         Flags Metric MTU   Iface"))
        << output();
    EXPECT_FALSE(printed_line("0.0.0.0 ", " lo")) << output();
}

// A tool never destroys the file it works on: a copy onto the source itself by any name, removal of the
// working directory or the whole tree, the root taken away from under its users, a file read into itself,
// a move that runs out of room, output that cannot be written. Each is refused with a message and status 1,
// and the file stays as it was.
TEST_F(tools_root, keep_the_files_they_work_on)
{
    fs::path fat = folder() / "fat.img";
    tool_result made = run_tool({"mkfs.fat", "-C", fat.string(), "360"});
    ASSERT_EQ(made.status, 0) << made.output;
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"cp /tmp/c/a /tmp/c/a", "cp: /tmp/c/a and /tmp/c/a are the same file"},
        {"cp /tmp/c/hard /tmp/c/a", "cp: /tmp/c/hard and /tmp/c/a are the same file"},
        {"cp /tmp/c/soft /tmp/c/a", "cp: /tmp/c/soft and /tmp/c/a are the same file"},
        {"cp /tmp/c/a /tmp/c", "cp: /tmp/c/a and /tmp/c/a are the same file"},
        {"cp /mnt/IMG_0001.JPG /mnt/img_0001.jpg",
         "cp: /mnt/IMG_0001.JPG and /mnt/img_0001.jpg are the same file"},
        {"rm -r .", "rm: refusing to remove '.' or '..': ."},
        {"rm -r ..", "rm: refusing to remove '.' or '..': .."},
        {"rm -rf ../", "rm: refusing to remove '.' or '..': ../"},
        {"rm -r /tmp/r/x/..", "rm: refusing to remove '.' or '..': /tmp/r/x/.."},
        {"rm -rf /", "rm: refusing to remove '/'"},
        {"umount /", "umount: /: Device or resource busy"},
        {"cat /tmp/c/a >> /tmp/c/a", "cat: /tmp/c/a: input file is output file"},
        {"mv /tmp/big /mnt", "mv: /mnt/big: No space left on device"},
        {"ls -l /bin > /dev/full", "ls: standard output: No space left on device"},
    };
    std::string script = "mkdir -p /tmp/c /tmp/r/x/y; echo keep > /tmp/c/a; ln /tmp/c/a /tmp/c/hard; "
                         "ln -s /tmp/c/a /tmp/c/soft; mount /dev/hda /mnt; echo photo > /mnt/IMG_0001.JPG; "
                         "cat /bin/sh /bin/sh > /tmp/big; cd /tmp/r/x; ";
    for (const auto& [command, message] : refused)
        script += format("%s; echo '%s' gave $?; ", command.c_str(), command.c_str());
    script += "cat /tmp/c/a /mnt/IMG_0001.JPG; ls /mnt; ls /tmp/r/x /tmp/big; umount /mnt";
    run_script(script, fat);
    for (const auto& [command, message] : refused) {
        EXPECT_TRUE(printed(message)) << command << output();
        EXPECT_TRUE(printed(command + " gave 1")) << output();
    }
    EXPECT_TRUE(printed("keep")) << output();
    EXPECT_TRUE(printed("photo")) << output();
    EXPECT_FALSE(printed("BIG")) << output(); // nothing of the failed move is left on the small volume
    EXPECT_TRUE(printed("/tmp/big")) << output();
    EXPECT_TRUE(printed("y")) << output();
    EXPECT_EQ(run_tool({"fsck.fat", "-n", fat.string()}).status, 0);
}

// nc sends all of its input and receives all that its peer sends, whichever side's input ends first: here
// the listener's input is empty while the client sends a program, and then the other way round.
TEST_F(tools_root, nc_carries_a_whole_file_either_way)
{
    run_script("nc -l 8080 > /tmp/got < /dev/null & sleep 0.5; nc 127.0.0.1 8080 < /bin/sh > /dev/null; "
               "echo sent with $?; wait $!; echo received with $?; "
               "nc -l 8081 < /bin/sh > /dev/null & sleep 0.5; nc 127.0.0.1 8081 < /dev/null > /tmp/back; "
               "echo fetched with $?; wait $!; echo served with $?");
    for (const char* line : {"sent with 0", "received with 0", "fetched with 0", "served with 0"})
        EXPECT_TRUE(printed(line)) << output();
    std::string program = read_file(build_folder() / "root/bin/sh");
    for (const char* path : {"/tmp/got", "/tmp/back"}) {
        fs::path copy = folder() / fs::path(path).filename();
        tool_result dumped =
            run_tool({"debugfs", "-R", format("dump %s %s", path, copy.c_str()), disk_file(drive_slot::hdc)});
        ASSERT_EQ(dumped.status, 0) << dumped.output;
        std::string got = read_file(copy);
        EXPECT_EQ(got.size(), program.size()) << path;
        EXPECT_TRUE(got == program) << path;
    }
}

} // namespace
