// A drive that stops taking writes: each call that waits for them says so, and the volume is never marked
// clean afterwards, whichever call met the failure first.
#include <support/scenario.h>

using namespace std::chrono_literals;

namespace {

// The super block lies in sectors 2 and 3 of a volume of 1 KB blocks: it alone still reaches the disk, so
// that a wrong clean mark would show.
constexpr u32 first_failing_sector = 4;

class lost_writes : public scenario, public ::testing::WithParamInterface<const char*> {};

TEST_P(lost_writes, are_reported_and_leave_the_volume_unclean)
{
    ext2_volume root = bare_root();
    root.add_file("/etc/mode", GetParam());
    root.add_program("/sbin/init", guest_program("vfs", "lost_writes"));
    use_disk(drive_slot::hdc, root);
    ext2_volume volume;
    volume.kilobytes = 1 * KB;
    use_disk(drive_slot::hda, volume);
    boot();

    ASSERT_TRUE(run_until_note("failing", 30s)) << report();
    ata_drive& disk = drive(drive_slot::hda);
    for (u32 sector = first_failing_sector; sector < disk.sector_count(); sector++)
        disk.faults.push_back(
            {.what = drive_fault::kind::bad_write, .sector = sector, .times = drive_fault::always});
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(log().contains("I/O error"));

    mapped_file image(disk_file(drive_slot::hda));
    EXPECT_EQ(ext2_left_clean(image.bytes()), false);
}

INSTANTIATE_TEST_SUITE_P(calls, lost_writes,
                         ::testing::Values("umount", "remount", "fsync", "mkdir", "rename", "sync"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
