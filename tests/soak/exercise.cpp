// One file driven through random reads, writes, truncations, shared mappings, msync, fsync and reopening
// on a machine of 4 MB, where its pages are evicted and read again all the time, on ext2 of 1 and 4 KB
// blocks and on FAT12, FAT16 and FAT32. The guest compares every byte of the file with a copy in memory
// after each step; afterwards the checker finds the volume clean, and the file read off the disk holds
// what the copy held at the end.
#include "soak.h"

#include <fstream>
#include <sstream>

namespace {

struct exercised_volume {
    const char* name;
    const char* type;
    std::vector<std::string> format; // mkfs.fat's arguments; none for ext2
    u32 block_size;                  // of ext2
    u32 kilobytes;
};

const exercised_volume exercised_volumes[] = {
    {"ext2 of 1 KB blocks", "ext2", {}, 1024, 2048},      {"ext2 of 4 KB blocks", "ext2", {}, 4096, 2048},
    {"FAT12", "vfat", {"-F", "12", "-s", "1"}, 0, 1440},  {"FAT16", "vfat", {"-F", "16", "-s", "1"}, 0, 2200},
    {"FAT32", "vfat", {"-F", "32", "-s", "1"}, 0, 33800},
};

u32 hash_of(const std::string& bytes)
{
    u32 hash = 2166136261u;
    for (char each : bytes)
        hash = (hash ^ static_cast<u8>(each)) * 16777619u;
    return hash;
}

class one_exercise : public campaign {
public:
    void TestBody() override {}

    void run(const fs::path& kernel, const exercised_volume& kind, long steps)
    {
        SCOPED_TRACE(format("%s, seed %llu", kind.name, static_cast<unsigned long long>(seed())));
        hardware.ram_megabytes = 4;
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("soak", "exercise"));
        give_settings(root, steps);
        root.add_file("/etc/volume", std::string(kind.type) + "\n");
        use_disk(drive_slot::hdc, root);
        use_disk(drive_slot::hda, blank_volume(kind.format, kind.kilobytes, kind.block_size));
        boot(kernel);
        ASSERT_TRUE(run_until_checks_done(std::chrono::seconds(60 + steps))) << report();
        ASSERT_EQ(checks().done(), 0) << report();
        if (HasFailure())
            ADD_FAILURE() << "the guest noted:\n" << noted();
        for (const ata_command& command : drive(drive_slot::hda).log)
            if (command.reads())
                sectors_read += command.count;
        judge(kind);
    }

    long steps_made = 0;
    long shortages = 0;
    long long sectors_read = 0; // the file was new, so these are pages read again after eviction

private:
    std::string noted()
    {
        std::string all;
        for (const std::string& note : checks().notes())
            all += note + "\n";
        return all;
    }

    void judge(const exercised_volume& kind)
    {
        u32 length = 0, hash = 0;
        for (const std::string& note : checks().notes()) {
            std::istringstream words(note);
            std::string what;
            words >> what;
            if (what == "final")
                words >> length >> hash;
            else if (what == "steps")
                words >> steps_made;
            else if (what == "shortages")
                words >> shortages;
        }
        fs::path disk = disk_file(drive_slot::hda);
        fs::path copy = folder() / "exercised";
        bool ext2 = std::string_view(kind.type) == "ext2";
        tool_result judged = run_tool({ext2 ? "e2fsck" : "fsck.fat", ext2 ? "-fn" : "-n", disk});
        EXPECT_EQ(judged.status, 0) << judged.output;
        if (ext2)
            run_tool({"debugfs", "-R", "dump /exercised " + copy.string(), disk});
        else
            run_tool({"mcopy", "-n", "-i", disk, "::/exercised", copy.string()});
        std::ifstream in(copy, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(bytes.size(), length) << "the file's length on the disk";
        EXPECT_EQ(hash_of(bytes), hash) << "the file's bytes on the disk";
    }
};

class exercise : public campaign {
protected:
    void SetUp() override { quiet_fat_tools(); }

    void run(const fs::path& kernel, long steps)
    {
        long made = 0;
        long long read_back = 0;
        long shortages = 0;
        for (const exercised_volume& kind : exercised_volumes) {
            one_exercise one;
            one.run(kernel, kind, steps);
            made += one.steps_made;
            read_back += one.sectors_read;
            shortages += one.shortages;
            std::printf("%s: %lld sectors read, %ld shortages\n", kind.name, one.sectors_read, one.shortages);
            if (HasFatalFailure())
                break;
        }
        tell("steps made", made);
        tell("sectors read back", read_back);
        tell("calls that found memory short", shortages);
    }
};

TEST_F(exercise, one_file_checked_against_a_model)
{
    run(campaign_kernel(), count_or(60));
}

TEST_F(exercise, one_file_checked_against_a_model_where_undefined_behaviour_traps)
{
    run(checking_kernel(), count_or(30));
}

} // namespace
