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

// The driver that reads both drives at once, booted with a marked image on each.
void boot_on_two_drives(scenario& test, const char* master_name, const char* slave_name)
{
    fs::path master = marked_image(master_name, 'a');
    fs::path slave = marked_image(slave_name, 'b');
    test.use_disk(drive_slot::hda, master);
    test.use_disk(drive_slot::hdb, slave);
    fs::remove(master);
    fs::remove(slave);
    test.boot(driver_image("block", "two_drives"));
}

TEST_F(scenario, two_drives_share_their_group)
{
    boot_on_two_drives(*this, "kavro-two-drives-a.img", "kavro-two-drives-b.img");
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
    boot_on_two_drives(*this, "kavro-two-drives-c.img", "kavro-two-drives-d.img");
    for (u32 sector = 2000; sector < 4000; sector += 200)
        drive(drive_slot::hdb)
            .faults.push_back({.what = drive_fault::kind::lost_interrupt, .sector = sector});
    ASSERT_TRUE(run_until_checks_done(600s)) << report();
    EXPECT_TRUE(log().contains("hdb: lost interrupt")) << log();
    EXPECT_FALSE(log().contains("timer already active")) << log();
}

} // namespace
