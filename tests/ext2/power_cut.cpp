// What fsync has written stays written when the power goes at once afterwards.
#include <support/scenario.h>

TEST_F(scenario, synced_file_and_directory_survive_a_power_cut)
{
    ext2_volume root = bare_root();
    root.kilobytes = 4 * KB;
    root.add_program("/sbin/init", guest_program("ext2", "fsync_then_cut"));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 0u);
    handheld().cut_power();

    std::string expected(20 * 1024, '\0');
    for (size_t i = 0; i < expected.size(); i++)
        expected[i] = char(i * 17 % 253);
    std::string found = run_tool({"debugfs", "-R", "cat /kept/file", disk_file(drive_slot::hdc)}).output;
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_TRUE(found == expected) << "the synced bytes did not reach the disk";
}
