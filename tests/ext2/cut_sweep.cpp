// The power goes after each sector write of guest/ordered_steps.cpp in turn, on a root whose free blocks
// all hold a marker, with 1, 2 and 4 KB blocks; after each write of guest/appending_steps.cpp, whose files
// grow into and within pointer blocks; and, where a task keeps appending to a file while others write it
// back, after each write of that file's record or pointer block. After every cut no block is claimed
// twice, no directory lacks its block, and the checker's preen mends the volume by itself unless a new
// inode reached the disk before its name; after the repair no file shows the marker, each holds its own
// bytes, zeros or what it held before, and what a note confirmed is there. Beside the appender that sync
// keeps writing back, each cut volume is also mounted as it was, with no check, and a new file written on
// it must take no block that another file names. After each write of
// guest/renaming_steps.cpp, whose new entries cross a sector of a directory block, every renamed file is
// under its old name or its new one, and every older name is still there.
#include <support/scenario.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

enum class workload { ordered, synchronous, paced, rewritten, rewritten_then_unchecked, renamed };

struct geometry {
    const char* name;
    u32 block_size;
    workload steps = workload::ordered;
};

const geometry geometries[] = {
    {"blocks_of_1k", 1024},
    {"blocks_of_2k", 2048},
    {"blocks_of_4k", 4096},
    {"synchronous_appends_1k", 1024, workload::synchronous},
    {"paced_appender_1k", 1024, workload::paced},
    {"appender_beside_rewrites_1k", 1024, workload::rewritten},
    {"appender_then_unchecked_mount_1k", 1024, workload::rewritten_then_unchecked},
    {"renames_across_sectors_1k", 1024, workload::renamed},
    {"renames_across_sectors_2k", 2048, workload::renamed},
    {"renames_across_sectors_4k", 4096, workload::renamed},
};

void PrintTo(const geometry& kind, std::ostream* out)
{
    *out << kind.name;
}

constexpr std::string_view marker = "MARKER!!";

// As the guest makes them.
char pattern_byte(u32 position, u32 salt)
{
    return static_cast<char>('a' + (position * 7 + salt) % 26);
}

std::string pattern(u32 from, u32 length, u32 salt)
{
    std::string bytes(length, '\0');
    for (u32 i = 0; i < length; i++)
        bytes[i] = pattern_byte(from + i, salt);
    return bytes;
}

// As the renaming steps make them: file `index` of a directory, `length` characters long.
std::string name_of(const std::string& dir, char tag, int index, u32 length = 56)
{
    std::string name{tag, static_cast<char>('0' + index)};
    while (name.size() < length)
        name += static_cast<char>('a' + name.size() % 26);
    return dir + "/" + name;
}

// A file of the renaming steps, which holds its first path: where it may be after a cut.
struct moved_file {
    std::string first;
    std::vector<std::string> places;
};

std::vector<moved_file> moved_files()
{
    std::vector<moved_file> files;
    const std::pair<const char*, int> filled[] = {{"/s", 7}, {"/t", 7}, {"/o", 9}, {"/x", 7},
                                                  {"/y", 7}, {"/c", 7}, {"/l", 7}};
    for (const auto& [dir, count] : filled)
        for (int i = 0; i < count; i++) {
            std::string path = name_of(dir, dir[1], i);
            files.push_back({path, {path}});
        }
    files.push_back({name_of("/t", 't', 9, 24), {name_of("/t", 't', 9, 24)}});
    auto moves = [&](const std::string& from, const std::string& to) {
        for (moved_file& file : files)
            if (file.first == from)
                file.places.push_back(to);
    };
    moves(name_of("/s", 's', 3), name_of("/s", 'S', 0, 60));
    moves(name_of("/t", 't', 2), name_of("/t", 'T', 0, 4));
    moves(name_of("/o", 'o', 0), name_of("/o", 'o', 8));
    moves(name_of("/x", 'x', 3), name_of("/y", 'Y', 0, 60));
    moves(name_of("/y", 'y', 1), name_of("/x", 'X', 0, 60));
    return files;
}

