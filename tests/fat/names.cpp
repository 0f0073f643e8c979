// Names both ways between the kernel and the tools: what the guest makes, mdir lists and mcopy reads;
// what mcopy makes, the guest finds under its long name and its alias.
#include "fat_tools.h"

namespace {

class names : public fat_scenario {};

TEST_F(names, pass_both_ways_between_the_kernel_and_the_tools)
{
    fs::path image = make_volume({"-F", "16", "-s", "1"}, 4096);
    put_file(image, "host made \xc3\xa9t\xc3\xa9.txt", "from the host");
    put_file(image, "readme.txt", "readme");
    make_directory(image, "sub");
    put_file(image, "sub/Inner Long Name.txt", "inner");
    std::string accents;
    for (int i = 0; i < 130; i++)
        accents += "\xc3\xa9"; // 260 bytes in UTF-8
    put_file(image, "sub/" + accents, "accents");
    use_disk(drive_slot::hda, image);
    boot_guest("names", "");
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    EXPECT_GT(checks().passed(), 40u);

    fs::path disk = disk_file(drive_slot::hda);
    tool_result judged = run_tool({"fsck.fat", "-n", disk});
    EXPECT_EQ(judged.status, 0) << judged.output;
    std::string listing = list_directory(disk, "");
    std::string longest;
    for (int i = 0; i < 250; i++)
        longest += static_cast<char>('a' + i % 26);
    longest += ".data";
    struct expected_name {
        std::string name;
        std::string alias; // as mdir shows the short entry (in lower case, as its case byte asks)
        std::string contents;
    };
    std::vector<expected_name> table = {
        {"thirteen_char", "thirte~1", "13"},
        {"fourteen_chars", "fourte~1", "14"},
        {longest, "abcdef~1 dat", "255"},
        {"Collision Name 01.txt", "collis~1 txt", "Collision Name 01.txt"},
        {"Collision Name 09.txt", "collis~9 txt", "Collision Name 09.txt"},
        {"Collision Name 10.txt", "", "Collision Name 10.txt"},
        {"Collision Name 12.txt", "", "Collision Name 12.txt"},
        {"caf\xc3\xa9 \xc3\xbcnic\xc3\xb6"
         "de.txt",
         "", "latin"},
        {"\xe2\x82\xac"
         "uro.txt",
         "_uro~1   txt", "euro"},
        {"x\xc3\xa9", "", "escaped"},
        {"comma.txt", "comma    txt", "not reserved"}, // a short entry alone
    };
    for (const expected_name& each : table) {
        if (each.alias.empty() || each.alias.find('~') != std::string::npos)
            EXPECT_NE(listing.find(each.name), std::string::npos) << each.name << "\n" << listing;
        if (!each.alias.empty())
            EXPECT_NE(listing.find(each.alias), std::string::npos) << each.alias << "\n" << listing;
        EXPECT_EQ(get_file(disk, each.name), each.contents) << each.name;
    }
    // The three past the ninth tail get their aliases from the clock: none of them is ~10.
    EXPECT_EQ(listing.find("collis~10"), std::string::npos) << listing;
    for (const char* refused : {"con", "aux", "COM1", "lpt9", "a*b"})
        EXPECT_EQ(listing.find(std::string(" ") + refused + "\n"), std::string::npos) << refused;
}

} // namespace
