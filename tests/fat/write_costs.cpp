// What file writes cost at the drive, on ext2 and on FAT32: the sectors written and the write commands
// given for each KB that the program wrote, and the board's time, between the guest's notes. The scenarios
// record the figures; the table of costs judges them.
#include "fat_tools.h"

namespace {

constexpr u32 big_file = 33 << 20;

struct phase {
    const char* name;
    double kilobytes; // that the program writes
};

// The commits write 16 × 8 pages to the journal and the files, and 16 × 3 + 4 × 12 to the log and
// the database.
constexpr phase phases[] = {
    {"sequential", 256},
    {"save", 64},
    {"unlink", 600},
    {"journal", 16 * 8 * 4},
    {"log", (16 * 3 + 4 * 12) * 4},
};

class write_costs : public fat_scenario {
protected:
    void measure(const std::string& type, const std::string& prefix)
    {
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("fat", "file_writes"));
        root.add_file("/type", type);
        use_disk(drive_slot::hdc, root);
        boot(kernel_image());
        for (const phase& measured : phases) {
            ASSERT_TRUE(run_until_note(measured.name, 120s)) << report();
            size_t first = drive(drive_slot::hda).log.size();
            duration start = now();
            ASSERT_TRUE(run_until_note(std::string(measured.name) + " done", 120s)) << report();
            const std::vector<ata_command>& log = drive(drive_slot::hda).log;
            double sectors = 0, commands = 0, read_sectors = 0, reads = 0;
            for (size_t at = first; at < log.size(); at++) {
                if (log[at].reads()) {
                    read_sectors += log[at].count;
                    reads++;
                }
                if (!log[at].writes())
                    continue;
                sectors += log[at].count;
                commands++;
            }
            std::string name = prefix + "_" + measured.name;
            RecordProperty(name + "_sectors_per_kb", std::to_string(sectors / measured.kilobytes));
            RecordProperty(name + "_commands_per_kb", std::to_string(commands / measured.kilobytes));
            RecordProperty(name + "_sectors_per_command", std::to_string(commands ? sectors / commands : 0));
            double milliseconds = std::chrono::duration<double, std::milli>(now() - start).count();
            RecordProperty(name + "_ms", std::to_string(milliseconds));
            std::printf("%s: %.0f sectors in %.0f write commands, %.0f sectors in %.0f reads, %.1f ms\n",
                        name.c_str(), sectors, commands, read_sectors, reads, milliseconds);
        }
        ASSERT_TRUE(run_until_checks_done(120s)) << report();
        EXPECT_TRUE(checks().failures().empty()) << report();
    }
};

TEST_F(write_costs, on_ext2)
{
    ext2_volume volume;
    volume.kilobytes = 48 * KB;
    volume.add_file("/doc", pattern(64 * KB, 1));
    volume.add_file("/big", pattern(big_file, 2));
    use_disk(drive_slot::hda, volume);
    measure("ext2", "ext2");
}

TEST_F(write_costs, on_fat32)
{
    fs::path image = make_volume({"-F", "32", "-s", "1"}, 48 * KB);
    put_file(image, "doc", pattern(64 * KB, 1));
    put_file(image, "big", pattern(big_file, 2));
    use_disk(drive_slot::hda, image);
    measure("vfat", "fat32");
}

} // namespace
