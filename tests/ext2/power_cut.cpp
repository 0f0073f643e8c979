// What fsync has written stays written when the power goes at once afterwards, and a volume cut while it
// was mounted says so of itself.
#include <support/scenario.h>
#include <support/stale_marker.h>

#include <regex>

namespace {

// A scenario of its own, to boot again from the disk that another one left.
class next_boot : public scenario {
public:
    void TestBody() override {}
};

// What the super block on the disk says of the volume: "clean", "not clean", "not clean with errors".
std::string state_on_disk(const fs::path& disk)
{
    std::string stats = run_tool({"debugfs", "-R", "stats", disk}).output;
    std::smatch state;
    if (!std::regex_search(stats, state, std::regex(R"(Filesystem state:\s+([^\n]*)\n)")))
        return stats;
    return state[1];
}

std::string debugfs(const fs::path& disk, const std::string& request)
{
    return run_tool({"debugfs", "-R", request, disk}).output;
}

// Boots a small root whose init is the guest, lets its checks pass and cuts the power under it. The root's
// free space holds deleted files of the marker.
void run_then_cut(scenario& test, const char* guest)
{
    ext2_volume root = bare_root();
    root.kilobytes = 4 * KB;
    root.add_program("/sbin/init", guest_program("ext2", guest));
    fs::path image = test.folder() / "root.img";
    root.make(image);
    fill_free_space_with_marker(image);
    test.use_disk(drive_slot::hdc, image);
    test.boot();
    ASSERT_TRUE(test.run_until_checks_done(60s)) << test.report();
    EXPECT_GT(test.checks().passed(), 0u);
    test.handheld().cut_power();
}

} // namespace

TEST_F(scenario, synced_file_and_directory_survive_a_power_cut)
{
    ASSERT_NO_FATAL_FAILURE(run_then_cut(*this, "fsync_then_cut"));

    std::string expected(20 * 1024, '\0');
    for (size_t i = 0; i < expected.size(); i++)
        expected[i] = char(i * 17 % 253);
    std::string found = debugfs(disk_file(drive_slot::hdc), "cat /kept/file");
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_TRUE(found == expected) << "the synced bytes did not reach the disk";
}

// The disk says "not clean" from the moment the volume is mounted for writing, so the checker's quick
// mode checks it, and the next mount warns.
TEST_F(scenario, volume_cut_while_mounted_is_not_taken_for_clean)
{
    ASSERT_NO_FATAL_FAILURE(run_then_cut(*this, "fsync_then_cut"));
    fs::path disk = disk_file(drive_slot::hdc);
    EXPECT_EQ(state_on_disk(disk), "not clean");

    {
        next_boot again;
        again.use_disk(drive_slot::hdc, disk);
        again.boot();
        again.checks().on_failure = [](const check_failure&) {}; // the workload's second run is not judged
        EXPECT_TRUE(again.run_until_log("mounting unchecked fs, running e2fsck is recommended", 30s))
            << again.log();
    }

    tool_result preened = run_tool({"e2fsck", "-p", disk});
    EXPECT_LT(preened.status, 4) << preened.output;
    EXPECT_FALSE(preened.output.contains("clean,")) << preened.output;
    EXPECT_EQ(run_tool({"e2fsck", "-fn", disk}).status, 0);
}

// A directory's fsync makes what its entries name usable: the new inodes, and a new directory's own block.
TEST_F(scenario, names_synced_in_their_directory_survive_a_power_cut)
{
    ASSERT_NO_FATAL_FAILURE(run_then_cut(*this, "entries_then_cut"));

    fs::path disk = disk_file(drive_slot::hdc);
    tool_result repaired = run_tool({"e2fsck", "-fy", disk});
    EXPECT_LT(repaired.status, 4) << repaired.output;
    for (const char* loss : {"deleted/unused inode", "Salvage", "Missing '.'", "Missing '..'", "Clear"})
        EXPECT_FALSE(repaired.output.contains(loss)) << repaired.output;

    std::string made = debugfs(disk, "ls -p /made");
    EXPECT_TRUE(std::regex_search(made, std::regex(R"(^/\d+/040755/0/0/\./)", std::regex::multiline)))
        << made;
    EXPECT_TRUE(std::regex_search(made, std::regex(R"(^/2/040755/0/0/\.\./)", std::regex::multiline)))
        << made;
    EXPECT_TRUE(debugfs(disk, "stat /empty").contains("Type: regular")) << debugfs(disk, "stat /empty");
    std::string expected(5000, '\0');
    for (size_t i = 0; i < expected.size(); i++)
        expected[i] = char(i * 7 % 251);
    for (const char* path : {"/data", "/data_link", "/renamed"})
        EXPECT_TRUE(debugfs(disk, std::string("cat ") + path) == expected) << path;
    fs::path found = folder() / "found";
    fs::create_directory(found);
    debugfs(disk, "rdump / " + found.string());
    for (const std::string& holder : holders_of_marker(found))
        ADD_FAILURE() << "/" << holder << " holds bytes of a deleted file\n" << repaired.output;
}

// An error found on a volume is on its disk before the operation that met it returns.
TEST_F(scenario, error_found_on_a_volume_reaches_its_disk_at_once)
{
    ext2_volume root = bare_root();
    root.kilobytes = 4 * KB;
    root.add_file("/d/f", std::string(13 * 1024, 'f'));
    root.add_program("/sbin/init", guest_program("ext2", "error_then_cut"));
    const fs::path& disk = use_disk(drive_slot::hdc, root);
    run_tool({"debugfs", "-w", "-f", "-", disk}, "sif /d/f block[0] 0xfffffff0\n");
    boot();
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 0u);
    ASSERT_TRUE(log().contains("EXT2-fs error")) << log();
    handheld().cut_power();
    EXPECT_EQ(state_on_disk(disk), "not clean with errors");
}
