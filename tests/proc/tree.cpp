// The /proc tree as a whole: its texts read alike in any pieces, and its listings are complete.
#include "proc_root.h"

TEST_F(proc_root, every_stable_text_reads_the_same_in_any_pieces)
{
    run_guest("tree");
    bool counted = false;
    for (const std::string& note : checks().notes()) {
        if (note.starts_with("texts compared")) {
            counted = true;
            EXPECT_GT(std::stoi(note.substr(note.find_first_of("0123456789"))), 25) << note;
        }
    }
    EXPECT_TRUE(counted);
}

TEST_F(proc_root, a_child_agrees_with_its_texts_until_it_is_reaped)
{
    run_guest("child");
}

// A debugger with the image's symbols reads the kernel's own data out of a copy of kcore.
TEST_F(proc_root, a_debugger_reads_the_command_line_out_of_kcore)
{
    boot_guest("kcore_copy");
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
    fs::path core = folder() / "kcore";
    tool_output({"debugfs", "-R", "dump /kcore " + core.string(), disk_file(drive_slot::hdc).string()});
    ASSERT_TRUE(fs::exists(core));
    std::string printed = tool_output({"gdb-multiarch", "-batch", "-nx", "-ex", "print command_line_copy",
                                       kernel_image().string(), core.string()});
    EXPECT_NE(printed.find("\"" + command_line + "\""), std::string::npos) << printed;
}

TEST_F(proc_root, kernel_texts_tty_kmsg_and_mount_options)
{
    run_guest("texts");
}

TEST_F(proc_root, the_profile_of_a_kernel_booted_with_profiling)
{
    run_guest("profile", "profile=2");
}