constexpr u32 old_size = 13 * 1024 + 100, appended = 3000;
constexpr u32 new_size = 5000, fresh_size = 24 * 1024, victim_size = 24 * 1024;
// The appending steps': the short file ends inside the 12th block, the inner one past the 14th.
constexpr u32 short_size = 11 * 1024 + 100, inner_size = 14 * 1024 + 100, sync_appended = 2500;
constexpr u32 deep_size = (12 + 256 + 256) * 1024;
constexpr u32 paced_size = 48 * 1024, rewritten_size = 96 * 1024, near_most = 64 * 1024;

bool is_rewritten(workload steps)
{
    return steps == workload::rewritten || steps == workload::rewritten_then_unchecked;
}

bool is_busy(workload steps)
{
    return steps == workload::paced || is_rewritten(steps);
}

// A file that the steps change: what it may hold after a cut, byte for byte, and its size once confirmed.
struct changed_file {
    const char* path;
    std::string kept;  // what it held before the steps, and holds still
    std::string grown; // what the steps add after `kept`; a byte may also be 0
    const char* confirming_note;
};

std::vector<changed_file> changed_files(workload steps)
{
    if (steps == workload::renamed)
        return {};
    if (steps == workload::synchronous)
        return {
            {"/d/short", pattern(0, short_size, 8), pattern(short_size, sync_appended, 8), nullptr},
            {"/d/inner", pattern(0, inner_size, 9), pattern(inner_size, sync_appended, 9), nullptr},
            {"/d/deep", pattern(0, deep_size, 10), pattern(deep_size, sync_appended, 10), nullptr},
        };
    if (is_busy(steps))
        return {{"/d/busy", "", pattern(0, is_rewritten(steps) ? rewritten_size : paced_size, 6), nullptr},
                {"/d/near", "", pattern(0, near_most, 7), nullptr}};
    return {
        {"/d/old", pattern(0, old_size, 0), pattern(old_size, appended, 2), nullptr},
        {"/d/new", "", pattern(0, new_size, 1), nullptr},
        {"/d/fresh", "", pattern(0, fresh_size, 4), "fresh synced"},
        {"/d/victim", pattern(0, victim_size, 5), "", nullptr},
    };
}

std::string shortened(const std::string& text)
{
    constexpr size_t shown = 1500;
    return text.size() <= shown ? text : text.substr(0, shown) + "...\n";
}

// Every block that the volume leaves free gets the marker, as if deleted files had held it.
void mark_free_blocks(const fs::path& image, u32 block_size)
{
    std::string listing = tool_output({"dumpe2fs", image});
    std::string block(block_size, '\0');
    for (size_t at = 0; at < block_size; at++)
        block[at] = marker[at % marker.size()];
    std::fstream disk(image, std::ios::in | std::ios::out | std::ios::binary);
    std::regex free_line(R"(\n\s+Free blocks: ([0-9, -]*))"), range(R"((\d+)(?:-(\d+))?)");
    for (std::sregex_iterator line(listing.begin(), listing.end(), free_line), end; line != end; ++line) {
        std::string ranges = (*line)[1];
        for (std::sregex_iterator each(ranges.begin(), ranges.end(), range); each != end; ++each) {
            u64 first = std::stoull((*each)[1]);
            u64 last = (*each)[2].matched ? std::stoull((*each)[2]) : first;
            for (u64 number = first; number <= last; number++) {
                disk.seekp(number * block_size);
                disk.write(block.data(), block_size);
            }
        }
    }
}

// One boot of the steps, on a copy of the marked volume.
class steps_run : public scenario {
public:
    void TestBody() override {}

    steps_run(const fs::path& volume, workload steps) : steps_(steps)
    {
        use_disk(drive_slot::hdc, volume);
        if (steps == workload::paced)
            boot(kernel_image(), "paced");
        else if (is_rewritten(steps))
            boot(kernel_image(), "rewritten");
        else
            boot();
    }

