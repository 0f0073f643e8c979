// One workload on volumes of each FAT width, at the edges between the widths, and on volumes mounted with
// device blocks of 1024 and 2048 bytes: the kernel must leave each one clean for fsck.fat, with the bytes
// that mcopy reads back where the guest wrote them. A read-only mount of each writes nothing at all.
#include "fat_tools.h"

#include <algorithm>
#include <regex>

namespace {

struct volume_kind {
    const char* name;
    std::vector<std::string> format; // mkfs.fat arguments before the image
    u32 kilobytes;
    const char* options;
    // Sectors cut off the end of what mkfs.fat made, for a cluster count that it does not make itself.
    u32 trimmed_sectors = 0;
};

const volume_kind volume_kinds[] = {
    {"fat12", {"-F", "12"}, 1440, ""},
    {"fat16", {"-F", "16", "-s", "1"}, 4096, ""},
    {"fat32", {"-F", "32", "-s", "1"}, 34816, ""},
    {"fat16_blocks_of_1k", {"-F", "16", "-s", "2"}, 8192, "blocksize=1024"},
    {"fat16_blocks_of_2k", {"-F", "16", "-s", "4"}, 16384, "blocksize=2048"},
    // The widths' edges as the tools draw them: below 4085 clusters FAT12, below 65525 FAT16. mkfs.fat
    // makes no FAT16 of fewer than 4087 clusters, so the last two of one are cut off.
    {"fat12_4084_clusters", {"-a", "-g", "1/1", "-F", "12", "-s", "1", "-R", "2"}, 2071, ""},
    {"fat16_4085_clusters", {"-a", "-g", "1/1", "-F", "16", "-s", "1", "-R", "1"}, 2076, "", 2},
    {"fat16_65524_clusters", {"-a", "-g", "1/1", "-F", "16", "-s", "1", "-R", "2"}, 33035, ""},
    {"fat32_65525_clusters", {"-a", "-g", "1/1", "-F", "32", "-s", "1", "-R", "33"}, 33291, ""},
};

class workload : public fat_scenario, public ::testing::WithParamInterface<volume_kind> {
protected:
    // The volume of the kind, with the files that the tools put there.
    fs::path tools_volume(const volume_kind& kind)
    {
        fs::path image = make_volume(kind.format, kind.kilobytes);
        if (kind.trimmed_sectors) {
            std::string bytes = read_file(image);
            set_le(bytes, 0x13, 2, le_at(bytes, 0x13, 2) - kind.trimmed_sectors);
            bytes.resize(bytes.size() - kind.trimmed_sectors * 512);
            write_file(image, bytes);
        }
        put_file(image, "Long File Name.text", pattern(3000, 7));
        put_file(image, "readme.txt", pattern(100, 9));
        make_directory(image, "sub");
        make_directory(image, "sub/inner");
        put_file(image, "sub/inner/deep.bin", pattern(5000, 11));
        put_file(image, "regrown.bin", pattern(1000, 12));
        put_file(image, "cut short.bin", pattern(1000, 13));
        return image;
    }
};

TEST_P(workload, leaves_a_clean_volume_with_the_bytes_written)
{
    const volume_kind& kind = GetParam();
    fs::path image = tools_volume(kind);
    use_disk(drive_slot::hda, image);
    boot_guest("workload", kind.options);
    ASSERT_TRUE(run_until_checks_done(900s)) << report();
    EXPECT_GT(checks().passed(), 40u);

    fs::path disk = disk_file(drive_slot::hda);
    tool_result judged = run_tool({"fsck.fat", "-n", disk});
    EXPECT_EQ(judged.status, 0) << judged.output;
    EXPECT_TRUE(same_bytes(get_file(disk, "grown.bin"), pattern(700, 1) + std::string(5300, '\0') + "tail"));
    EXPECT_TRUE(same_bytes(get_file(disk, "empty.bin"), ""));
    EXPECT_TRUE(same_bytes(get_file(disk, "empty dir/inside.bin"), pattern(3000, 4)));
    EXPECT_TRUE(same_bytes(get_file(disk, "sub/reused file.bin"), pattern(9000, 2)));
    EXPECT_TRUE(same_bytes(get_file(disk, "last written.bin"), pattern(12345, 5)));
    EXPECT_TRUE(same_bytes(get_file(disk, "Long File Name.text"), pattern(3000, 7)));
    EXPECT_TRUE(same_bytes(get_file(disk, "regrown.bin"), pattern(37, 12) + std::string(463, '\0')));
    EXPECT_TRUE(same_bytes(get_file(disk, "cut short.bin"),
                           pattern(37, 13) + std::string(63, '\0') + "0123456789" + std::string(390, '\0')));
    std::string listing = list_directory(disk, "");
    EXPECT_EQ(listing.find("readme"), std::string::npos) << listing;
    EXPECT_NE(listing.find("target"), std::string::npos) << listing;
}

TEST_P(workload, mounted_read_only_writes_nothing)
{
    const volume_kind& kind = GetParam();
    fs::path image = tools_volume(kind);
    std::string bytes = read_file(image);
    bool fat32 = le_at(bytes, 0x16, 2) == 0;
    if (fat32) {
        // A free count left unknown, which the first df counts.
        u32 fsinfo = le_at(bytes, 0x30, 2) * le_at(bytes, 0x0b, 2);
        set_le(bytes, fsinfo + 0x1e8, 4, 0xffffffff);
        write_file(image, bytes);
    }
    tool_result judged = run_tool({"fsck.fat", "-n", image});
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(judged.output, counts, std::regex(R"((\d+) files, (\d+)/(\d+) clusters)")))
        << judged.output;
    use_disk(drive_slot::hda, image);
    boot_guest("readonly", kind.options);
    u32 written = 0;
    drive(drive_slot::hda).on_sector_written = [&](u32) { written++; };
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(same_bytes(read_file(disk_file(drive_slot::hda)), bytes));
    // The counts that the guest saw, as fsck.fat has them.
    std::string clusters = counts[3], free = std::to_string(std::stoul(counts[3]) - std::stoul(counts[2]));
    const std::vector<std::string>& notes = checks().notes();
    for (const std::string& seen : {"clusters " + clusters, "free " + free, "files " + counts[1].str()}) {
        // A note of a number past 9 goes on with the number in hexadecimal.
        auto noted = [&](const std::string& note) { return note == seen || note.starts_with(seen + " ("); };
        EXPECT_NE(std::find_if(notes.begin(), notes.end(), noted), notes.end()) << seen << report();
    }
}

class forced_width : public fat_scenario {};

TEST_F(forced_width, reads_twelve_bit_entries_on_a_volume_that_its_clusters_make_fat16)
{
    fs::path image = make_volume({"-a", "-g", "1/1", "-F", "12", "-s", "1", "-R", "2"}, 2071);
    put_file(image, "kept.bin", pattern(5000, 3));
    // One sector more gives 4085 clusters, FAT16 by their count, which a FAT of 12-bit entries still holds.
    std::string bytes = read_file(image);
    set_le(bytes, 0x13, 2, le_at(bytes, 0x13, 2) + 1);
    bytes.resize(bytes.size() + 512);
    write_file(image, bytes);
    use_disk(drive_slot::hda, image);
    boot_guest("readonly", "fat=12");
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    const std::vector<std::string>& notes = checks().notes();
    for (const std::string& seen : {"clusters 4085 (0xff5)", "files 1"})
        EXPECT_NE(std::find(notes.begin(), notes.end(), seen), notes.end()) << seen << report();
    EXPECT_TRUE(same_bytes(read_file(disk_file(drive_slot::hda)), bytes));
}

INSTANTIATE_TEST_SUITE_P(widths, workload, ::testing::ValuesIn(volume_kinds),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
