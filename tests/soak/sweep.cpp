// The power goes after a chosen sector write of one file workload, for every write it makes, on ext2 and
// on VFAT over FAT16 and FAT32. The workload is counted once without a cut; then each cut meets a fresh
// machine and a fresh volume. After a cut, ext2 is either consistent or says on disk that it is not clean;
// after the checker's repair, everything that fsync confirmed is there under its name, byte for byte.
//
// A test run makes a seeded sample of the cuts; `./kavro soak` makes them all.
#include "soak.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace {

struct volume_kind {
    const char* name;
    const char* type;                // as the guest mounts it
    std::vector<std::string> format; // mkfs.fat's arguments; none for ext2
    u32 kilobytes;
};

const volume_kind volume_kinds[] = {
    {"ext2", "ext2", {}, 2048},
    {"fat16", "vfat", {"-F", "16", "-s", "1"}, 4096},
    {"fat32", "vfat", {"-F", "32", "-s", "1"}, 34816},
};

void PrintTo(const volume_kind& kind, std::ostream* out)
{
    *out << kind.name;
}

char byte_of(u32 version, u32 at)
{
    return static_cast<char>((at * 131 + version * 29 + (at >> 9)) % 251);
}

struct confirmed_file {
    u32 version, data, size;
    bool grows; // then `size` bytes are only its beginning
};

// What the guest's notes say the volume must keep, by path.
struct confirmed {
    std::map<std::string, confirmed_file> files;
    std::set<std::string> directories;

    void drop(const std::string& path)
    {
        std::erase_if(files, [&](const auto& each) { return under(each.first, path); });
        std::erase_if(directories, [&](const std::string& each) { return under(each, path); });
    }

    static bool under(const std::string& each, const std::string& path)
    {
        return each == path || each.starts_with(path + "/");
    }
};

confirmed read_notes(const std::vector<std::string>& notes)
{
    confirmed kept;
    for (const std::string& note : notes) {
        std::istringstream words(note);
        std::string what, path;
        confirmed_file file{};
        words >> what;
        if (what == "file")
            words >> file.version >> file.data >> file.size;
        std::getline(words >> std::ws, path);
        if (what == "file") {
            kept.files[path] = file;
        } else if (what == "grows" && kept.files.contains(path)) {
            kept.files[path].grows = true;
        } else if (what == "dir") {
            kept.directories.insert(path);
        } else if (what == "drop") {
            kept.drop(path);
        }
    }
    return kept;
}