    bool begin()
    {
        bool begun = run_until_note("begin", 60s);
        EXPECT_TRUE(begun) << report();
        return begun;
    }

    bool noted(std::string_view text)
    {
        for (const std::string& note : checks().notes())
            if (note.contains(text))
                return true;
        return false;
    }

    bool needs_a_person = false;

    // What is wrong after a cut, or nothing.
    std::vector<std::string> judge()
    {
        fs::path disk = disk_file(drive_slot::hdc);
        fs::path preened = folder() / "preened.img";
        fs::copy_file(disk, preened);
        std::vector<std::string> faults;
        // A new inode reaches the disk before its name; a cut between them leaves it for a person to name.
        tool_result preen = run_tool({"e2fsck", "-p", preened});
        needs_a_person = preen.status >= 4;
        if (needs_a_person && !preen.output.contains("Unattached inode") &&
            !preen.output.contains("Unconnected directory inode"))
            faults.push_back("the preen stopped:\n" + shortened(preen.output));
        tool_result found = run_tool({"e2fsck", "-fn", disk});
        for (const char* fault :
             {"multiply-claimed", "directory corrupted", "Missing '.'", "has no '.'", "illegal characters"})
            if (found.output.contains(fault))
                faults.push_back(std::string("e2fsck finds ") + fault + ":\n" + shortened(found.output));
        tool_result repaired = run_tool({"e2fsck", "-fy", disk});
        if (repaired.status >= 4)
            return {"e2fsck could not repair the volume:\n" + shortened(repaired.output)};
        for (std::string& fault : judge_files(disk))
            faults.push_back(fault + "\nthe repair said:\n" + shortened(repaired.output));
        return faults;
    }

private:
    std::vector<std::string> judge_files(const fs::path& disk)
    {
        fs::path tree = folder() / "found";
        fs::create_directory(tree);
        run_tool({"debugfs", "-R", "rdump / " + tree.string(), disk});
        std::vector<std::string> faults;
        for (const auto& each : fs::recursive_directory_iterator(tree))
            if (each.is_regular_file() && read_file(each.path()).contains(marker))
                faults.push_back("a file shows the marker: " + each.path().string());
        if (steps_ == workload::renamed)
            return judge_moves(tree);

        for (const changed_file& file : changed_files(steps_)) {
            fs::path place = tree.string() + file.path;
            if (!fs::exists(place)) {
                if (file.confirming_note && noted(file.confirming_note))
                    faults.push_back(std::string(file.path) + " is gone");
                continue;
            }
            std::string found = read_file(place);
            if (std::string fault = fault_in(found, file); !fault.empty())
                faults.push_back(std::string(file.path) + ": " + fault);
            if (file.confirming_note && noted(file.confirming_note) && found != file.kept + file.grown)
                faults.push_back(std::string(file.path) + " lost confirmed bytes");
        }

        std::string link_target = pattern(0, 100, 3);
        std::string link = run_tool({"debugfs", "-R", "cat /d/long", disk}).output;
        std::string status = run_tool({"debugfs", "-R", "stat /d/long", disk}).output;
        if (status.contains("Type: symlink") && link.substr(0, link_target.size()) != link_target)
            faults.push_back("the long link holds other bytes: " + shortened(link));
        if (!status.contains("Type: symlink") && noted("link synced"))
            faults.push_back("the long link is gone after its directory's fsync:\n" + status);

        for (const auto& [path, note] :
             {std::pair{"/d/sub", "sub synced"}, std::pair{"/d/sub2", "sub2 synced"}})
            if (noted(note) && !fs::is_directory(tree.string() + path))
                faults.push_back(std::string(path) + " is gone after it was synced");
        return faults;
    }

