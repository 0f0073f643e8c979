// Mount options and dates, judged by what mdir shows and by fsck.fat.
#include "fat_tools.h"

namespace {

class mounts : public fat_scenario {};

TEST_F(mounts, take_their_options_and_keep_dates)
{
    // The guest counts on this size: its growth of a file to 8 MB must fail with ENOSPC, while
    // 100000 bytes must still fit.
    fs::path image = make_volume({"-F", "12"}, 1440);
    for (const char* name : {"prog.exe", "prog.txt", "readonly.txt"})
        put_file(image, name, name);
    // Takes the write bits away: the guest expects 0550 & 0640, which is 0440.
    tool_output({"mattrib", "-i", image, "+r", "::/readonly.txt"});
    use_disk(drive_slot::hda, image);
    use_blank_disk(drive_slot::hdb, 1);
    boot_guest("mounts", "");
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    EXPECT_GT(checks().passed(), 25u);
    // The guest passes uid=0x10 and gid=020, hexadecimal and octal, so both show as 16.
    EXPECT_TRUE(log().contains("[MS-DOS FS,FAT 12,check=n,conv=b,uid=16,gid=16,umask=027")) << log();
    EXPECT_TRUE(log().contains("MSDOS FS: IO charset cp437")) << log();
    EXPECT_TRUE(log().contains("fatfs: bogus cluster size")) << log();
    EXPECT_TRUE(log().contains("VFS: Can't find a valid MSDOS filesystem on dev")) << log();

    fs::path disk = disk_file(drive_slot::hda);
    tool_result judged = run_tool({"fsck.fat", "-n", disk});
    EXPECT_EQ(judged.status, 0) << judged.output;
    std::string listing = list_directory(disk, "");
    // "leap day" fits a short entry: a blank inside the base is allowed there.
    EXPECT_NE(listing.find("leap day             0 1984-02-29  12:00"), std::string::npos) << listing;
    // The guest set a time in 1975, which is stored as the earliest date an entry can hold.
    EXPECT_NE(listing.find("1980-01-01   0:00  before 1980"), std::string::npos) << listing;
    // Only the last growth, to 100000, succeeds, so 99997 zeros follow the three bytes written.
    EXPECT_EQ(get_file(disk, "grows"), std::string("abc") + std::string(100000 - 3, '\0'));
}

} // namespace
