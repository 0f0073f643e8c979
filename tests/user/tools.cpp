// The everyday tools, run by a script of the shell as the command of init, judged by what they print.
#include <support/scenario.h>

namespace {

class tools_root : public scenario {
protected:
    void run_script(const std::string& script)
    {
        use_disk(drive_slot::hdc, shell_root(script));
        use_disk(drive_slot::hda, ext2_volume{}); // a second volume, for moves between two
        boot();
        ASSERT_EQ(run_to_end(60s), ending::powered_off) << report();
    }

    bool printed(std::string_view line) const
    {
        return output().find(std::string(line) + "\r\n") != std::string::npos;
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

// What fails is named: output that could not be written, the path that is missing, a file system the
// kernel does not know, and where to look when the kernel refuses a volume.
TEST_F(tools_root, say_what_failed)
{
    const std::vector<std::pair<std::string, std::string>> printing = {
        {"ls", "ls /bin"},        {"ps", "ps"},          {"df", "df"},       {"free", "free"},
        {"ifconfig", "ifconfig"}, {"date", "date"},      {"mount", "mount"}, {"kill", "kill -l"},
        {"lsmod", "lsmod"},       {"route", "route -n"},
    };
    std::string script;
    for (const auto& [name, command] : printing)
        script += format("%s > /dev/full; echo %s ended with $?; ", command.c_str(), name.c_str());
    run_script(script + "mkdir /tmp/a; echo x > /tmp/a/one; "
                        "ln /nope /tmp/l; ln /tmp/a/one /nowhere/l; ln /tmp/a/one /tmp/a/two && echo linked; "
                        "mount -t ext3 /dev/hda /mnt; mount -o nosuchoption /dev/hda /mnt");
    for (const auto& [name, command] : printing) {
        EXPECT_TRUE(printed(name + ": standard output: No space left on device")) << command << output();
        EXPECT_TRUE(printed(name + " ended with 1")) << command << output();
    }
    EXPECT_TRUE(printed("ln: /nope: No such file or directory")) << output();
    EXPECT_TRUE(printed("ln: /nowhere/l: No such file or directory")) << output();
    EXPECT_TRUE(printed("linked")) << output();
    EXPECT_TRUE(printed("mount: ext3: unknown file system type")) << output();
    EXPECT_TRUE(printed("mount: /dev/hda: Invalid argument; the kernel's log says why (dmesg)")) << output();
}

} // namespace
