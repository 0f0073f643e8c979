// One workload on volumes of each FAT width, and on one mounted with device blocks of 1024 bytes: the
// kernel must leave each one clean for fsck.fat, with the bytes that mcopy reads back where the guest
// wrote them.
#include "fat_tools.h"

namespace {

struct volume_kind {
    const char* name;
    std::vector<std::string> format; // mkfs.fat arguments before the image
    u32 kilobytes;
    const char* options;
};

const volume_kind volume_kinds[] = {
    {"fat12", {"-F", "12"}, 1440, ""},
    {"fat16", {"-F", "16", "-s", "1"}, 4096, ""},
    {"fat32", {"-F", "32", "-s", "1"}, 34816, ""},
    {"fat16_blocks_of_1k", {"-F", "16", "-s", "2"}, 8192, "blocksize=1024"},
    {"fat16_blocks_of_2k", {"-F", "16", "-s", "4"}, 16384, "blocksize=2048"},
};

class workload : public fat_scenario, public ::testing::WithParamInterface<volume_kind> {};

TEST_P(workload, leaves_a_clean_volume_with_the_bytes_written)
{
    const volume_kind& kind = GetParam();
    fs::path image = make_volume(kind.format, kind.kilobytes);
    put_file(image, "Long File Name.text", pattern(3000, 7));
    put_file(image, "readme.txt", pattern(100, 9));
    make_directory(image, "sub");
    make_directory(image, "sub/inner");
    put_file(image, "sub/inner/deep.bin", pattern(5000, 11));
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
    std::string listing = list_directory(disk, "");
    EXPECT_EQ(listing.find("readme"), std::string::npos) << listing;
    EXPECT_NE(listing.find("target"), std::string::npos) << listing;
}

INSTANTIATE_TEST_SUITE_P(widths, workload, ::testing::ValuesIn(volume_kinds),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
