// Files at the largest sizes that each kind of volume can hold, and a write that finds one block free;
// e2fsck finds every volume clean afterwards, and one that came to hold a file past 2 GB says it may.
#include <support/scenario.h>

namespace {

struct sized_volume {
    const char* name;
    u32 block_size;
    std::vector<std::string> options;
    const char* mode; // what guest/sizes.cpp does with it
};

const sized_volume sized_volumes[] = {
    {"blocks_of_1k", 1024, {}, "limits"},
    {"blocks_of_2k", 2048, {}, "limits"},
    {"blocks_of_4k", 4096, {}, "limits"},
    {"without_large_files", 1024, {"-O", "^large_file"}, "feature_off"},
    {"revision_0", 1024, {"-r", "0", "-O", "none"}, "first_revision"},
};

void PrintTo(const sized_volume& kind, std::ostream* out)
{
    *out << kind.name;
}

class sizes : public scenario, public ::testing::WithParamInterface<sized_volume> {};

TEST_P(sizes, stay_within_what_the_volume_can_hold)
{
    const sized_volume& kind = GetParam();
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("ext2", "sizes"));
    use_disk(drive_slot::hdc, root);
    ext2_volume data;
    data.kilobytes = 2 * KB;
    data.block_size = kind.block_size;
    data.mke2fs_options = kind.options;
    std::vector<fs::path> judged = {use_disk(drive_slot::hda, data)};
    bool second = std::string_view(kind.mode) == "feature_off";
    if (second)
        judged.push_back(use_disk(drive_slot::hdb, data));
    boot(kernel_image(), kind.mode);
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_GT(checks().passed(), 10u);

    for (const fs::path& disk : judged) {
        tool_result checked = run_tool({"e2fsck", "-fn", disk});
        EXPECT_EQ(checked.status, 0) << checked.output;
        std::string header = run_tool({"dumpe2fs", "-h", disk}).output;
        if (second)
            EXPECT_NE(header.find("large_file"), std::string::npos) << header;
    }
}

INSTANTIATE_TEST_SUITE_P(volumes, sizes, ::testing::ValuesIn(sized_volumes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