std::string read_whole(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string shortened(const std::string& text)
{
    constexpr size_t shown = 2000;
    return text.size() <= shown ? text : text.substr(0, shown) + "...\n";
}

// What is wrong with a file found after the repair.
std::string fault_in(const std::string& found, const confirmed_file& file)
{
    if (file.grows ? found.size() < file.size : found.size() != file.size)
        return format("%zu bytes where %u were confirmed", found.size(), file.size);
    for (u32 at = 0; at < file.size; at++) {
        char wanted = at < file.data ? byte_of(file.version, at) : 0;
        if (found[at] != wanted)
            return format("byte %u differs", at);
    }
    return {};
}

// One boot of the workload: it counts the writes, or cuts the power after one of them and judges.
class workload_run : public campaign {
public:
    void TestBody() override {}

    workload_run(const volume_kind& kind, const fs::path& kernel, const fs::path& blank, u64 workload)
        : kind_(kind)
    {
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("soak", "sweep"));
        root.add_file("/etc/soak", std::to_string(workload) + " 0 1\n");
        root.add_file("/etc/volume", std::string(kind.type) + "\n");
        use_disk(drive_slot::hdc, root);
        use_disk(drive_slot::hda, blank);
        boot(kernel);
    }

    // The sector writes of the whole workload, up to its unmount and what may still come after it. The
    // volume is left clean, with all that the workload confirmed.
    u32 count_writes()
    {
        if (!start())
            return 0;
        u32 writes = 0;
        drive(drive_slot::hda).on_sector_written = [&](u32) { writes++; };
        EXPECT_TRUE(run_until_checks_done(workload_limit)) << report();
        EXPECT_EQ(checks().done(), 0) << report();
        EXPECT_EQ(run_for(write_back_time), ending::none) << report();
        fs::path disk = disk_file(drive_slot::hda);
        bool ext2 = std::string(kind_.type) == "ext2";
        tool_result judged = run_tool({ext2 ? "e2fsck" : "fsck.fat", ext2 ? "-fn" : "-n", disk});
        EXPECT_EQ(judged.status, 0) << judged.output;
        if (ext2)
            EXPECT_TRUE(marked_clean(disk));
        for (const std::string& fault : judge())
            ADD_FAILURE() << "without a cut: " << fault;
        return writes;
    }

    // What was lost or damaged, when the power went after write `cut`.
    std::vector<std::string> cut_after(u32 cut)
    {
        if (!start())
            return {"the workload did not start"};
        cut_power_after_writes(drive_slot::hda, cut);
        ending how = run_to_end(workload_limit + write_back_time);
        if (how != ending::power_cut)
            return {std::string("the run ended as ") + to_string(how) + " before the cut\n" + report()};
        if (!checks().failures().empty())
            return {"the guest failed a check\n" + report()};
        return judge();
    }

private:
    static constexpr duration workload_limit = 300s;
    static constexpr duration write_back_time = 40s; // past the age at which kupdate writes a buffer

    bool start()
    {
        bool started = run_until_note("mounted", 60s);
        EXPECT_TRUE(started) << report();
        return started;
    }

    // The super block's state: valid, and no error recorded.
    bool marked_clean(const fs::path& disk)
    {
        std::string bytes = read_whole(disk).substr(1024 + 58, 2);
        u32 state = u8(bytes[0]) | u8(bytes[1]) << 8;
        return (state & 3) == 1;
    }

    // The checker's repair, then what fsync confirmed.
    std::vector<std::string> judge()
    {
        std::vector<std::string> faults = std::string(kind_.type) == "ext2" ? judge_ext2() : judge_fat();
        if (faults.empty())
            faults = judge_contents(read_notes(checks().notes()));
        return faults;
    }

    std::vector<std::string> judge_ext2()
    {
        fs::path disk = disk_file(drive_slot::hda);
        tool_result quick = run_tool({"e2fsck", "-fn", disk});
        if (quick.status != 0 && marked_clean(disk))
            return {"damaged and marked clean:\n" + shortened(quick.output)};
        tool_result repaired = run_tool({"e2fsck", "-fy", disk});
        if (repaired.status >= 4)
            return {"e2fsck could not repair the volume:\n" + shortened(repaired.output)};
        tool_result again = run_tool({"e2fsck", "-fn", disk});
        if (again.status != 0)
            return {"still damaged after the repair:\n" + shortened(again.output)};
        repair_report_ = repaired.output;
        fs::create_directory(found_);
        run_tool({"debugfs", "-R", "rdump / " + found_.string(), disk});
        return {};
    }

    std::vector<std::string> judge_fat()
    {
        fs::path disk = disk_file(drive_slot::hda);
        tool_result repaired = run_tool({"fsck.fat", "-a", disk});
        if (repaired.status > 1)
            return {"fsck.fat could not repair the volume:\n" + shortened(repaired.output)};
        tool_result again = run_tool({"fsck.fat", "-n", disk});
        if (again.status != 0)
            return {"still damaged after the repair:\n" + shortened(again.output)};
        repair_report_ = repaired.output;
        fs::create_directory(found_);
        run_tool({"mcopy", "-s", "-n", "-i", disk, "::/*", found_.string() + "/"});
        return {};
    }

    std::vector<std::string> judge_contents(const confirmed& kept)
    {
        std::vector<std::string> faults;
        for (const std::string& path : kept.directories)
            if (!fs::is_directory(found_.string() + path))
                faults.push_back("directory " + path + " is gone");
        for (const auto& [path, file] : kept.files) {
            fs::path place = found_.string() + path;
            std::string fault = fs::is_regular_file(place) ? fault_in(read_whole(place), file) : "it is gone";
            if (!fault.empty())
                faults.push_back(format("file %s: %s", path.c_str(), fault.c_str()));
        }
        if (!faults.empty())
            faults.push_back("the repair said:\n" + shortened(repair_report_));
        return faults;
    }

    const volume_kind& kind_;
    fs::path found_ = folder() / "found";
    std::string repair_report_;
};

class power_sweep : public campaign, public ::testing::WithParamInterface<volume_kind> {
protected:
    void SetUp() override { quiet_fat_tools(); }

    // The cuts: after every write when `wanted` reaches their number, or a seeded sample of them.
    std::vector<u32> choose_cuts(u32 writes, long wanted)
    {
        std::vector<u32> cuts(writes);
        for (u32 n = 0; n < writes; n++)
            cuts[n] = n + 1;
        if (wanted < long(writes)) {
            std::shuffle(cuts.begin(), cuts.end(), random());
            cuts.resize(wanted);
            std::sort(cuts.begin(), cuts.end());
        }
        return cuts;
    }

    void sweep(const fs::path& kernel, long wanted)
    {
        const volume_kind& kind = GetParam();
        fs::path blank = blank_volume(kind.format, kind.kilobytes);
        u64 workload = seed();
        u32 writes = workload_run(kind, kernel, blank, workload).count_writes();
        ASSERT_FALSE(HasFailure());
        ASSERT_GT(writes, 0u);
        tell("workload writes", writes);
        long survived = 0;
        for (u32 cut : choose_cuts(writes, wanted)) {
            std::vector<std::string> faults = workload_run(kind, kernel, blank, workload).cut_after(cut);
            for (const std::string& fault : faults)
                ADD_FAILURE() << kind.name << ", power cut after write " << cut << " of " << writes
                              << " (seed " << workload << "): " << fault;
            survived += faults.empty();
            tell("cuts made", 1);
        }
        tell("cuts survived", survived);
    }
};

TEST_P(power_sweep, cuts_after_every_write)
{
    sweep(campaign_kernel(), count_or(48));
}

TEST_P(power_sweep, cuts_after_every_write_where_undefined_behaviour_traps)
{
    sweep(checking_kernel(), count_or(6));
}

INSTANTIATE_TEST_SUITE_P(volumes, power_sweep, ::testing::ValuesIn(volume_kinds),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
