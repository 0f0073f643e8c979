// What fsync confirmed survives a power cut, and a full volume stays consistent: the guest replaces,
// renames and moves files and directories, makes directories and syncs their parents, or fills the
// volume with several writers; the scenario cuts the power and lets fsck.fat judge and repair the disk.
#include "fat_tools.h"

#include <regex>

namespace {

class durable : public fat_scenario {
protected:
    void boot_mode(const fs::path& image, const std::string& mode)
    {
        use_disk(drive_slot::hda, image);
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("fat", "durable"));
        root.add_file("/mode", mode);
        use_disk(drive_slot::hdc, root);
        boot(kernel_image());
    }

    // The power goes as soon as the guest has seen its last fsync return.
    void cut_when_done()
    {
        ASSERT_TRUE(run_until_checks_done(300s)) << report();
        handheld().cut_power();
    }

    // fsck.fat repairs what it must; a second look then finds nothing.
    void repair()
    {
        fs::path disk = disk_file(drive_slot::hda);
        repaired_ = run_tool({"fsck.fat", "-a", disk});
        EXPECT_LT(repaired_.status, 2) << repaired_.output;
        tool_result again = run_tool({"fsck.fat", "-n", disk});
        EXPECT_EQ(again.status, 0) << again.output;
    }

    // The attribute letters that mattrib shows before the name.
    static std::string attributes_of(const fs::path& image, const std::string& name)
    {
        std::string shown = tool_output({"mattrib", "-i", image, "::/" + name});
        return shown.substr(0, shown.find("::"));
    }

    tool_result repaired_;
};

struct width {
    const char* name;
    std::vector<std::string> format;
    u32 kilobytes;
};

const width widths[] = {
    {"fat16", {"-F", "16", "-s", "1"}, 4096},
    {"fat32", {"-F", "32", "-s", "1"}, 34816},
};

class after_fsync : public durable, public ::testing::WithParamInterface<width> {};

TEST_P(after_fsync, a_cut_keeps_replaced_renamed_and_moved_files)
{
    fs::path image = make_volume(GetParam().format, GetParam().kilobytes);
    put_file(image, "data", pattern(3000, 1));
    put_file(image, "old.bin", pattern(5000, 4));
    make_directory(image, "sub");
    make_directory(image, "sub/moved dir");
    put_file(image, "sub/moved dir/inner.bin", pattern(9000, 5));
    // Attributes and a time of its own, which the moved file must keep.
    tool_output({"mattrib", "-i", image, "+r", "+h", "::/old.bin"});
    std::string attributes = attributes_of(image, "old.bin");
    std::string dated = list_directory(image, "old.bin");
    boot_mode(image, "replace");
    cut_when_done();
    repair();

    fs::path disk = disk_file(drive_slot::hda);
    EXPECT_TRUE(same_bytes(get_file(disk, "data"), pattern(7000, 2))) << repaired_.output;
    EXPECT_TRUE(same_bytes(get_file(disk, "sub/Moved File.bin"), pattern(5000, 4))) << repaired_.output;
    EXPECT_TRUE(same_bytes(get_file(disk, "moved here/inner.bin"), pattern(9000, 5))) << repaired_.output;
    std::string listing = list_directory(disk, "");
    EXPECT_EQ(listing.find("data.new"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("OLD"), std::string::npos) << listing;
    EXPECT_EQ(list_directory(disk, "sub").find("moved dir"), std::string::npos);
    EXPECT_EQ(attributes_of(disk, "sub/Moved File.bin"), attributes);
    // The date and time columns of the listing, after the name and the size.
    std::regex stamp(R"(\d{4}-\d\d-\d\d +\d+:\d\d)");
    std::smatch before, after;
    std::string moved = list_directory(disk, "sub/Moved File.bin");
    ASSERT_TRUE(std::regex_search(dated, before, stamp)) << dated;
    ASSERT_TRUE(std::regex_search(moved, after, stamp)) << moved;
    EXPECT_EQ(after.str(), before.str());
}

INSTANTIATE_TEST_SUITE_P(widths, after_fsync, ::testing::ValuesIn(widths),
                         [](const auto& info) { return std::string(info.param.name); });

struct full_volume {
    int fat_bits;
    int cluster_sectors;
    int writers;
};

std::vector<full_volume> full_volumes()
{
    std::vector<full_volume> all;
    for (int bits : {12, 16, 32})
        for (int sectors : {1, 2, 4, 8})
            for (int writers : {1, 4})
                all.push_back({bits, sectors, writers});
    return all;
}

class filled : public durable, public ::testing::WithParamInterface<full_volume> {
protected:
    static u32 le_at(const std::string& bytes, size_t at, int width)
    {
        u32 value = 0;
        for (int i = width - 1; i >= 0; i--)
            value = value << 8 | static_cast<u8>(bytes[at + static_cast<size_t>(i)]);
        return value;
    }
};

TEST_P(filled, to_the_last_cluster_the_volume_stays_consistent)
{
    const full_volume& kind = GetParam();
    // The smallest volumes that mkfs.fat makes of each width, for FAT32 below its usual minimum.
    u32 kilobytes = kind.fat_bits == 12 ? 1440 : kind.fat_bits == 16 ? 4096u * kind.cluster_sectors : 8192;
    fs::path image = make_volume(
        {"-F", std::to_string(kind.fat_bits), "-s", std::to_string(kind.cluster_sectors)}, kilobytes);
    boot_mode(image, "fill " + std::to_string(kind.writers));
    ASSERT_TRUE(run_until_checks_done(600s)) << report();

    fs::path disk = disk_file(drive_slot::hda);
    tool_result judged = run_tool({"fsck.fat", "-n", disk});
    EXPECT_EQ(judged.status, 0) << judged.output;
    if (kind.fat_bits == 32) {
        std::smatch counts;
        ASSERT_TRUE(std::regex_search(judged.output, counts, std::regex(R"(files, (\d+)/(\d+) clusters)")))
            << judged.output;
        std::string bytes = read_file(disk);
        u32 fsinfo = le_at(bytes, 0x30, 2) * le_at(bytes, 0x0b, 2);
        EXPECT_EQ(le_at(bytes, fsinfo + 0x1e8, 4), std::stoul(counts[2]) - std::stoul(counts[1]));
    }
}

INSTANTIATE_TEST_SUITE_P(geometries, filled, ::testing::ValuesIn(full_volumes()), [](const auto& info) {
    return format("fat%d_%d_sectors_%d_writers", info.param.fat_bits, info.param.cluster_sectors,
                  info.param.writers);
});

} // namespace
