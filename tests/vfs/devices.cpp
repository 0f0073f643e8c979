// A block device file as a program reaches it, mandatory locks, and calls that cannot store their answers.
#include <support/scenario.h>

using namespace std::chrono_literals;

namespace {

// The guest runs its checks as init, then the host judges what they left on the two disks and in
// the drive's log of ATA commands.
TEST_F(scenario, device_files_locks_and_faults)
{
    ext2_volume root = bare_root();
    // Set-group-id without group execute is the mode that marks a file for mandatory locking.
    root.add_file("/locked", std::string(1000, 'l'), 02644);
    root.add_directory("/mnt");
    root.add_program("/sbin/init", guest_program("vfs", "device_checks"));
    use_disk(drive_slot::hdc, root);
    use_blank_disk(drive_slot::hda, 1);
    boot();
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    handheld().cut_power();
    EXPECT_GT(checks().passed(), 30u);

    std::string disk = read_file(disk_file(drive_slot::hda));
    ASSERT_EQ(disk.size(), 1024u * 1024);
    // The pattern repeats after 23 letters, which does not divide a 512-byte sector, so sectors
    // written in the wrong order would not match.
    std::string expected(2048, ' ');
    for (int i = 0; i < 2048; i++)
        expected[i] = char('A' + i % 23);
    EXPECT_TRUE(disk.substr(disk.size() - 2048) == expected);

    bool read_whole = false, read_part = false;
    for (const ata_command& command : drive(drive_slot::hda).log) {
        // The range is half open: 8 sectors from 196 cover sector 200, 8 from 192 end just before
        // it.
        if (command.reads() && command.sector <= 200 && 200 < command.sector + command.count)
            read_whole = true;
        if (command.reads() && command.sector <= 400 && 400 < command.sector + command.count)
            read_part = true;
    }
    EXPECT_FALSE(read_whole);
    EXPECT_TRUE(read_part);

    tool_result judged = run_tool({"e2fsck", "-fn", disk_file(drive_slot::hdc)});
    EXPECT_EQ(judged.status, 0) << judged.output;
    EXPECT_EQ(run_tool({"debugfs", "-R", "cat /after_mounts", disk_file(drive_slot::hdc)}).output,
              "still here");
}

} // namespace
