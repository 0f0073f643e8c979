// What reaches the card, and when: data after a power cut, errors of failing sectors, and read-ahead as the
// drive sees it.
#include <support/scenario.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

using namespace std::chrono_literals;

namespace {

std::string pattern(unsigned seed, size_t size)
{
    std::string text(size, ' ');
    for (size_t i = 0; i < size; i++)
        text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return text;
}

class card : public scenario {
protected:
    ext2_volume root = bare_root();

    void boot_in_mode(const char* mode)
    {
        root.add_file("/etc/mode", mode);
        root.add_program("/sbin/init", guest_program("vfs", "durability"));
        use_disk(drive_slot::hdc, root);
        boot();
    }

    std::string debugfs(const std::string& request)
    {
        return run_tool({"debugfs", "-R", request, disk_file(drive_slot::hdc)}).output;
    }

    // The data blocks of a file of 1 KB blocks, in its order. The listing names the indirect block too,
    // between the twelfth data block and the thirteenth.
    std::vector<u32> blocks_of(const std::string& path)
    {
        std::istringstream listed(debugfs("blocks " + path));
        std::vector<u32> blocks;
        for (u32 block; listed >> block;)
            blocks.push_back(block);
        if (blocks.size() > 12)
            blocks.erase(blocks.begin() + 12);
        return blocks;
    }

    // How often reads of the card brought in each block of the file, by its index in the file.
    std::map<u32, int> blocks_read(const std::vector<u32>& blocks)
    {
        std::map<u32, u32> index_of_sector;
        for (u32 index = 0; index < blocks.size(); index++)
            index_of_sector[blocks[index] * 2] = index;
        std::map<u32, int> reads;
        for (const ata_command& command : drive(drive_slot::hdc).log)
            if (command.reads())
                for (u32 sector = command.sector; sector < command.sector + command.count; sector++)
                    if (auto found = index_of_sector.find(sector); found != index_of_sector.end())
                        reads[found->second]++;
        return reads;
    }

    static std::set<u32> pages_of(const std::map<u32, int>& reads)
    {
        std::set<u32> pages;
        for (auto [block, count] : reads)
            pages.insert(block / 4);
        return pages;
    }
};

TEST_F(card, data_survive_a_power_cut_right_after_fsync)
{
    root.add_file("/synced", "");
    boot_in_mode("fsync");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    handheld().cut_power();
    EXPECT_EQ(debugfs("cat /synced"), pattern(1, 20000));
}

TEST_F(card, plain_writes_reach_the_card_within_36_seconds)
{
    boot_in_mode("plain");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(debugfs("cat /plain") != pattern(2, 20000)) << "written back at once";
    run_for(36s);
    handheld().cut_power();
    EXPECT_EQ(debugfs("cat /plain"), pattern(2, 20000));
}

// A 4 KB appender that writes without a pause for 20 s, on a card of 128 MB.
TEST_F(card, sync_beside_an_appender_ends_within_a_second_and_a_half)
{
    root.kilobytes = 128 * KB;
    boot_in_mode("syncing");
    ASSERT_TRUE(run_until_note("the longest sync took ms", 40s)) << report();
    std::string took = checks().notes().back();
    std::smatch milliseconds;
    ASSERT_TRUE(std::regex_search(took, milliseconds, std::regex(R"(ms (\d+))"))) << took;
    std::printf("the longest of five syncs took %s ms of board time, the appender still writing\n",
                milliseconds[1].str().c_str());
    EXPECT_LT(std::stol(milliseconds[1]), 1500) << took;
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
}

// kupdate writes a record 5 s after it became dirty, on its next round of 5 s, and the record names only
// what is on the card: the size on the card grows while the file does, over the appended bytes.
TEST_F(card, an_appenders_record_reaches_the_card_within_its_age_while_it_writes)
{
    root.kilobytes = 128 * KB;
    boot_in_mode("appender");
    ASSERT_TRUE(run_until_note("appending", 30s)) << report();
    duration started = now();
    auto size_on_the_card = [&](duration at) {
        run_until([&] { return now() - started >= at; }, at + 5s);
        std::string status = debugfs("stat /appended");
        std::smatch size;
        EXPECT_TRUE(std::regex_search(status, size, std::regex(R"(Size: (\d+))"))) << status;
        return size.empty() ? 0ul : std::stoul(size[1]);
    };
    unsigned long first = size_on_the_card(11s), second = size_on_the_card(17s);
    std::printf("the record on the card says %lu bytes after 11 s, %lu after 17 s\n", first, second);
    EXPECT_GT(first, 0u) << "the record did not reach the card within its age";
    EXPECT_GT(second, first) << "the record did not reach the card again while the file grew";
    std::string one_write = pattern(6, 4096), on_the_card = debugfs("cat /appended");
    ASSERT_GE(on_the_card.size(), second);
    for (size_t at = 0; at < second; at += one_write.size())
        ASSERT_EQ(on_the_card.substr(at, one_write.size()), one_write) << "at " << at;
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
}

TEST_F(card, failing_sectors_give_io_errors_to_read_and_fsync)
{
    root.add_file("/victim", pattern(4, 16 * 1024));
    root.add_file("/victim2", pattern(5, 16 * 1024));
    boot_in_mode("bad");
    u32 bad_read = blocks_of("/victim").at(5) * 2;
    u32 bad_write = blocks_of("/victim2").at(3) * 2;
    drive(drive_slot::hdc)
        .faults.push_back(
            {.what = drive_fault::kind::bad_read, .sector = bad_read, .times = drive_fault::always});
    drive(drive_slot::hdc)
        .faults.push_back(
            {.what = drive_fault::kind::bad_write, .sector = bad_write, .times = drive_fault::always});
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 8u);
}

TEST_F(card, read_ahead_grows_for_sequential_reads_and_falls_back_after_jumps)
{
    root.add_file("/sequential", pattern(6, 256 * 1024));
    root.add_file("/scattered", pattern(7, 256 * 1024));
    boot_in_mode("readahead");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();

    // Every block once, in groups that grow to many pages a command.
    std::vector<u32> blocks = blocks_of("/sequential");
    ASSERT_EQ(blocks.size(), 256u);
    std::map<u32, int> sequential = blocks_read(blocks);
    EXPECT_EQ(sequential.size(), 256u);
    for (auto [block, count] : sequential)
        EXPECT_EQ(count, 1) << "block " << block;
    std::set<u32> own_sectors;
    for (u32 block : blocks)
        own_sectors.insert(block * 2);
    u32 largest = 0, first = 0;
    for (const ata_command& command : drive(drive_slot::hdc).log)
        if (command.reads() && own_sectors.contains(command.sector)) {
            largest = std::max(largest, command.count);
            if (!first)
                first = command.count;
        }
    EXPECT_LE(first, 16u);
    EXPECT_GE(largest, 64u);

    // After each jump only the page read and one or two beyond it.
    std::map<u32, int> scattered = blocks_read(blocks_of("/scattered"));
    std::set<u32> pages = pages_of(scattered);
    std::set<u32> allowed;
    for (u32 page : {10, 40, 20, 55, 30}) {
        EXPECT_TRUE(pages.contains(page)) << "page " << page;
        allowed.insert({page, page + 1, page + 2});
    }
    for (u32 page : pages)
        EXPECT_TRUE(allowed.contains(page)) << "page " << page;
    for (auto [block, count] : scattered)
        EXPECT_EQ(count, 1) << "block " << block;
}

} // namespace