    // The file that a rename replaces may be gone; any other is under one of its names, whole.
    static std::vector<std::string> judge_moves(const fs::path& tree)
    {
        std::vector<std::string> faults;
        const std::string replaced = name_of("/o", 'o', 8);
        for (const moved_file& file : moved_files()) {
            bool found = false;
            for (const std::string& place : file.places)
                found |= fs::exists(tree.string() + place) && read_file(tree.string() + place) == file.first;
            if (!found && file.first != replaced)
                faults.push_back(file.first + " is under none of its names");
        }
        // The new file's bytes were never synced: they may be missing or zeros.
        const std::string created = name_of("/c", 'C', 0, 60);
        if (fs::exists(tree.string() + created)) {
            std::string found = read_file(tree.string() + created);
            for (size_t at = 0; at < found.size(); at++)
                if (at >= created.size() || (found[at] != created[at] && found[at] != 0)) {
                    faults.push_back(created + " holds other bytes");
                    break;
                }
        }
        const std::string linked = name_of("/l", 'L', 0, 60);
        if (fs::exists(tree.string() + linked) && read_file(tree.string() + linked) != name_of("/c", 'c', 1))
            faults.push_back(linked + " holds other bytes");
        return faults;
    }

    // Bytes that are neither the file's old ones, nor the new ones, nor zeros.
    static std::string fault_in(const std::string& found, const changed_file& file)
    {
        if (found.size() < file.kept.size())
            return format("%zu bytes, fewer than it held before", found.size());
        // The checker may stretch a file over the blocks that it finds, which hold zeros past the bytes.
        std::string all = file.kept + file.grown;
        for (size_t at = 0; at < found.size(); at++) {
            bool old_part = at < file.kept.size();
            char wanted = at < all.size() ? all[at] : 0;
            if (found[at] != wanted && (old_part || found[at] != 0))
                return format("byte %zu is neither its own nor 0", at);
        }
        return {};
    }

    workload steps_;
};

// The next boot after a cut, as a user without a checker has it: the volume is mounted as the cut left
// it, and a new file is written over what its bitmaps call free.
class unchecked_boot : public scenario {
public:
    void TestBody() override {}

    explicit unchecked_boot(const fs::path& cut_volume)
    {
        use_disk(drive_slot::hdc, cut_volume);
        boot(kernel_image(), "init=/sbin/new_file");
    }

    // What is wrong once the new file is written, or nothing.
    std::vector<std::string> judge()
    {
        if (!run_until_checks_done(60s) || checks().done() != 0)
            return {"the new file could not be written:\n" + report()};
        tool_result found = run_tool({"e2fsck", "-fn", disk_file(drive_slot::hdc)});
        if (found.output.contains("multiply-claimed"))
            return {"the new file shares blocks with another:\n" + shortened(found.output)};
        return {};
    }
};

class cut_sweep : public scenario, public ::testing::WithParamInterface<geometry> {
protected:
    fs::path marked_volume()
    {
        ext2_volume root = bare_root();
        root.kilobytes = 2 * KB;
        root.block_size = GetParam().block_size;
        if (GetParam().steps == workload::renamed) {
            root.add_program("/sbin/init", guest_program("ext2", "renaming_steps"));
        } else if (GetParam().steps == workload::ordered) {
            root.add_program("/sbin/init", guest_program("ext2", "ordered_steps"));
            root.add_file("/d/victim", pattern(0, victim_size, 5));
            root.add_file("/d/old", pattern(0, old_size, 0));
        } else {
            root.add_program("/sbin/init", guest_program("ext2", "appending_steps"));
            root.add_file("/d/short", pattern(0, short_size, 8));
            root.add_file("/d/inner", pattern(0, inner_size, 9));
            root.add_file("/d/deep", pattern(0, deep_size, 10));
            // Made one after the other, so that their records share a table sector.
            root.add_file("/d/busy", "");
            root.add_file("/d/near", "");
            if (GetParam().steps == workload::rewritten_then_unchecked)
                root.add_program("/sbin/new_file", guest_program("ext2", "new_file_after_cut"));
        }
        // Inodes enough that the new files lie in other table blocks than the removed one.
        for (int i = 0; i < 40; i++)
            root.add_file("/f/" + std::to_string(i), "-");
        fs::path image = folder() / "marked.img";
        root.make(image);
        mark_free_blocks(image, root.block_size);
        return image;
    }

