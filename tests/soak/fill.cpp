// Volumes filled until they refuse, each of a geometry and with a number of writers that the seed picks:
// after the unmount the checker finds nothing, the free counts on disk and in statfs are the checker's,
// and every file holds exactly the bytes that its writes reported.
#include "soak.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace {

// Fills volumes inside a guest and judges them on the host. For each volume the campaign draws a
// geometry and one to eight writers and hands them to a fresh one_fill, which boots the guest and,
// once its checks are done, runs the checker on the disk file and copies the files out. The
// guest's notes are the other side of the comparison: "free" with a count, and "wrote" with
// writer, length and path. In a FAT geometry the width must stay the second format argument, since
// judging reads it there.
struct geometry {
    std::string name;
    const char* type;
    std::vector<std::string> format; // mkfs.fat's arguments; none for ext2
    u32 block_size;                  // of ext2
    u32 kilobytes;
};

std::vector<geometry> geometries()
{
    std::vector<geometry> all;
    for (u32 block : {1024u, 2048u, 4096u})
        all.push_back({format("ext2 with %u-byte blocks", block), "ext2", {}, block, 2048});
    for (int bits : {12, 16, 32}) {
        for (int sectors : {1, 2, 4, 8}) {
            // Each near the least that mkfs.fat makes of its width, with clusters enough for the width
            // by count too, as the tools that read it back decide. FAT32 of larger clusters would take
            // hundreds of megabytes to fill.
            if (bits == 32 && sectors > 2)
                continue;
            // With 512-byte sectors, 1440 KB is 2880 sectors, below the 4085 clusters where FAT16
            // begins. The other two grow with the cluster to keep their count above the limit:
            // 2200 KB gives 4400 sectors for each sector in a cluster, and 33800 KB gives 67600,
            // above the 65525 that FAT32 needs.
            u32 kilobytes = bits == 12 ? 1440 : bits == 16 ? 2200u * sectors : 33800u * sectors;
            all.push_back({format("FAT%d with %d sectors a cluster", bits, sectors),
                           "vfat",
                           {"-F", std::to_string(bits), "-s", std::to_string(sectors)},
                           0,
                           kilobytes});
        }
    }
    return all;
}

// The guest's writers must use the same formula, in 32 bits too, since the product wraps for large
// offsets. The shifted term moves the pattern on at each 512 bytes: writer 1 has 29 at offset 0
// and 85 at offset 512.
char byte_of(u32 writer, u32 at)
{
    return static_cast<char>((at * 131 + writer * 29 + (at >> 9)) % 251);
}

