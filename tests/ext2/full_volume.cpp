// Volumes filled until they refuse, by one writer and by several: what the writes reported is there, and
// the volume's bitmaps, free counts and sizes agree with each other.
#include <support/scenario.h>

#include <regex>

namespace {

struct filling {
    const char* name;
    u32 block_size;
    int writers;
};

const filling fillings[] = {
    {"one_writer_1k", 1024, 1},   {"four_writers_1k", 1024, 4}, {"one_writer_2k", 2048, 1},
    {"four_writers_2k", 2048, 4}, {"one_writer_4k", 4096, 1},   {"four_writers_4k", 4096, 4},
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of as raw bytes.
void PrintTo(const filling& kind, std::ostream* out)
{
    *out << kind.name;
}

// Each group's free count, and the volume's, against the free blocks that its bitmap lists.
void expect_free_counts_agree(const std::string& dump)
{
    // The first capture is the count in a group's heading, the second its list of free blocks. The
    // lazy middle part stops at the nearest list, so a heading is paired with its own group; a
    // full group has an empty list and adds 0.
    static const std::regex group(R"((\d+) free blocks, .*\n(?:.*\n)*?\s+Free blocks: ([-0-9, ]*)\n)");
    u64 listed_total = 0;
    int groups = 0;
    for (std::sregex_iterator at(dump.begin(), dump.end(), group), end; at != end; ++at, groups++) {
        u64 listed = 0;
        std::string ranges = (*at)[2];
        static const std::regex range(R"((\d+)(?:-(\d+))?)");
        for (std::sregex_iterator each(ranges.begin(), ranges.end(), range); each != end; ++each) {
            u64 first = std::stoull((*each)[1]);
            // Ranges include both ends: "5-9" counts 5 blocks, and a lone "12" is its own last
            // block and counts 1.
            u64 last = (*each)[2].matched ? std::stoull((*each)[2]) : first;
            listed += last - first + 1;
        }
        EXPECT_EQ(std::stoull((*at)[1]), listed) << "group " << groups;
        listed_total += listed;
    }
    EXPECT_GT(groups, 0) << dump;
    std::smatch total;
    // The search takes the first match, which is the volume's own figure because dumpe2fs prints
    // the super block before the groups.
    ASSERT_TRUE(std::regex_search(dump, total, std::regex(R"(Free blocks:\s+(\d+)\n)"))) << dump;
    EXPECT_EQ(std::stoull(total[1]), listed_total);
}

class full_volume : public scenario, public ::testing::WithParamInterface<filling> {};

TEST_P(full_volume, holds_what_its_writers_were_told_and_counts_right)
{
    const filling& kind = GetParam();
    ext2_volume root = bare_root();
    root.kilobytes = 4 * KB;
    root.add_program("/sbin/init", guest_program("ext2", "fill"));
    use_disk(drive_slot::hdc, root);
    ext2_volume data;
    data.kilobytes = 1536;
    data.block_size = kind.block_size;
    use_disk(drive_slot::hda, data);
    boot(kernel_image(), std::to_string(kind.writers));
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_GT(checks().passed(), 0u);

    fs::path disk = disk_file(drive_slot::hda);
    // With -f even a volume marked clean is examined, and with -n nothing is repaired, so dumpe2fs
    // afterwards reads the volume as the guest left it.
    tool_result judged = run_tool({"e2fsck", "-fn", disk});
    EXPECT_EQ(judged.status, 0) << judged.output;
    expect_free_counts_agree(run_tool({"dumpe2fs", disk}).output);
}

// The names become part of the test names, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(volumes, full_volume, ::testing::ValuesIn(fillings),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
