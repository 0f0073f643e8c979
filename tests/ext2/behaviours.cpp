// One volume through the behaviours of guest/behaviours.cpp; afterwards it is clean, and holds the ids
// as each mount option stores them.
#include "memory_disk.h"

#include <regex>

TEST_F(memory_root, behaves_as_its_options_and_attributes_say)
{
    ext2_volume root = bare_root();
    root.kilobytes = 4 * KB;
    root.mke2fs_options = {"-g", "256", "-N", "1024"};
    root.add_program("/sbin/init", guest_program("ext2", "behaviours"));
    boot_with(root);
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_GT(checks().passed(), 50u);

    tool_result judged = check_volume();
    EXPECT_EQ(judged.status, 0) << judged.output;
    // Read-only again, the volume is marked clean.
    EXPECT_TRUE(std::regex_search(debugfs("stats"), std::regex(R"(Filesystem state:\s+clean\n)")))
        << debugfs("stats");
    EXPECT_NE(debugfs("stat /wide").find("User: 70000   Group: 70001"), std::string::npos);
    EXPECT_NE(debugfs("stat /narrow").find("User: 65534   Group: 65534"), std::string::npos);

    std::string blocks = debugfs("stat /contiguous");
    std::smatch runs;
    ASSERT_TRUE(std::regex_search(
        blocks, runs, std::regex(R"(\(0-11\):(\d+)-(\d+), \(IND\):(\d+), \(12-19\):(\d+)-(\d+))")))
        << blocks;
    u32 first = std::stoul(runs[1]);
    EXPECT_EQ(std::stoul(runs[2]), first + 11);
    EXPECT_EQ(std::stoul(runs[3]), first + 12);
    EXPECT_EQ(std::stoul(runs[4]), first + 13);
    EXPECT_EQ(std::stoul(runs[5]), first + 20);
}
