// Reads of a FAT volume of big device blocks while memory is short.
#include "fat_tools.h"

namespace {

class shortage : public fat_scenario {};

TEST_F(shortage, of_memory_fails_no_read_of_a_volume_of_big_blocks)
{
    fs::path image = make_volume({"-F", "16", "-s", "2"}, 8192);
    put_file(image, "spread.bin", pattern(300 * 1024, 3)); // a long chain among the entries read
    use_disk(drive_slot::hda, image);
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", build_folder() / "root/sbin/init");
    root.add_program("/bin/sleep", build_folder() / "root/bin/sleep");
    root.add_file("/etc/exec", exec_words({"/bin/sleep", "1000"}));
    use_disk(drive_slot::hdc, root);
    boot(driver_image("fat", "shortage"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_EQ(checks().passed(), 15u) << report();
    EXPECT_EQ(log().find("fat_access failed"), std::string::npos) << log();
    EXPECT_EQ(log().find("Filesystem panic"), std::string::npos) << log();
}

} // namespace
