// Mounting other disks: options, the super block's copy, a clean unmount, and inodes of another size.
#include "memory_disk.h"

#include <regex>

// Boots from a root volume in memory and judges mounting by the kernel's log and by what the
// e2fsprogs tools find on the volumes afterwards. The first test attaches two more disks for the
// guest program to mount; the second alters the root's super block before the boot, once for each
// row of a table, and looks for the matching warning and figures.
TEST_F(memory_root, mounts_other_disks_by_their_options)
{
    ext2_volume second;
    second.kilobytes = 16 * KB;
    second.add_file("/hello", "hi\n");
    use_disk(drive_slot::hda, second);

    temporary_folder other;
    fs::path wide_inodes = other.path() / "wide.img";
    write_file(wide_inodes, "");
    // mke2fs is given no size, so it takes the length of the file.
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
    // The volume with 256-byte inodes must be refused with this message.
    EXPECT_NE(log().find("EXT2-fs: unsupported inode size: 256"), std::string::npos) << log();
    fs::path disk = disk_file(drive_slot::hda);
    tool_result judged = run_tool({"e2fsck", "-fn", disk});
    EXPECT_EQ(judged.status, 0) << judged.output;
    std::string stats = run_tool({"debugfs", "-R", "stats", disk}).output;
    EXPECT_TRUE(std::regex_search(stats, std::regex(R"(Filesystem state:\s+clean\n)"))) << stats;
    EXPECT_EQ(run_tool({"debugfs", "-R", "cat /written", disk}).output, "on the second disk");
}

namespace {

// What the super block says about the volume's last check, and what mounting it read-write says.
struct mount_state {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Requests for debugfs, one to a line; when empty, debugfs is not run on the volume before the
    // boot.
    const char* changes;
    const char* warning;    // in the log, or null for none
    // Matched as plain text, so the run of spaces must be just as debugfs prints it; null skips
    // the check.
    const char* afterwards; // in debugfs's figures
};

// Mounting adds one to the count: with a limit of 5 and a count of 5 it warns and leaves 6, while
// a limit of -1 lets 500 become 501 in silence.
const mount_state mount_states[] = {
    {"checked_and_clean", "", nullptr, "Mount count:              1"},
    {"never_checked", "ssv state 0\n", "mounting unchecked fs", nullptr},
    {"with_errors", "ssv state 3\n", "mounting fs with errors", nullptr},
    {"mounted_too_often", "ssv max_mnt_count 5\nssv mnt_count 5\n", "maximal mount count reached",
     "Mount count:              6"},
    {"no_limit", "ssv max_mnt_count -1\nssv mnt_count 500\n", nullptr, "Mount count:              501"},
    // A limit of 0 is reached at once, and then replaced.
    {"limit_unset", "ssv max_mnt_count 0\n", "maximal mount count reached", "Maximum mount count:      20"},
    {"check_overdue", "ssv checkinterval 3600\nssv lastcheck 1000\n", "checktime reached", nullptr},
};

// GoogleTest finds this by its name and prints the row's name instead of its raw bytes.
void PrintTo(const mount_state& kind, std::ostream* out)
{
    *out << kind.name;
}

class mounted : public memory_root, public ::testing::WithParamInterface<mount_state> {};

TEST_P(mounted, warns_of_what_its_super_block_says)
{
    const mount_state& kind = GetParam();
    ext2_volume root = bare_root();
    root.kilobytes = 4 * KB;
    root.add_program("/sbin/init", guest_program("ext2", "idle"));
    boot_with(root, {}, kind.changes);
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    if (kind.warning)
        EXPECT_NE(log().find(kind.warning), std::string::npos) << log();
    else
        EXPECT_EQ(log().find("running e2fsck is recommended"), std::string::npos) << log();
    if (kind.afterwards)
        EXPECT_NE(debugfs("stats").find(kind.afterwards), std::string::npos) << debugfs("stats");
}

INSTANTIATE_TEST_SUITE_P(volumes, mounted, ::testing::ValuesIn(mount_states),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
