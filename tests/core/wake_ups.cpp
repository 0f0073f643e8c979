// A wake-up that an interrupt brings while the processor passes from the sleeper to the idle task.
#include <support/scenario.h>

namespace {

constexpr u32 steps = 800; // of one instruction's time each

// A fast card: the reader has barely begun to sleep when the drive's last interrupt wakes it. The drive
// answers each command one instruction's time later than the one before, so that over the run the wake-up
// falls at every point of the reader's way to sleep and of the switch that follows. One that went astray
// would leave the reader queued and the idle task waiting for a reason to look, for seconds at least.
TEST_F(scenario, a_wake_up_during_the_switch_to_the_idle_task_is_kept)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("core", "scattered_reads"));
    use_disk(drive_slot::hdc, root);
    std::string numbered(16 * MB, '\0');
    for (u32 block = 0; block < numbered.size() / KB; block++)
        std::memcpy(&numbered[block * KB], &block, sizeof block);
    fs::path image = folder() / "numbered.img";
    write_file(image, numbered);
    use_disk(drive_slot::hda, image);
    boot();

    ata_drive& disk = drive(drive_slot::hda);
    disk.sector_time = 1us;
    disk.on_command = [&disk, step = hardware.cpu.instruction_time](const ata_command&) {
        disk.command_time = step * (disk.log.size() % steps);
    };
    ASSERT_TRUE(run_until_checks_done(10s)) << report();
    EXPECT_EQ(checks().done(), 0);
}

} // namespace