std::string read_whole(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Goes from the highest byte down, so the bytes 34 12 (hex) with width 2 give 0x1234. The width
// may be at most 4 and the whole field must lie within bytes.
u32 le_at(const std::string& bytes, size_t at, int width)
{
    u32 value = 0;
    for (int i = width - 1; i >= 0; i--)
        value = value << 8 | u8(bytes[at + i]);
    return value;
}

// One volume, filled by its writers.
class one_fill : public campaign {
public:
    // googletest leaves this pure virtual; defining it lets fills create a one_fill as an ordinary
    // object.
    void TestBody() override {}

    void run(const fs::path& kernel, const geometry& kind, int writers, u64 salt)
    {
        // The salt is the volume's index, so volumes of one campaign get different seeds: seed 100
        // gives 102 to the third.
        unsigned long long run_seed = seed() + salt;
        SCOPED_TRACE(format("%s, %d writers, seed %llu", kind.name.c_str(), writers, run_seed));
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("soak", "fill"));
        root.add_file("/etc/soak", format("%llu 0 %d\n", run_seed, writers));
        root.add_file("/etc/volume", std::string(kind.type) + "\n");
        use_disk(drive_slot::hdc, root);
        use_disk(drive_slot::hda, blank_volume(kind.format, kind.kilobytes, kind.block_size));
        boot(kernel);
        // A failed assertion leaves only this function, with bytes_checked still 0; the loop in
        // fills sees it through HasFatalFailure.
        ASSERT_TRUE(run_until_checks_done(1200s)) << report();
        ASSERT_EQ(checks().done(), 0) << report();
        judge(kind);
    }

private:
    // The free blocks or clusters that the checker counted.
    void judge(const geometry& kind)
    {
        fs::path disk = disk_file(drive_slot::hda);
        fs::path found = folder() / "found";
        fs::create_directory(found);
        bool ext2 = std::string(kind.type) == "ext2";
        // The n flags keep both checkers from repairing anything, so the counts and files read
        // below are as the guest left them. The f makes e2fsck look even at a volume marked clean.
        tool_result judged = run_tool({ext2 ? "e2fsck" : "fsck.fat", ext2 ? "-fn" : "-n", disk});
        EXPECT_EQ(judged.status, 0) << judged.output;
        std::smatch counts;
        std::string bytes = read_whole(disk);
        if (ext2) {
            static const std::regex summary(R"((\d+)/(\d+) files .*, (\d+)/(\d+) blocks)");
            ASSERT_TRUE(std::regex_search(judged.output, counts, summary)) << judged.output;
            // The summary gives used/total: 11/64 files means 53 free inodes.
            u32 free_files = std::stoul(counts[2]) - std::stoul(counts[1]);
            u32 free_blocks = std::stoul(counts[4]) - std::stoul(counts[3]);
            EXPECT_EQ(noted_free(), free_blocks) << judged.output;
            // The ext2 super block starts at byte 1024 whatever the block size.
            EXPECT_EQ(le_at(bytes, 1024 + 12, 4), free_blocks) << "the super block's free blocks";
            EXPECT_EQ(le_at(bytes, 1024 + 16, 4), free_files) << "the super block's free inodes";
            run_tool({"debugfs", "-R", "rdump / " + found.string(), disk});
        } else {
            static const std::regex summary(R"(files, (\d+)/(\d+) clusters)");
            ASSERT_TRUE(std::regex_search(judged.output, counts, summary)) << judged.output;
            u32 free_clusters = std::stoul(counts[2]) - std::stoul(counts[1]);
            EXPECT_EQ(noted_free(), free_clusters) << judged.output;
            if (kind.format[1] == "32") {
                // The boot sector holds FSInfo's sector number at 0x30 and the sector size at
                // 0x0b: sector 1 of 512 bytes puts the count at byte 1000.
                u32 fsinfo = le_at(bytes, 0x30, 2) * le_at(bytes, 0x0b, 2);
                EXPECT_EQ(le_at(bytes, fsinfo + 0x1e8, 4), free_clusters) << "the free count in FSInfo";
            }
            run_tool({"mcopy", "-s", "-n", "-i", disk, "::/*", found.string() + "/"});
        }
        judge_files(found);
    }

    u32 noted_free()
    {
        for (const std::string& note : checks().notes())
            if (note.starts_with("free "))
                return std::stoul(note.substr(5));
        ADD_FAILURE() << "the guest noted no free count\n" << report();
        return 0;
    }

    void judge_files(const fs::path& found)
    {
        u64 checked = 0;
        for (const std::string& note : checks().notes()) {
            std::istringstream words(note);
            std::string what, path;
            u32 writer = 0, length = 0;
            words >> what >> writer >> length;
            if (what != "wrote")
                continue;
            // The path is the rest of the line, so spaces in it survive. It is appended straight
            // to the folder's name and must begin with a slash.
            std::getline(words >> std::ws, path);
            std::string bytes = read_whole(found.string() + path);
            // A file that can't be opened reads as empty, so size alone would let a missing file
            // pass where the writes reported 0 bytes.
            if (!fs::is_regular_file(found.string() + path) || bytes.size() != length) {
                ADD_FAILURE() << path << ": " << bytes.size() << " bytes where the writes reported "
                              << length;
                continue;
            }
            for (u32 at = 0; at < length; at++) {
                if (bytes[at] != byte_of(writer, at)) {
                    ADD_FAILURE() << path << ": byte " << at << " is not what was written";
                    break;
                }
            }
            checked += length;
        }
        bytes_checked = checked;
    }

public:
    u64 bytes_checked = 0;
};

class fills : public campaign {
protected:
    void SetUp() override { quiet_fat_tools(); }

    void run(const fs::path& kernel, long volumes)
    {
        std::vector<geometry> all = geometries();
        u64 checked = 0;
        for (long each = 0; each < volumes && !HasFatalFailure() && !time_is_up(); each++) {
            // The geometry is drawn before the writers; swapping the two draws would change which
            // volumes a given seed produces.
            const geometry& kind = all[std::uniform_int_distribution<size_t>(0, all.size() - 1)(random())];
            int writers = std::uniform_int_distribution<int>(1, 8)(random());
            one_fill fill;
            fill.run(kernel, kind, writers, static_cast<u64>(each));
            checked += fill.bytes_checked;
            tell("volumes filled", 1);
        }
        tell("reported bytes checked", static_cast<long long>(checked));
    }
};

TEST_F(fills, volumes_filled_until_they_refuse)
{
    run(campaign_kernel(), count_or(2));
}

TEST_F(fills, volumes_filled_until_they_refuse_where_undefined_behaviour_traps)
{
    run(checking_kernel(), count_or(1));
}

} // namespace