    // The sector of the busy file's record in the inode table, and those of the pointer block that it has
    // once the steps are done.
    static std::set<u32> busy_file_sectors(const fs::path& before, const fs::path& after, u32 block_size)
    {
        constexpr u32 sector_bytes = 512;
        std::set<u32> sectors;
        std::string place = tool_output({"debugfs", "-R", "imap /d/busy", before});
        std::smatch found;
        if (std::regex_search(place, found, std::regex(R"(located at block (\d+), offset 0x([0-9a-f]+))"))) {
            u64 byte = std::stoull(found[1]) * block_size + std::stoull(found[2], nullptr, 16);
            sectors.insert(static_cast<u32>(byte / sector_bytes));
        }
        std::string blocks = tool_output({"debugfs", "-R", "stat /d/busy", after});
        if (std::regex_search(blocks, found, std::regex(R"(\(IND\):(\d+))")))
            for (u32 i = 0; i < block_size / sector_bytes; i++)
                sectors.insert(static_cast<u32>(std::stoull(found[1]) * (block_size / sector_bytes) + i));
        return sectors;
    }

    // The sectors of the renaming steps' directories.
    static std::set<u32> directory_sectors(const fs::path& after, u32 block_size)
    {
        std::set<u32> sectors;
        for (const char* dir : {"/s", "/t", "/o", "/x", "/y", "/c", "/l"}) {
            std::istringstream blocks(tool_output({"debugfs", "-R", std::string("blocks ") + dir, after}));
            for (u64 block; blocks >> block;)
                for (u32 i = 0; i < block_size / 512; i++)
                    sectors.insert(static_cast<u32>(block * (block_size / 512) + i));
        }
        return sectors;
    }

    // The sectors whose writes, and the cuts that follow them, matter; none means all.
    std::set<u32> watched_sectors;
};

TEST_P(cut_sweep, every_cut_leaves_each_file_its_own_bytes_and_each_block_one_owner)
{
    fs::path volume = marked_volume();
    workload steps = GetParam().steps;
    std::vector<u32> sectors;
    {
        steps_run whole(volume, steps);
        ASSERT_TRUE(whole.begin());
        whole.drive(drive_slot::hdc).on_sector_written = [&](u32 sector) { sectors.push_back(sector); };
        ASSERT_TRUE(whole.run_until_checks_done(60s)) << whole.report();
        ASSERT_EQ(whole.checks().done(), 0) << whole.report();
        // Past the age at which the update daemon writes a buffer back.
        EXPECT_EQ(whole.run_for(40s), ending::none) << whole.report();
        std::vector<std::string> faults = whole.judge();
        ASSERT_TRUE(faults.empty()) << "without a cut: " << faults.front();
        if (is_busy(steps))
            watched_sectors =
                busy_file_sectors(volume, whole.disk_file(drive_slot::hdc), GetParam().block_size);
        if (steps == workload::renamed)
            watched_sectors = directory_sectors(whole.disk_file(drive_slot::hdc), GetParam().block_size);
    }
    ASSERT_FALSE(sectors.empty());
    // Against a busy writer only the writes of its record and of its pointer block matter, and the cuts
    // that follow them; against renames, those of the directories' blocks.
    std::vector<u32> cuts;
    for (u32 write = 1; write <= sectors.size(); write++)
        if (watched_sectors.empty() || watched_sectors.contains(sectors[write - 1]))
            cuts.push_back(write);
    u32 writes = static_cast<u32>(sectors.size());
    ASSERT_GT(cuts.size(), 0u);

    u32 damaged = 0, manual = 0;
    std::map<std::string, u32> kinds;
    for (u32 cut : cuts) {
        steps_run run(volume, steps);
        if (!run.begin())
            return;
        run.cut_power_after_writes(drive_slot::hdc, cut);
        ending how = run.run_to_end(100s);
        ASSERT_EQ(how, ending::power_cut) << run.report();
        fs::path cut_volume = run.folder() / "cut.img";
        if (steps == workload::rewritten_then_unchecked)
            fs::copy_file(run.disk_file(drive_slot::hdc), cut_volume);
        std::vector<std::string> faults = run.judge();
        if (steps == workload::rewritten_then_unchecked)
            for (std::string& fault : unchecked_boot(cut_volume).judge())
                faults.push_back(std::move(fault));
        manual += run.needs_a_person;
        for (const std::string& fault : faults)
            kinds[fault.substr(0, fault.find_first_of(":\n"))]++;
        if (faults.empty())
            continue;
        if (++damaged <= 3)
            for (const std::string& fault : faults)
                ADD_FAILURE() << "cut after write " << cut << " of " << writes << ": " << fault;
    }
    std::string tally;
    for (const auto& [kind, count] : kinds)
        tally += format("\n  %u: %s", count, kind.c_str());
    EXPECT_EQ(damaged, 0u) << "of " << cuts.size() << " cuts:" << tally;
    std::printf("%zu cuts of %u writes, %u of them left for e2fsck -fy by an inode without its name\n",
                cuts.size(), writes, manual);
}

