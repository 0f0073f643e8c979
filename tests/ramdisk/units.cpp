// RAM disks and raw devices on a running system.
#include <support/scenario.h>

namespace {

// Boots a guest beside a blank disk whose sector 4096 fails on each read, waits for the guest's
// checks, then judges from outside by the disk file and the log.
TEST_F(scenario, ram_disks_and_raw_devices_keep_their_data)
{
    hardware.ram_megabytes = 8;
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("ramdisk", "units"));
    use_disk(drive_slot::hdc, root);
    use_blank_disk(drive_slot::hda, 16);
    boot();
    drive(drive_slot::hda)
        .faults.push_back(
            {.what = drive_fault::kind::bad_read, .sector = 4096, .times = drive_fault::always});
    ASSERT_TRUE(run_until_checks_done(120s)) << report();

    std::string disk = read_file(disk_file(drive_slot::hda));
    EXPECT_EQ(disk.substr(8192, 9), "raw write");
    // The nine bytes replaced only the head of this 4096-byte stretch, so the 4087 after them must
    // still be 'R'.
    EXPECT_TRUE(disk.substr(8192 + 9, 4096 - 9) == std::string(4096 - 9, 'R'));
    EXPECT_TRUE(log().contains("RAMDISK driver initialized: 16 RAM disks of 4096K size 1024 blocksize"));
}

} // namespace
