// Two drives of one interface share its hardware group: both are read at once, and every block comes
// from the right drive.
#include <support/scenario.h>

#include <cstring>
#include <fstream>

namespace {

fs::path marked_image(const char* name, char letter)
{
    fs::path file = fs::temp_directory_path() / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1024);
    for (u32 number = 0; number < 8192; number++) {
        u32 mark = number | u32(letter) << 24;
        std::memcpy(block.data(), &mark, 4);
        out.write(block.data(), block.size());
    }
    return file;
}

TEST_F(scenario, two_drives_share_their_group)
{
    fs::path master = marked_image("kavro-two-drives-a.img", 'a');
    fs::path slave = marked_image("kavro-two-drives-b.img", 'b');
    use_disk(drive_slot::hda, master);
    use_disk(drive_slot::hdb, slave);
    fs::remove(master);
    fs::remove(slave);
    boot(driver_image("block", "two_drives"));
    ASSERT_TRUE(run_until_checks_done(600s)) << report();
    EXPECT_NE(log().find("hda: Kavro Hard Disk, ATA DISK drive"), std::string::npos) << log();
    EXPECT_NE(log().find("hdb: Kavro Hard Disk, ATA DISK drive"), std::string::npos) << log();
    // Both drives were served while the other still had work.
    const auto& first = drive(drive_slot::hda).log;
    const auto& second = drive(drive_slot::hdb).log;
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_LT(first.front().time, second.back().time);
    EXPECT_LT(second.front().time, first.back().time);
}

// A drive that loses interrupts is slow to serve, so its mate is left to go first and the group sleeps
// meanwhile: a timer that an earlier interrupt had left behind would be in its way.
TEST_F(scenario, a_drive_that_loses_interrupts_gives_way_to_its_mate)
{
    fs::path master = marked_image("kavro-two-drives-c.img", 'a');
    fs::path slave = marked_image("kavro-two-drives-d.img", 'b');
    use_disk(drive_slot::hda, master);
    use_disk(drive_slot::hdb, slave);
    fs::remove(master);
    fs::remove(slave);
    boot(driver_image("block", "two_drives"));
    for (u32 sector = 2000; sector < 4000; sector += 200)
        drive(drive_slot::hdb)
            .faults.push_back({.what = drive_fault::kind::lost_interrupt, .sector = sector});
    ASSERT_TRUE(run_until_checks_done(600s)) << report();
    EXPECT_TRUE(log().contains("hdb: lost interrupt")) << log();
    EXPECT_FALSE(log().contains("timer already active")) << log();
}

} // namespace
