// Partition tables on the card: those that sfdisk makes give the same partitions in the kernel, and damaged
// ones end the boot's search without a hang, a phantom partition or I/O outside the disk.
#include <support/scenario.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>

namespace {

constexpr u32 card_megabytes = 32;

struct found_partition {
    u32 start;
    u32 sectors;
    bool readable;
};

class partition_tables : public scenario {
protected:
    partition_tables() : image_(temporary_image()) {}
    ~partition_tables() override { fs::remove(image_); }

    static fs::path temporary_image()
    {
        char name[] = "/tmp/kavro-table-XXXXXX";
        int descriptor = mkstemp(name);
        close(descriptor);
        fs::resize_file(name, u64{card_megabytes} << 20);
        return name;
    }

    void run_sfdisk(const std::string& script)
    {
        std::string command = "sfdisk --quiet --no-reread " + image_.string() + " >/dev/null 2>&1";
        FILE* pipe = popen(command.c_str(), "w");
        ASSERT_TRUE(pipe);
        fputs(script.c_str(), pipe);
        ASSERT_EQ(pclose(pipe), 0);
    }

    // The table's entries as sfdisk reads them back: by number, start and size in sectors.
    std::map<unsigned, std::pair<u32, u32>> sfdisk_dump()
    {
        std::map<unsigned, std::pair<u32, u32>> entries;
        std::string command = "sfdisk --dump " + image_.string();
        FILE* pipe = popen(command.c_str(), "r");
        char line[256];
        std::regex entry(R"((\d+) : start=\s*(\d+), size=\s*(\d+))");
        while (pipe && fgets(line, sizeof line, pipe)) {
            std::cmatch match;
            if (std::regex_search(line, match, entry))
                entries[std::stoul(match[1])] = {std::stoul(match[2]), std::stoul(match[3])};
        }
        if (pipe)
            pclose(pipe);
        return entries;
    }

    // Writes one 16-byte entry of the table in `sector`, and the table's mark.
    void put_entry(u32 sector, unsigned slot, u8 type, u32 start, u32 count)
    {
        std::fstream file(image_, std::ios::in | std::ios::out | std::ios::binary);
        u8 entry[16] = {};
        entry[4] = type;
        std::memcpy(entry + 8, &start, 4);
        std::memcpy(entry + 12, &count, 4);
        file.seekp(u64{sector} * 512 + 0x1be + 16 * slot);
        file.write(reinterpret_cast<const char*>(entry), sizeof entry);
        file.seekp(u64{sector} * 512 + 0x1fe);
        file.write("\x55\xaa", 2);
    }

    // Boots the image and gathers what the driver shows.
    std::map<unsigned, found_partition> boot_and_read()
    {
        use_disk(drive_slot::hdc, image_);
        boot(driver_image("block", "tables"));
        EXPECT_TRUE(run_until_checks_done(60s)) << report();
        std::map<unsigned, found_partition> found;
        std::regex line(R"(partition (\d+): start (\d+) sectors (\d+) read (ok|failed))");
        const std::string& text = log();
        for (std::sregex_iterator at(text.begin(), text.end(), line), end; at != end; ++at)
            found[std::stoul((*at)[1])] = {u32(std::stoul((*at)[2])), u32(std::stoul((*at)[3])),
                                           (*at)[4] == "ok"};
        return found;
    }

    fs::path image_;
};

TEST_F(partition_tables, sfdisk_primary_and_logical)
{
    run_sfdisk("label: dos\n"
               "start=2048, size=4096, type=83\n"
               "start=6144, size=8192, type=b\n"
               "start=14336, size=40960, type=5\n"
               "start=16384, size=10000, type=83\n"
               "start=28672, size=8000, type=82\n"
               "start=40960, size=6000, type=83\n");
    std::map<unsigned, std::pair<u32, u32>> wanted = sfdisk_dump();
    ASSERT_EQ(wanted.size(), 6u);
    std::map<unsigned, found_partition> found = boot_and_read();
    ASSERT_EQ(found.size(), wanted.size());
    for (auto [number, range] : wanted) {
        ASSERT_TRUE(found.contains(number)) << number;
        EXPECT_EQ(found[number].start, range.first) << number;
        // The extended partition keeps only the room of its table.
        EXPECT_EQ(found[number].sectors, number == 3 ? 2 : range.second) << number;
        EXPECT_TRUE(found[number].readable) << number;
    }
    EXPECT_NE(log().find(" hdc: hdc1 hdc2 hdc3 < hdc5 hdc6 hdc7 >"), std::string::npos) << log();
    EXPECT_NE(log().find("partitions:   22     5       5000 hdc5"), std::string::npos) << log();
    EXPECT_NE(log().find("partitions:   22     0      32768 hdc"), std::string::npos) << log();
}

// Every table of the chain holds a partition and a link back to itself: the minors run out.
TEST_F(partition_tables, looping_chain_ends_with_the_minors)
{
    put_entry(0, 0, 0x05, 2048, 20000);
    put_entry(2048, 0, 0x83, 63, 100);
    put_entry(2048, 1, 0x05, 0, 20000);
    std::map<unsigned, found_partition> found = boot_and_read();
    EXPECT_EQ(found.size(), 1u + 59u);
    EXPECT_TRUE(found.contains(63));
    EXPECT_EQ(found[63].start, 2048u + 63);
}

// The real boot goes on past such a table to the root, which this card does not hold.
TEST_F(partition_tables, looping_chain_does_not_hold_up_the_boot)
{
    put_entry(0, 0, 0x05, 2048, 20000);
    put_entry(2048, 0, 0x83, 63, 100);
    put_entry(2048, 1, 0x05, 0, 20000);
    use_disk(drive_slot::hdc, image_);
    boot();
    EXPECT_EQ(run_to_end(60s), ending::panic) << report();
    EXPECT_NE(log().find(" hdc62 hdc63 >\n"), std::string::npos) << log();
}

// A link to itself and nothing else: the walk gives up after its limit of empty links.
TEST_F(partition_tables, looping_chain_without_partitions_ends)
{
    put_entry(0, 0, 0x05, 2048, 20000);
    put_entry(2048, 0, 0x05, 0, 100);
    std::map<unsigned, found_partition> found = boot_and_read();
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(found[1].sectors, 2u);
}

// The link leads to a sector that holds no table: the chain ends, and the link leaves no partition.
TEST_F(partition_tables, dangling_link_leaves_no_phantom)
{
    put_entry(0, 0, 0x05, 2048, 20000);
    put_entry(2048, 0, 0x83, 63, 100);
    put_entry(2048, 1, 0x05, 4096, 1000);
    std::map<unsigned, found_partition> found = boot_and_read();
    EXPECT_TRUE(found.contains(5));
    EXPECT_FALSE(found.contains(6));
    EXPECT_EQ(found.size(), 2u);
}

// A partition that starts beyond what the drive can address is refused at every request.
TEST_F(partition_tables, huge_start_fails_only_its_own_io)
{
    put_entry(0, 0, 0x83, 0xf0000000, 1000);
    put_entry(0, 1, 0x83, 2048, 1000);
    std::map<unsigned, found_partition> found = boot_and_read();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_FALSE(found[1].readable);
    EXPECT_TRUE(found[2].readable);
    EXPECT_NE(log().find("hdc1: bad access: block=0, count=2"), std::string::npos) << log();
}

} // namespace
