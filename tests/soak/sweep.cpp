// The power goes after a chosen sector write of a file workload, for every write it makes, on ext2 of 1, 2
// and 4 KB blocks and on VFAT over FAT12, FAT16 and FAT32. The workload is counted once without a cut; then
// each cut meets a fresh machine and a fresh copy of the volume, whose free space holds deleted files of a
// marker. After a cut, ext2 is either consistent or says on disk that it is not clean; after the checker's
// repair, everything that fsync confirmed is there under its name, byte for byte, and no file holds the
// marker. ext2's checker never finds a block claimed twice nor a directory without its block; VFAT leaves
// no short alias where a long name was.
//
// Four workloads: files renamed, moved, cut short and grown in directories that grow (`sweep`); all else
// that a user does (`mixed`); commits across two files with a journal, rolled back at the next boot
// (`commit`), after which both files are at the same version, never older than the last commit; and saves
// as programs make them (`saves`): a new version renamed over the old one without fsync, after which the
// name holds one of them whole, and synchronous writes, each on the disk with its size once it returns.
//
// A test run makes a seeded sample of the cuts; `./kavro soak` makes them all.
#include "soak.h"

#include <support/stale_marker.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace {

struct volume_kind {
    const char* name;
    const char* type;                // as the guest mounts it
    std::vector<std::string> format; // mkfs.fat's arguments; none for ext2
    u32 kilobytes;
    u32 block_size;           // of ext2
    long first_workload_cuts; // that a test run samples
};

const volume_kind volume_kinds[] = {
    {"ext2", "ext2", {}, 2048, 1024, 48},
    {"ext2_2k", "ext2", {}, 2048, 2048, 16},
    {"ext2_4k", "ext2", {}, 2048, 4096, 16},
    {"fat12", "vfat", {"-F", "12", "-s", "2"}, 1440, 1024, 16},
    {"fat16", "vfat", {"-F", "16", "-s", "1"}, 4096, 1024, 48},
    {"fat32", "vfat", {"-F", "32", "-s", "1"}, 34816, 1024, 48},
};

void PrintTo(const volume_kind& kind, std::ostream* out)
{
    *out << kind.name;
}

bool is_ext2(const volume_kind& kind)
{
    return std::string_view(kind.type) == "ext2";
}

char byte_of(u32 version, u32 at)
{
    return static_cast<char>((at * 131 + version * 29 + (at >> 9)) % 251);
}

char link_target_byte(u32 version, u32 at)
{
    return at % 9 == 8 ? '/' : static_cast<char>('a' + (at * 7 + version) % 26);
}

struct confirmed_file {
    u32 version, data, size;
    bool grows = false;                       // then `size` bytes are only its beginning
    bool named_only = false;                  // then each byte is the pattern's or zero, and `size` the most
    std::vector<std::pair<u32, u32>> written; // more pieces of the pattern: from, length
    std::optional<std::pair<u32, u32>> becoming; // or else this version, whole: version, size
};

struct confirmed_link {
    u32 version, length;
};

// What the guest's notes say the volume must keep, by path.
struct confirmed {
    std::map<std::string, confirmed_file> files;
    std::set<std::string> directories;
    std::map<std::string, confirmed_link> links;
    std::map<std::string, std::string> moving; // what is under the first may be under the second

    void drop(const std::string& path)
    {
        std::erase_if(files, [&](const auto& each) { return under(each.first, path); });
        std::erase_if(links, [&](const auto& each) { return under(each.first, path); });
        std::erase_if(directories, [&](const std::string& each) { return under(each, path); });
    }

    void moved(const std::string& from, const std::string& to)
    {
        moving.erase(from);
        files = renamed(files, from, to);
        links = renamed(links, from, to);
        std::set<std::string> kept;
        for (const std::string& each : directories)
            kept.insert(under(each, from) ? to + each.substr(from.size()) : each);
        directories = kept;
    }

    // The path, and where a move under way may have taken it.
    std::vector<std::string> places(const std::string& path) const
    {
        std::vector<std::string> all = {path};
        for (const auto& [from, to] : moving)
            if (under(path, from))
                all.push_back(to + path.substr(from.size()));
        return all;
    }

    static bool under(const std::string& each, const std::string& path)
    {
        return each == path || each.starts_with(path + "/");
    }

    template <typename Record>
    static std::map<std::string, Record> renamed(const std::map<std::string, Record>& records,
                                                 const std::string& from, const std::string& to)
    {
        std::map<std::string, Record> kept;
        for (const auto& [path, record] : records)
            kept[under(path, from) ? to + path.substr(from.size()) : path] = record;
        return kept;
    }
};

