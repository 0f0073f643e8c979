// Mounting other disks: options, the super block's copy, a clean unmount, and inodes of another size.
#include "memory_disk.h"

#include <regex>

TEST_F(memory_root, mounts_other_disks_by_their_options)
{
    ext2_volume second;
    second.kilobytes = 16 * KB;
    second.add_file("/hello", "hi\n");
    use_disk(drive_slot::hda, second);

    temporary_folder other;
    fs::path wide_inodes = other.path() / "wide.img";
    write_file(wide_inodes, "");
    fs::resize_file(wide_inodes, 4 * MB);
    tool_output({"mke2fs", "-qF", "-t", "ext2", "-b", "1024", "-I", "256", wide_inodes});
    use_disk(drive_slot::hdb, wide_inodes);

    ext2_volume root = bare_root();
    root.kilobytes = 4 * KB;
    root.add_program("/sbin/init", guest_program("ext2", "mounts"));
    boot_with(root);
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_GT(checks().passed(), 10u);

    EXPECT_NE(log().find("[EXT II FS "), std::string::npos) << log();
    EXPECT_NE(log().find("EXT2-fs: unsupported inode size: 256"), std::string::npos) << log();
    fs::path disk = disk_file(drive_slot::hda);
    tool_result judged = run_tool({"e2fsck", "-fn", disk});
    EXPECT_EQ(judged.status, 0) << judged.output;
    std::string stats = run_tool({"debugfs", "-R", "stats", disk}).output;
    EXPECT_TRUE(std::regex_search(stats, std::regex(R"(Filesystem state:\s+clean\n)"))) << stats;
    EXPECT_EQ(run_tool({"debugfs", "-R", "cat /written", disk}).output, "on the second disk");
}
