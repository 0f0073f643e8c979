// A block lookup that meets a pointer outside the volume ends the call with EIO, and holds nothing: no
// page, buffer or lock is left behind, so the writer, the flush daemons and the unmount all go on.
#include <support/scenario.h>

#include <sstream>

namespace {

constexpr u32 block_size = 1024;
constexpr u32 kept_blocks = 19; // 12 direct ones, then 7 through the indirect block; the page goes on
constexpr u32 beyond_the_volume = 236824233; // what a damaged pointer block may hold
constexpr u32 damaged_entries = 40;          // far apart, so that they are freed as many runs

class damaged_pointers : public scenario, public ::testing::WithParamInterface<const char*> {
protected:
    // The indirect block of the file, as debugfs lists it after the twelfth data block.
    u32 indirect_block_of(const fs::path& image, const std::string& path)
    {
        std::istringstream listed(run_tool({"debugfs", "-R", "blocks " + path, image}).output);
        std::vector<u32> blocks;
        for (u32 block; listed >> block;)
            blocks.push_back(block);
        return blocks.at(12);
    }
};

TEST_P(damaged_pointers, a_write_there_fails_with_eio_and_holds_nothing)
{
    ext2_volume second;
    second.kilobytes = 4 * KB;
    second.add_file("/damaged", std::string(kept_blocks * block_size, 'd'));
    ext2_volume root = guest_root("ext2", "lookup_failure");
    root.add_directory("/mnt");
    root.add_file("/etc/exec", exec_words({"/exec/guest", GetParam()}));
    use_disk(drive_slot::hdc, root);
    const fs::path& image = use_disk(drive_slot::hda, second);

    // The entry at the append's position, and those after it, name blocks that no volume of this size has.
    // Cutting them off frees more runs than are held back at once.
    u32 indirect = indirect_block_of(image, "/damaged");
    std::string bytes = read_file(image);
    for (u32 entry = kept_blocks - 12; entry < kept_blocks - 12 + damaged_entries; entry++) {
        u32 pointer = beyond_the_volume + 2 * entry;
        std::memcpy(bytes.data() + indirect * block_size + entry * sizeof pointer, &pointer, sizeof pointer);
    }
    write_file(image, bytes);

    boot();
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 6u);
    EXPECT_TRUE(log().contains("lies outside the data zone")) << log();
    EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
}

INSTANTIATE_TEST_SUITE_P(policies, damaged_pointers,
                         ::testing::Values("errors=continue", "errors=remount-ro"), [](const auto& info) {
                             std::string name = std::string(info.param).substr(7);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
