// rmdir and rename of names that end in "." or "..", on ext2 and on VFAT; both volumes are whole afterwards.
#include <support/scenario.h>

namespace {

TEST_F(scenario, names_ending_in_dots_are_neither_removed_nor_moved)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("vfs", "dot_names"));
    const fs::path& card = use_disk(drive_slot::hdc, root);
    temporary_folder made;
    fs::path image = made.path() / "vfat.img";
    tool_output({"mkfs.fat", "-C", "-F", "16", "-s", "1", image, "4096"});
    const fs::path& second = use_disk(drive_slot::hda, image);
    boot();
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 40u);
    EXPECT_EQ(run_for(1s), ending::none);
    handheld().cut_power();
    tool_result ext2_judged = run_tool({"e2fsck", "-fn", card});
    EXPECT_EQ(ext2_judged.status, 0) << ext2_judged.output;
    tool_result fat_judged = run_tool({"fsck.fat", "-n", second});
    EXPECT_EQ(fat_judged.status, 0) << fat_judged.output;
}

} // namespace