confirmed read_notes(const std::vector<std::string>& notes)
{
    confirmed kept;
    std::map<std::string, std::vector<std::pair<u32, u32>>> pieces; // for the next note that confirms
    for (const std::string& note : notes) {
        std::istringstream words(note);
        std::string what, path;
        confirmed_file file{};
        confirmed_link link{};
        u32 from = 0, length = 0;
        words >> what;
        if (what == "file")
            words >> file.version >> file.data >> file.size;
        else if (what == "named")
            words >> file.version >> file.size;
        else if (what == "written")
            words >> file.version >> from >> length;
        else if (what == "link")
            words >> link.version >> link.length;
        else if (what == "becomes")
            words >> from >> length;
        std::getline(words >> std::ws, path);
        if (what == "file") {
            file.written = pieces[path];
            pieces.erase(path);
            kept.files[path] = file;
        } else if (what == "named") {
            file.named_only = true;
            kept.files[path] = file;
        } else if (what == "written") {
            pieces[path].emplace_back(from, length);
        } else if (what == "grows" && kept.files.contains(path)) {
            kept.files[path].grows = true;
        } else if (what == "dir") {
            kept.directories.insert(path);
        } else if (what == "link") {
            kept.links[path] = link;
        } else if (what == "becomes" && kept.files.contains(path)) {
            kept.files[path].becoming = {from, length};
        } else if (what == "drop") {
            kept.drop(path);
        } else if (what == "moving" || what == "moved") {
            std::istringstream both(path);
            std::string to;
            both >> path >> to;
            if (what == "moving")
                kept.moving[path] = to;
            else
                kept.moved(path, to);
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

bool is_version(const std::string& found, u32 version, u32 size)
{
    if (found.size() != size)
        return false;
    for (u32 at = 0; at < size; at++)
        if (found[at] != byte_of(version, at))
            return false;
    return true;
}

// What is wrong with a file found after the repair.
std::string fault_in(const std::string& found, const confirmed_file& file)
{
    if (file.becoming && is_version(found, file.becoming->first, file.becoming->second))
        return {};
    if (file.named_only) {
        if (found.size() > file.size)
            return format("%zu bytes where at most %u were written", found.size(), file.size);
        for (u32 at = 0; at < found.size(); at++)
            if (found[at] != 0 && found[at] != byte_of(file.version, at))
                return format("byte %u is neither its own nor zero", at);
        return {};
    }
    if (file.grows ? found.size() < file.size : found.size() != file.size)
        return format("%zu bytes where %u were confirmed", found.size(), file.size);
    for (u32 at = 0; at < file.size; at++) {
        bool written = at < file.data ||
                       std::any_of(
                           file.written.begin(), file.written.end(),
                           [&](auto piece) { return at >= piece.first && at - piece.first < piece.second; });
        char wanted = written ? byte_of(file.version, at) : 0;
        if (found[at] != wanted)
            return format("byte %u differs", at);
    }
    return {};
}

std::string fault_in_link(const fs::path& place, const confirmed_link& link)
{
    if (!fs::is_symlink(place))
        return "it is gone";
    std::string target = fs::read_symlink(place).string();
    std::string wanted(link.length, '\0');
    for (u32 at = 0; at < link.length; at++)
        wanted[at] = link_target_byte(link.version, at);
    return target == wanted ? "" : format("it points at %zu other bytes", target.size());
}

// fsck.fat's automatic repair makes each chain of clusters that no entry names into a file of the root. A
// cut may leave such a chain, taken in the FAT before its bytes were written: it shows what the free space
// held, and no file of the volume names it.
bool salvaged_by_checker(const std::string& path)
{
    static const std::regex salvaged(R"(FSCK[0-9]{4}\.REC)");
    return std::regex_match(path, salvaged);
}

// What e2fsck may not find after any cut: a block given out again while the disk still named it, and a
// directory whose entry and inode reached the disk before its block (or a block it grew by), whose first
// entry is then whatever the disk held.
const std::regex ext2_order_faults(
    R"(Multiply-claimed|offset 0: directory corrupted|has an unallocated block|Missing '\.')");

// Why the checker's preen stopped: the problem it met last before its call for a manual check, with the
// image's name, the names it quotes and the numbers left out. Blocks claimed twice it tells over several
// lines.
std::string preen_stop(const std::string& output, const fs::path& image)
{
    if (output.contains("Multiply-claimed"))
        return "Multiply-claimed block(s)";
    std::string reason = "nothing said";
    std::istringstream all(output.substr(0, output.find("UNEXPECTED INCONSISTENCY")));
    for (std::string line; std::getline(all, line);) {
        if (line.starts_with(image.string() + ": "))
            line.erase(0, image.string().size() + 2);
        line.erase(0, line.find_first_not_of(" \t"));
        if (!line.empty() && line != "---")
            reason = line;
    }
    reason = std::regex_replace(reason, std::regex("'[^']*'"), "NAME");
    return std::regex_replace(reason, std::regex("[0-9]+"), "N");
}

// One boot of a workload: it counts the writes, or cuts the power after one of them and judges.
class workload_run : public campaign {
public:
    void TestBody() override {}

    workload_run(const volume_kind& kind, const fs::path& kernel, const fs::path& volume, u64 workload,
                 std::string_view guest, std::string_view mode = {})
        : kind_(kind)
    {
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("soak", guest));
        root.add_file("/etc/soak", std::to_string(workload) + " 0 1\n");
        root.add_file("/etc/volume", std::string(kind.type) + "\n");
        if (!mode.empty())
            root.add_file("/etc/mode", std::string(mode) + "\n");
        use_disk(drive_slot::hdc, root);
        use_disk(drive_slot::hda, volume);
        boot(kernel);
    }

    // The sector writes of the whole workload, up to its unmount and what may still come after it. The
    // volume is left clean, with all that the workload confirmed, and took no write while read-only.
    u32 count_writes()
    {
        if (!start())
            return 0;
        u32 writes = 0, while_read_only = 0;
        drive(drive_slot::hda).on_sector_written = [&](u32) {
            writes++;
            const std::vector<std::string>& notes = checks().notes();
            while_read_only += !notes.empty() && notes.back() == "read-only";
        };
        EXPECT_TRUE(run_until_checks_done(workload_limit)) << report();
        EXPECT_EQ(checks().done(), 0) << report();
        EXPECT_EQ(run_for(write_back_time), ending::none) << report();
        EXPECT_EQ(while_read_only, 0u) << "sectors written while the volume was read-only";
        fs::path disk = disk_file(drive_slot::hda);
        tool_result judged =
            run_tool({is_ext2(kind_) ? "e2fsck" : "fsck.fat", is_ext2(kind_) ? "-fn" : "-n", disk});
        EXPECT_EQ(judged.status, 0) << judged.output;
        if (is_ext2(kind_))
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

    // Boots the workload's guest again, on the disk as the cut and the repair left it, and runs it to its
    // end: the next boot.
    std::vector<std::string> boot_again(const fs::path& kernel, std::string_view guest, std::string_view mode)
    {
        workload_run next(kind_, kernel, disk_file(drive_slot::hda), 0, guest, mode);
        if (!next.run_until_checks_done(workload_limit))
            return {"the next boot did not end its checks\n" + next.report()};
        if (!next.checks().failures().empty() || next.checks().done() != 0)
            return {"the next boot failed a check\n" + next.report()};
        next_notes_ = next.checks().notes();
        fs::remove_all(found_);
        next.dump(found_);
        return {};
    }

    const fs::path& found() const { return found_; }
    const std::vector<std::string>& next_notes() const { return next_notes_; }
    // The line on which the checker's preen stopped, or nothing when it mended the volume by itself.
    const std::optional<std::string>& preen_stopped() const { return preen_stopped_; }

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

    // The checker's repair, then what fsync confirmed, and no bytes of the deleted marker.
    std::vector<std::string> judge()
    {
        std::vector<std::string> faults = is_ext2(kind_) ? judge_ext2() : judge_fat();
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
        fs::path preened = folder() / "preened.img";
        fs::copy_file(disk, preened, fs::copy_options::overwrite_existing);
        tool_result preen = run_tool({"e2fsck", "-p", preened});
        preen_stopped_.reset();
        if (preen.status >= 4)
            preen_stopped_ = preen_stop(preen.output, preened);
        tool_result repaired = run_tool({"e2fsck", "-fy", disk});
        if (repaired.status >= 4)
            return {"e2fsck could not repair the volume:\n" + shortened(repaired.output)};
        if (std::smatch fault; std::regex_search(repaired.output, fault, ext2_order_faults))
            return {"e2fsck found \"" + fault.str() + "\":\n" + shortened(repaired.output)};
        tool_result again = run_tool({"e2fsck", "-fn", disk});
        if (again.status != 0)
            return {"still damaged after the repair:\n" + shortened(again.output)};
        repair_report_ = repaired.output;
        dump(found_);
        return {};
    }

    std::vector<std::string> judge_fat()
    {
        fs::path disk = disk_file(drive_slot::hda);
        tool_result repaired = run_tool({"fsck.fat", "-a", disk});
        if (repaired.status > 1)
            return {"fsck.fat could not repair the volume:\n" + shortened(repaired.output)};
        // A rename names the file under both names until the old one goes. Of two entries on one chain the
        // checker cuts the second to no cluster, and a directory left so it removes only when run again.
        if (repaired.output.contains("share clusters")) {
            tool_result second = run_tool({"fsck.fat", "-a", disk});
            repaired.output += second.output;
            if (second.status > 1)
                return {"fsck.fat could not repair the volume:\n" + shortened(repaired.output)};
        }
        tool_result again = run_tool({"fsck.fat", "-n", disk});
        if (again.status != 0)
            return {"still damaged after the repair:\n" + shortened(repaired.output + again.output)};
        repair_report_ = repaired.output;
        dump(found_);
        return {};
    }

    // Every file of the volume, into a host folder.
    void dump(const fs::path& into)
    {
        fs::path disk = disk_file(drive_slot::hda);
        fs::create_directory(into);
        if (is_ext2(kind_))
            run_tool({"debugfs", "-R", "rdump / " + into.string(), disk});
        else
            run_tool({"mcopy", "-s", "-n", "-i", disk, "::/*", into.string() + "/"});
    }

    std::vector<std::string> judge_contents(const confirmed& kept)
    {
        std::vector<std::string> faults;
        auto place_of = [&](const std::string& path) { return fs::path(found_.string() + path); };
        for (const std::string& path : kept.directories) {
            std::vector<std::string> places = kept.places(path);
            if (std::none_of(places.begin(), places.end(),
                             [&](auto& at) { return fs::is_directory(place_of(at)); }))
                faults.push_back("directory " + path + " is gone");
        }
        for (const auto& [path, file] : kept.files) {
            std::string fault = "it is gone";
            for (const std::string& at : kept.places(path))
                if (fs::is_regular_file(place_of(at)) && fault.size())
                    fault = fault_in(read_whole(place_of(at)), file);
            if (!fault.empty())
                faults.push_back(format("file %s: %s", path.c_str(), fault.c_str()));
        }
        for (const auto& [path, link] : kept.links) {
            std::string fault = fault_in_link(place_of(path), link);
            if (!fault.empty())
                faults.push_back(format("link %s: %s", path.c_str(), fault.c_str()));
        }
        for (const std::string& holder : holders_of_marker(found_))
            if (is_ext2(kind_) || !salvaged_by_checker(holder))
                faults.push_back("/" + holder + " holds bytes of a deleted file");
        if (!is_ext2(kind_))
            for (const auto& found : fs::recursive_directory_iterator(found_))
                if (found.path().filename().string().contains('~'))
                    faults.push_back("a short alias where a long name was: " +
                                     fs::relative(found.path(), found_).string());
        if (!faults.empty())
            faults.push_back("the repair said:\n" + shortened(repair_report_));
        return faults;
    }

    const volume_kind& kind_;
    fs::path found_ = folder() / "found";
    std::string repair_report_;
    std::optional<std::string> preen_stopped_;
    std::vector<std::string> next_notes_;
};

// The two files of the commit workload after the next boot's recovery: at one version, never older than
// the last commit.
std::vector<std::string> judge_commit(const std::vector<std::string>& cut_notes, const fs::path& found)
{
    std::map<u32, std::pair<u32, u32>> lengths;
    u32 committed = 0;
    for (const std::string& note : cut_notes) {
        std::istringstream words(note);
        std::string what;
        u32 version = 0;
        words >> what >> version;
        if (what == "version")
            words >> lengths[version].first >> lengths[version].second;
        else if (what == "committed")
            committed = version;
    }
    if (committed == 0)
        return {};
    const char* names[2] = {"main.db", "attached.db"};
    u32 versions[2] = {};
    for (int file = 0; file < 2; file++) {
        std::string bytes = read_whole(found / "db" / names[file]);
        u32 nearest = 0, nearest_bytes = 0;
        for (const auto& [version, both] : lengths) {
            u32 length = file == 0 ? both.first : both.second;
            std::string wanted(length, '\0');
            for (u32 at = 0; at < length; at++)
                wanted[at] = byte_of(2 * version + file, at);
            if (bytes == wanted)
                versions[file] = version;
            u32 same = static_cast<u32>(
                std::mismatch(bytes.begin(), bytes.end(), wanted.begin(), wanted.end()).first -
                bytes.begin());
            if (same > nearest_bytes)
                nearest = version, nearest_bytes = same;
        }
        if (versions[file] == 0)
            return {format("%s holds %zu bytes of no version; its first %u are those of version %u",
                           names[file], bytes.size(), nearest_bytes, nearest)};
    }
    if (versions[0] != versions[1])
        return {format("main.db is at version %u and attached.db at %u", versions[0], versions[1])};
    if (versions[0] < committed)
        return {format("both files are at version %u, but %u was committed", versions[0], committed)};
    return {};
}

// The faults of one cut, the first few of a long list, and the repair's report, which comes last.
std::string listed(const std::vector<std::string>& faults)
{
    constexpr size_t shown = 6;
    std::string text;
    size_t last = faults.size() - 1;
    bool repair_said = faults[last].starts_with("the repair said:");
    size_t listed_faults = repair_said ? last : faults.size();
    for (size_t each = 0; each < listed_faults && each < shown; each++)
        text += faults[each] + "\n";
    if (listed_faults > shown)
        text += format("and %zu more\n", listed_faults - shown);
    if (repair_said)
        text += faults[last];
    return text;
}

struct sweep_plan {
    const char* guest;
    bool boots_again; // the next boot recovers, and then the commit is judged
};

class cut_sweep : public campaign, public ::testing::WithParamInterface<volume_kind> {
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

    void sweep(const fs::path& kernel, long wanted, const sweep_plan& plan)
    {
        const volume_kind& kind = GetParam();
        fs::path blank = blank_volume(kind.format, kind.kilobytes, kind.block_size);
        fill_free_space_with_marker(blank);
        u64 workload = seed();
        u32 writes = workload_run(kind, kernel, blank, workload, plan.guest).count_writes();
        ASSERT_FALSE(HasFailure());
        ASSERT_GT(writes, 0u);
        tell("workload writes", writes);
        long survived = 0, preened = 0;
        std::map<std::string, long> preen_stops;
        for (u32 cut : choose_cuts(writes, wanted)) {
            if (time_is_up())
                break;
            workload_run run(kind, kernel, blank, workload, plan.guest);
            std::vector<std::string> faults = run.cut_after(cut);
            if (faults.empty() && plan.boots_again) {
                faults = run.boot_again(kernel, plan.guest, "recover");
                if (faults.empty())
                    faults = judge_commit(run.checks().notes(), run.found());
            }
            if (!faults.empty())
                ADD_FAILURE() << kind.name << ", power cut after write " << cut << " of " << writes
                              << " (seed " << workload << "): " << listed(faults);
            survived += faults.empty();
            tell("cuts made", 1);
            if (is_ext2(kind) && run.preen_stopped())
                preen_stops[*run.preen_stopped()]++;
            else if (is_ext2(kind))
                preened++;
        }
        tell("cuts survived", survived);
        if (is_ext2(kind)) {
            tell("cuts that the preen mended", preened);
            for (const auto& [reason, count] : preen_stops)
                tell("cuts where the preen stopped at: " + reason, count);
        }
    }
};

class power_sweep : public cut_sweep {};
class mixed_sweep : public cut_sweep {};
class commit_sweep : public cut_sweep {};
class save_sweep : public cut_sweep {};

const sweep_plan first_workload = {"sweep", false};
const sweep_plan mixed_workload = {"mixed", false};
const sweep_plan commits = {"commit", true};
const sweep_plan saves = {"saves", false};

TEST_P(power_sweep, cuts_after_every_write)
{
    sweep(campaign_kernel(), count_or(GetParam().first_workload_cuts), first_workload);
}

TEST_P(power_sweep, cuts_after_every_write_where_undefined_behaviour_traps)
{
    sweep(checking_kernel(), count_or(6), first_workload);
}

TEST_P(mixed_sweep, cuts_after_every_write)
{
    sweep(campaign_kernel(), count_or(12), mixed_workload);
}

TEST_P(commit_sweep, cuts_after_every_write)
{
    sweep(campaign_kernel(), count_or(8), commits);
}

TEST_P(save_sweep, cuts_after_every_write)
{
    sweep(campaign_kernel(), count_or(12), saves);
}

const auto kind_name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(volumes, power_sweep, ::testing::ValuesIn(volume_kinds), kind_name);
INSTANTIATE_TEST_SUITE_P(volumes, mixed_sweep, ::testing::ValuesIn(volume_kinds), kind_name);
INSTANTIATE_TEST_SUITE_P(volumes, commit_sweep, ::testing::ValuesIn(volume_kinds), kind_name);
INSTANTIATE_TEST_SUITE_P(volumes, save_sweep, ::testing::ValuesIn(volume_kinds), kind_name);

} // namespace