INSTANTIATE_TEST_SUITE_P(volumes, cut_sweep, ::testing::ValuesIn(geometries),
                         [](const auto& info) { return std::string(info.param.name); });

// A link's record and a removed last name go to the disk at once, before the maps that mark the file's new
// blocks and the new inode beside the removed name taken: after a cut at any write, a volume mounted with
// no check must give out none of them again.
TEST_F(scenario, names_written_at_once_follow_the_maps_that_mark_what_they_name)
{
    ext2_volume root = bare_root();
    root.kilobytes = 2 * KB;
    root.block_size = 1024;
    root.add_program("/sbin/init", guest_program("ext2", "names_beside_maps"));
    root.add_program("/sbin/new_file", guest_program("ext2", "new_file_after_cut"));
    root.add_file("/d/f", "");
    root.add_file("/d/x", "x");
    fs::path volume = folder() / "marked.img";
    root.make(volume);
    mark_free_blocks(volume, root.block_size);

    u32 writes = 0;
    {
        steps_run whole(volume, workload::ordered);
        ASSERT_TRUE(whole.begin());
        whole.drive(drive_slot::hdc).on_sector_written = [&](u32) { writes++; };
        ASSERT_TRUE(whole.run_until_checks_done(60s)) << whole.report();
        ASSERT_EQ(whole.checks().done(), 0) << whole.report();
    }
    ASSERT_GT(writes, 0u);
    u32 damaged = 0;
    for (u32 cut = 1; cut <= writes; cut++) {
        steps_run run(volume, workload::ordered);
        if (!run.begin())
            return;
        run.cut_power_after_writes(drive_slot::hdc, cut);
        ASSERT_EQ(run.run_to_end(100s), ending::power_cut) << run.report();
        unchecked_boot next(run.disk_file(drive_slot::hdc));
        std::vector<std::string> faults = next.judge();
        fs::path disk = next.disk_file(drive_slot::hdc);
        std::smatch found;
        std::string status = tool_output({"debugfs", "-R", "stat /new", disk});
        if (std::regex_search(status, found, std::regex(R"(Inode: (\d+))"))) {
            std::string names = tool_output({"debugfs", "-R", "ncheck " + found[1].str(), disk});
            for (const char* other : {"/d/n", "/d/f", "/d/g"})
                if (names.contains(other))
                    faults.push_back(std::string("the new file took the inode of ") + other + ":\n" + names);
        }
        if (!faults.empty() && ++damaged <= 3)
            for (const std::string& fault : faults)
                ADD_FAILURE() << "cut after write " << cut << " of " << writes << ": " << fault;
    }
    EXPECT_EQ(damaged, 0u) << "of " << writes << " cuts";
}

} // namespace
