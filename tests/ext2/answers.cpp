// Cases where the sound answer is an error, or a result that the volume's checker accepts.
#include "memory_disk.h"

namespace {

struct answer_case {
    const char* name;
    const char* changes; // debugfs requests
    int expected;        // the operation's result, or the negative error
    const char* flags_of_child = nullptr;
    const char* reported = nullptr; // in the kernel log
    const char* request = nullptr;  // of debugfs afterwards,
    const char* answer = nullptr;   // and what its answer must hold
};

const answer_case answer_cases[] = {
    {"unreadable_directory_block", "sif /d2 block[0] 0xfffff\n", -EIO},
    {"unreadable_pointer_block", "sif /d/big block[IND] 0xfffff\n", -EIO},
    {"rmdir_of_unreadable_directory", "sif /d3 block[0] 0xfffff\n", -EIO},
    {"create_in_directory_without_first_block", "sif /d4 block[0] 0\n", -EIO},
    {"rename_of_directory_with_bad_dot", "zap_block -f /d5 -o 4 -l 2 -p 0xff 0\n", -EIO, nullptr,
     "ext2_rename: bad entry in directory"},
    // Past an entry that cannot be read there may be names in use: such a directory is not removed.
    {"rmdir_of_a_malformed_directory", "zap_block -f /d5 -o 4 -l 2 -p 0xff 0\n", -EIO, nullptr,
     "empty_dir: bad entry in directory"},
    {"new_file_in_indexed_directory", "sif /indexed flags 0x1000\n", 10, "0x0"},
    {"write_below_an_unaligned_size_limit", "", 100},
    // The inode table's bits are clear, and the file's last block lies just before it.
    {"allocation_over_free_metadata_bits", "freeb 5 8\nsif /meta block[0] 4\n", -ENOSPC, nullptr,
     "Allocating block in system zone - block = 5"},
    // Cutting the file must neither empty the inode table as a pointer block nor free what its words name.
    {"truncate_through_a_pointer_to_the_inode_table", "sif /d/big block[IND] 6\n", 0, nullptr,
     "Pointer to a system block", "stat <11>", "Type: directory"},
    {"write_through_a_pointer_to_the_inode_table", "sif /d/f block[0] 6\n", -EIO, nullptr,
     "lies outside the data zone", "stat <11>", "Type: directory"},
    // Odd, but as a checker would want it: the warnings name the damage and the removal goes ahead.
    {"rmdir_with_an_extra_link", "sif /d3 links_count 3\n", 0, nullptr, "empty directory has nlink!=2 (3)"},
    {"unlink_of_a_file_without_links", "sif /d2/x links_count 0\n", 0, nullptr, "Deleting nonexistent file"},
    // The copy of the super block in group 1 stays in use.
    {"unlink_of_a_file_that_names_a_super_block_copy", "sif /d/f block[0] 257\n", 0, nullptr,
     "Freeing blocks in system zones", "testb 257", "marked in use"},
};

void PrintTo(const answer_case& kind, std::ostream* out)
{
    *out << kind.name;
}

class answers : public memory_root, public ::testing::WithParamInterface<answer_case> {};

TEST_P(answers, operation_gives_the_sound_result)
{
    const answer_case& kind = GetParam();
    ext2_volume root = bare_root();
    root.kilobytes = 4 * KB;
    root.mke2fs_options = {"-g", "256"};
    root.add_file("/d/big", std::string(13 * 1024, 'b'));
    root.add_file("/d/f", std::string(13 * 1024, 'f'));
    root.add_file("/d2/x", "x");
    root.add_file("/meta", std::string(1024, 'm'));
    root.add_file("/other/keep", "kept");
    for (const char* directory : {"/d3", "/d4", "/d5", "/indexed"})
        root.add_directory(directory);
    root.add_program("/sbin/init", guest_program("ext2", "answers"));
    boot_with(root, std::string(kind.name) + " " + std::to_string(kind.expected), kind.changes);
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 0u);
    EXPECT_EQ(debugfs("cat /other/keep"), "kept");
    if (kind.reported)
        EXPECT_NE(log().find(kind.reported), std::string::npos) << log();
    if (kind.request)
        EXPECT_NE(debugfs(kind.request).find(kind.answer), std::string::npos) << debugfs(kind.request);
    if (kind.flags_of_child) {
        EXPECT_NE(debugfs("stat /indexed/child").find(std::string("Flags: ") + kind.flags_of_child),
                  std::string::npos);
        tool_result judged = check_volume();
        EXPECT_EQ(judged.status, 0) << judged.output;
    }
}

INSTANTIATE_TEST_SUITE_P(volumes, answers, ::testing::ValuesIn(answer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
