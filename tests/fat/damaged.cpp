// Damaged volumes: the kernel reports the damage as errors, makes the volume read-only and leaves the
// files that are sound as they were.
#include "fat_tools.h"

namespace {

class damaged : public fat_scenario {
protected:
    static void set_fat_entry(std::string& bytes, const geometry& g, u16 cluster, u16 value)
    {
        for (u32 copy = 0; copy < g.fats; copy++)
            set_le16(bytes, g.fat_start + copy * g.fat_length + 2 * cluster, value);
    }
};

TEST_F(damaged, volumes_give_errors_and_keep_the_sound_files)
{
    fs::path image = make_volume({"-F", "16", "-s", "1"}, 4096);
    put_file(image, "intact.txt", "intact");
    make_directory(image, "looped");
    put_file(image, "looped/inside", "inside");
    put_file(image, "cluster1.bin", "a file at cluster one");
    put_file(image, "late.txt", "late");
    put_file(image, "Bad Checksum Name.txt", "checksum");
    make_directory(image, "holes");
    make_directory(image, "cut");
    for (int i = 1; i <= 20; i++) {
        put_file(image, "holes/f" + std::to_string(i), "f" + std::to_string(i));
        put_file(image, "cut/f" + std::to_string(i), "f" + std::to_string(i));
    }

    std::string bytes = read_file(image);
    geometry g = geometry_of(bytes);
    size_t looped = root_entry(bytes, g, "LOOPED     ");
    set_fat_entry(bytes, g, le16_at(bytes, looped + 26), le16_at(bytes, looped + 26));
    set_le16(bytes, root_entry(bytes, g, "CLUSTER1BIN") + 26, 1);
    // A directory of several clusters whose chain ends in a free entry after the first.
    set_fat_entry(bytes, g, le16_at(bytes, root_entry(bytes, g, "CUT        ") + 26), 0);
    size_t alias = root_entry(bytes, g, "BADCHE~1TXT");
    bytes[alias - 32 + 13] = static_cast<char>(bytes[alias - 32 + 13] ^ 0x55);
    // The last time that the fields can hold, with a month that no calendar has.
    size_t late = root_entry(bytes, g, "LATE    TXT");
    set_le16(bytes, late + 22, 0xffff);
    set_le16(bytes, late + 24, 0xffff);
    write_file(image, bytes);
    std::string before = get_file(image, "intact.txt");

    use_disk(drive_slot::hda, image);
    boot_guest("damaged", "");
    // A sector of the first FAT far from the clusters in use, which only the free count reaches.
    drive(drive_slot::hda)
        .faults.push_back({.what = drive_fault::kind::bad_read,
                           .sector = g.fat_start / 512 + 12,
                           .times = drive_fault::always});
    // The first sector of a directory of several, which holds "." and the first names.
    u32 data_start = (g.root + g.root_entries * 32) / 512;
    u32 holes = le16_at(bytes, root_entry(bytes, g, "HOLES      ") + 26);
    drive(drive_slot::hda)
        .faults.push_back({.what = drive_fault::kind::bad_read,
                           .sector = data_start + holes - 2,
                           .times = drive_fault::always});
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_GT(checks().passed(), 10u);
    EXPECT_TRUE(log().contains("Filesystem panic")) << log();
    EXPECT_TRUE(log().contains("File system has been set read-only")) << log();
    EXPECT_TRUE(log().contains("Directory sread (sector 0x")) << log();
    EXPECT_TRUE(log().contains("bad FAT")) << log();

    fs::path disk = disk_file(drive_slot::hda);
    std::string after = read_file(disk);
    // Nothing was written: the FAT and the root are as the tools and the damage left them.
    EXPECT_TRUE(same_bytes(after, bytes));
    EXPECT_EQ(get_file(disk, "intact.txt"), before);
}

} // namespace
