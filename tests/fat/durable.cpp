// What fsync confirmed survives a power cut, and a full volume stays consistent: the guest replaces,
// renames, moves, cuts short and removes files and directories, makes and grows directories and syncs
// their parents, or fills the volume with several writers. The scenario cuts the power once the guest is
// done, or after each of its sector writes in turn, and lets fsck.fat judge and repair the disk.
#include "fat_tools.h"

#include <support/stale_marker.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

namespace {

class durable : public fat_scenario {
protected:
    void boot_mode(const fs::path& image, const std::string& mode)
    {
        use_disk(drive_slot::hda, image);
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("fat", "durable"));
        root.add_file("/mode", mode);
        use_disk(drive_slot::hdc, root);
        boot(kernel_image());
    }

    // The power goes as soon as the guest has seen its last fsync return.
    void cut_when_done()
    {
        ASSERT_TRUE(run_until_checks_done(300s)) << report();
        handheld().cut_power();
    }

    // fsck.fat repairs what it must; a second look then finds nothing.
    void repair()
    {
        fs::path disk = disk_file(drive_slot::hda);
        repaired_ = run_tool({"fsck.fat", "-a", disk});
        EXPECT_LT(repaired_.status, 2) << repaired_.output;
        tool_result again = run_tool({"fsck.fat", "-n", disk});
        EXPECT_EQ(again.status, 0) << again.output;
    }

    // The attribute letters that mattrib shows before the name.
    static std::string attributes_of(const fs::path& image, const std::string& name)
    {
        std::string shown = tool_output({"mattrib", "-i", image, "::/" + name});
        return shown.substr(0, shown.find("::"));
    }

    tool_result repaired_;
};

struct width {
    const char* name;
    std::vector<std::string> format;
    u32 kilobytes;
};

const width widths[] = {
    {"fat12", {"-F", "12"}, 1440},
    {"fat16", {"-F", "16", "-s", "1"}, 4096},
    {"fat32", {"-F", "32", "-s", "1"}, 34816},
};

// One boot of a workload on a copy of the image, with the power cut after that many sector writes to the
// volume (0: never). Gives the writes made, and keeps what the guest had seen synced.
class cut_run : public durable {
public:
    void TestBody() override {}

    u32 run(const fs::path& image, const std::string& mode, u32 cut)
    {
        boot_mode(image, mode);
        u32 written = 0;
        drive(drive_slot::hda).on_sector_written = [&, cut](u32) {
            if (++written == cut)
                handheld().cut_power();
        };
        if (cut) {
            EXPECT_EQ(run_to_end(300s), ending::power_cut) << report();
        } else {
            EXPECT_TRUE(run_until_checks_done(300s)) << report();
        }
        EXPECT_TRUE(checks().failures().empty()) << report();
        for (const std::string& note : checks().notes())
            synced.push_back(note);
        return written;
    }

    bool saw(const char* note) const { return std::find(synced.begin(), synced.end(), note) != synced.end(); }

    std::vector<std::string> synced;
};

class swept : public durable {
protected:
    // Runs the workload whole to count its writes, then once cut after each of them; judges each disk
    // after fsck.fat's repair, which must leave nothing for a second look, nor a file that holds the bytes
    // of one deleted before the workload. `deleted` may leave more deleted files over the marker.
    void sweep(const fs::path& image, const std::string& mode,
               const std::function<void(const cut_run&, const fs::path&, const std::string&)>& judge,
               const std::function<void()>& deleted = {})
    {
        fill_free_space_with_marker(image);
        if (deleted)
            deleted();
        u32 writes;
        {
            cut_run whole;
            writes = whole.run(image, mode, 0);
        }
        ASSERT_GT(writes, 4u);
        for (u32 cut = 1; cut <= writes && !HasFailure(); cut++) {
            SCOPED_TRACE(format("power cut at write %u of %u", cut, writes));
            cut_run cycle;
            cycle.run(image, mode, cut);
            fs::path disk = cycle.disk_file(drive_slot::hda);
            tool_result repaired = run_tool({"fsck.fat", "-a", disk});
            EXPECT_LT(repaired.status, 2) << repaired.output;
            tool_result again = run_tool({"fsck.fat", "-n", disk});
            EXPECT_EQ(again.status, 0) << repaired.output << again.output;
            fs::path found = cycle.folder() / "found";
            fs::create_directory(found);
            run_tool({"mcopy", "-s", "-n", "-i", disk, "::/*", found.string() + "/"});
            // fsck.fat makes each chain that no entry names into a file of the root: a cluster taken in the
            // FAT before a cut let anything name it shows what the free space held.
            static const std::regex salvaged(R"(FSCK[0-9]{4}\.REC)");
            for (const std::string& holder : holders_of_marker(found))
                if (!std::regex_match(holder, salvaged))
                    ADD_FAILURE() << "/" << holder << " holds bytes of a deleted file\n" << repaired.output;
            judge(cycle, disk, repaired.output);
        }
    }
};

class after_fsync : public swept, public ::testing::WithParamInterface<width> {};

TEST_P(after_fsync, a_cut_keeps_replaced_renamed_and_moved_files)
{
    fs::path image = make_volume(GetParam().format, GetParam().kilobytes);
    put_file(image, "data", pattern(3000, 1));
    put_file(image, "old.bin", pattern(5000, 4));
    make_directory(image, "sub");
    make_directory(image, "sub/moved dir");
    put_file(image, "sub/moved dir/inner.bin", pattern(9000, 5));
    // Attributes and a time of its own, which the moved file must keep.
    tool_output({"mattrib", "-i", image, "+r", "+h", "::/old.bin"});
    std::string attributes = attributes_of(image, "old.bin");
    std::string dated = list_directory(image, "old.bin");
    boot_mode(image, "replace");
    cut_when_done();
    repair();

    fs::path disk = disk_file(drive_slot::hda);
    EXPECT_TRUE(same_bytes(get_file(disk, "data"), pattern(7000, 2))) << repaired_.output;
    EXPECT_TRUE(same_bytes(get_file(disk, "sub/Moved File.bin"), pattern(5000, 4))) << repaired_.output;
    EXPECT_TRUE(same_bytes(get_file(disk, "moved here/inner.bin"), pattern(9000, 5))) << repaired_.output;
    std::string listing = list_directory(disk, "");
    EXPECT_EQ(listing.find("data.new"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("OLD"), std::string::npos) << listing;
    EXPECT_EQ(list_directory(disk, "sub").find("moved dir"), std::string::npos);
    EXPECT_EQ(attributes_of(disk, "sub/Moved File.bin"), attributes);
    // The date and time columns of the listing, after the name and the size.
    std::regex stamp(R"(\d{4}-\d\d-\d\d +\d+:\d\d)");
    std::smatch before, after;
    std::string moved = list_directory(disk, "sub/Moved File.bin");
    ASSERT_TRUE(std::regex_search(dated, before, stamp)) << dated;
    ASSERT_TRUE(std::regex_search(moved, after, stamp)) << moved;
    EXPECT_EQ(after.str(), before.str());
}

TEST_P(after_fsync, a_cut_keeps_new_directories)
{
    fs::path image = make_volume(GetParam().format, GetParam().kilobytes);
    make_directory(image, "sub");
    boot_mode(image, "mkdir");
    cut_when_done();
    repair();

    fs::path disk = disk_file(drive_slot::hda);
    EXPECT_EQ(repaired_.output.find("Deleting"), std::string::npos) << repaired_.output;
    EXPECT_NE(list_directory(disk, "").find("empty"), std::string::npos) << repaired_.output;
    EXPECT_TRUE(same_bytes(get_file(disk, "sub/made/inside.bin"), pattern(5000, 3))) << repaired_.output;
    EXPECT_NE(list_directory(disk, "sub/made").find("deeper"), std::string::npos) << repaired_.output;
}

// fsync and a cut while other programs keep the volume busy: every sync succeeds, and what it confirmed is
// on the disk.
TEST_P(after_fsync, a_cut_keeps_what_was_synced_beside_busy_writers)
{
    fs::path image = make_volume(GetParam().format, GetParam().kilobytes);
    boot_mode(image, "busy");
    cut_when_done();
    repair();

    fs::path disk = disk_file(drive_slot::hda);
    for (u32 round = 0; round < 12; round++) {
        std::string name = "synced" + std::to_string(round);
        EXPECT_TRUE(same_bytes(get_file(disk, name), pattern(3000 + round * 700, round))) << name << "\n"
                                                                                          << repaired_.output;
    }
}

TEST_P(after_fsync, a_cut_at_any_write_of_growing_directories_brings_no_old_entries_to_light)
{
    fs::path image = make_volume(GetParam().format, GetParam().kilobytes);
    make_directory(image, "sub");
    put_file(image, "keep.bin", pattern(6000, 6));
    std::smatch found;
    std::string chain = tool_output({"mshowfat", "-i", image, "::/keep.bin"});
    ASSERT_TRUE(std::regex_search(chain, found, std::regex(R"(<(\d+))"))) << chain;
    // Entries of a deleted directory in the clusters that come next, each naming the clusters of keep.bin.
    std::string ghosts;
    for (int i = 0; i < 64; i++) {
        std::string entry(32, '\0');
        std::string name = format("GHOST%02d BIN", i);
        entry.replace(0, 11, name);
        entry[11] = 0x20;
        u32 start = std::stoul(found[1]);
        entry[26] = static_cast<char>(start & 0xff);
        entry[27] = static_cast<char>(start >> 8);
        entry[28] = static_cast<char>(6000 & 0xff);
        entry[29] = static_cast<char>(6000 >> 8);
        ghosts += entry;
    }
    auto deleted_ghosts = [&] {
        put_file(image, "ghosts", ghosts);
        tool_output({"mdel", "-i", image, "::/ghosts"});
    };

    sweep(
        image, "grow",
        [&](const cut_run& cycle, const fs::path& disk, const std::string& repaired) {
            std::string everything = run_tool({"mdir", "-/", "-a", "-i", disk, "::/"}).output;
            EXPECT_EQ(everything.find("GHOST"), std::string::npos) << repaired << everything;
            EXPECT_TRUE(same_bytes(get_file(disk, "keep.bin"), pattern(6000, 6))) << repaired;
            if (cycle.saw("made"))
                EXPECT_NE(list_directory(disk, "sub").find("new"), std::string::npos) << repaired;
            if (cycle.saw("grown"))
                for (int i = 0; i < 20; i++)
                    EXPECT_NE(get_file(disk, format("sub/f%d", i)).find("<missing"), 0u) << repaired;
        },
        deleted_ghosts);
}

TEST_P(after_fsync, a_cut_at_any_write_of_a_safe_replace_and_a_move_leaves_the_old_bytes_or_the_new)
{
    fs::path image = make_volume(GetParam().format, GetParam().kilobytes);
    put_file(image, "data", pattern(3000, 1));
    put_file(image, "other", pattern(1000, 3));
    make_directory(image, "sub");
    sweep(image, "swap", [&](const cut_run& cycle, const fs::path& disk, const std::string& repaired) {
        std::string data = get_file(disk, "data");
        std::string kept = get_file(disk, "sub/kept");
        if (cycle.saw("moved")) {
            EXPECT_TRUE(same_bytes(kept, pattern(7000, 2))) << repaired;
        } else if (cycle.saw("replaced")) {
            // Moving: under one name or the other.
            EXPECT_TRUE(data == pattern(7000, 2) || kept == pattern(7000, 2)) << repaired;
        } else if (data != pattern(7000, 2)) {
            EXPECT_TRUE(same_bytes(data, pattern(3000, 1))) << repaired;
        }
    });
}

TEST_P(after_fsync, a_cut_at_any_write_of_an_unlink_or_a_truncate_leaves_the_old_file_or_the_new)
{
    fs::path image = make_volume(GetParam().format, GetParam().kilobytes);
    put_file(image, "gone", pattern(5000, 7));
    put_file(image, "short", pattern(6000, 8));
    put_file(image, "other", pattern(1000, 3));
    sweep(image, "remove", [&](const cut_run& cycle, const fs::path& disk, const std::string& repaired) {
        std::string gone = get_file(disk, "gone");
        std::string cut_short = get_file(disk, "short");
        if (cycle.saw("removed")) {
            EXPECT_EQ(gone.find("<missing"), 0u) << repaired;
        } else if (gone.find("<missing") != 0) {
            EXPECT_TRUE(same_bytes(gone, pattern(5000, 7))) << repaired;
        }
        if (cycle.saw("removed") || cut_short != pattern(6000, 8))
            EXPECT_TRUE(same_bytes(cut_short, pattern(1000, 8))) << repaired;
    });
}

TEST_P(after_fsync, a_cut_at_any_write_of_names_across_sectors_leaves_the_old_name_or_the_new)
{
    fs::path image = make_volume(GetParam().format, GetParam().kilobytes);
    // Three entries each: the sixth name begins in the last entry of the root's first sector, the eleventh
    // in the last of its second.
    auto numbered = [](int i) { return format("long name number %02d.txt", i); };
    for (int i = 1; i <= 11; i++)
        put_file(image, numbered(i), i == 6 ? "" : pattern(600 + i, i));
    // Every free cluster holds a marker, which no file may show after a cut.
    std::smatch counts;
    std::string checked = run_tool({"fsck.fat", "-n", image}).output;
    ASSERT_TRUE(std::regex_search(checked, counts, std::regex(R"((\d+)/(\d+) clusters)"))) << checked;
    std::string boot = read_file(image).substr(0, 512);
    u32 free_bytes = static_cast<u32>(std::stoul(counts[2]) - std::stoul(counts[1])) * le_at(boot, 0x0b, 2) *
                     static_cast<u8>(boot[0x0d]);
    std::string marker;
    while (marker.size() < free_bytes)
        marker += "stale ";
    marker.resize(free_bytes);
    put_file(image, "marker", marker);
    tool_output({"mdel", "-i", image, "::/marker"});
    const std::string renamed = "long name number 11, renamed to a longer one.txt";
    const std::string created = "a new long name here.txt";
    sweep(image, "across", [&](const cut_run& cycle, const fs::path& disk, const std::string& repaired) {
        // A half-written name would be left as a fragment that fsck.fat does not mend, or as a second
        // entry that shares the file's clusters.
        EXPECT_FALSE(std::regex_search(repaired, std::regex("LFN sequence|Not auto-correcting|share clusters|"
                                                            "starts within|Unfinished|checksum")))
            << repaired;
        std::set<std::string> listed;
        std::istringstream bare(run_tool({"mdir", "-b", "-i", disk, "::/"}).output);
        for (std::string line; std::getline(bare, line);)
            listed.insert(line.substr(line.rfind('/') + 1));
        std::set<std::string> known = {renamed, created};
        for (int i = 1; i <= 11; i++)
            known.insert(numbered(i));
        for (const std::string& name : listed)
            EXPECT_TRUE(known.contains(name)) << name << "\n" << repaired;
        for (int i = 1; i <= 10; i++)
            if (i != 6)
                EXPECT_TRUE(same_bytes(get_file(disk, numbered(i)), pattern(600 + i, i))) << repaired;
        if (cycle.saw("removed"))
            EXPECT_FALSE(listed.contains(numbered(6))) << repaired;
        // Under one name or the other, never both.
        EXPECT_NE(listed.contains(numbered(11)), listed.contains(renamed)) << repaired;
        EXPECT_TRUE(
            same_bytes(get_file(disk, listed.contains(renamed) ? renamed : numbered(11)), pattern(611, 11)))
            << repaired;
        if (cycle.saw("renamed"))
            EXPECT_TRUE(listed.contains(renamed)) << repaired;
        if (cycle.saw("created"))
            EXPECT_TRUE(same_bytes(get_file(disk, created), pattern(700, 9))) << repaired;
        else if (listed.contains(created))
            EXPECT_TRUE(pattern(700, 9).starts_with(get_file(disk, created))) << repaired;
    });
}

class fat12_entries : public swept {};

// A 12-bit entry at byte 511 of a FAT sector, or at 1023 of two, ends in the next sector: clusters 341 and
// 682 of every 1024. Two files that the tools made take the clusters below each, and the volume has four
// free clusters before the first and the rest from just below the second, where two files grow in turn.
// A cut between the two sectors of an entry must not link a growing file into the others.
TEST_F(fat12_entries, a_cut_between_the_sectors_of_an_entry_leaves_the_other_files_whole)
{
    fs::path image = make_volume({"-F", "12", "-s", "1"}, 1440);
    constexpr u32 cluster = 512;
    const std::string below = pattern(337 * cluster, 21), between = pattern(335 * cluster, 22);
    put_file(image, "below", below);
    put_file(image, "gap", pattern(4 * cluster, 23));
    put_file(image, "between", between);
    tool_output({"mdel", "-i", image, "::/gap"});
    std::string chains = tool_output({"mshowfat", "-i", image, "::/below"}) +
                         tool_output({"mshowfat", "-i", image, "::/between"});
    ASSERT_NE(chains.find("<2-338>"), std::string::npos) << chains;
    ASSERT_NE(chains.find("<343-677>"), std::string::npos) << chains;
    auto confirmed = [](const cut_run& cycle, char which) {
        u32 length = 0;
        for (const std::string& note : cycle.synced)
            if (note.size() > 2 && note[0] == which && note[1] == ' ')
                length = std::max<u32>(length, static_cast<u32>(std::stoul(note.substr(2))));
        return length;
    };
    sweep(image, "straddle", [&](const cut_run& cycle, const fs::path& disk, const std::string& repaired) {
        EXPECT_TRUE(same_bytes(get_file(disk, "below"), below)) << repaired;
        EXPECT_TRUE(same_bytes(get_file(disk, "between"), between)) << repaired;
        for (char which : {'a', 'b'}) {
            std::string name = std::string("grow_") + which;
            std::string grown = get_file(disk, name);
            u32 length = confirmed(cycle, which);
            if (!length && grown.starts_with("<missing"))
                continue;
            std::string whole = pattern(6 * cluster, which == 'a' ? 10 : 11);
            EXPECT_GE(grown.size(), length) << name << "\n" << repaired;
            EXPECT_TRUE(whole.starts_with(grown)) << name << "\n" << repaired;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(widths, after_fsync, ::testing::ValuesIn(widths),
                         [](const auto& info) { return std::string(info.param.name); });

// What the FAT32 information sector says of the free clusters before the mount.
enum class free_count { as_made, stale_zero, stale_low, past_the_clusters };

struct full_volume {
    int fat_bits;
    int cluster_sectors;
    int writers;
    free_count counted = free_count::as_made;
};

std::vector<full_volume> full_volumes()
{
    std::vector<full_volume> all;
    for (int bits : {12, 16, 32})
        for (int sectors : {1, 2, 4, 8})
            for (int writers : {1, 4})
                all.push_back({bits, sectors, writers});
    // A count that another system left wrong: the FAT itself says whether there is room.
    for (free_count counted : {free_count::stale_zero, free_count::stale_low, free_count::past_the_clusters})
        all.push_back({32, 1, 1, counted});
    return all;
}

const char* const free_count_names[] = {"", "_stale_free_count_of_0", "_stale_free_count_of_3",
                                        "_free_count_past_the_clusters"};

class filled : public durable, public ::testing::WithParamInterface<full_volume> {};

TEST_P(filled, to_the_last_cluster_the_volume_stays_consistent)
{
    const full_volume& kind = GetParam();
    // The smallest volumes that mkfs.fat makes of each width, for FAT32 below its usual minimum.
    u32 kilobytes = kind.fat_bits == 12 ? 1440 : kind.fat_bits == 16 ? 4096u * kind.cluster_sectors : 8192;
    fs::path image = make_volume(
        {"-F", std::to_string(kind.fat_bits), "-s", std::to_string(kind.cluster_sectors)}, kilobytes);
    if (kind.counted != free_count::as_made) {
        std::string bytes = read_file(image);
        u32 fsinfo = le_at(bytes, 0x30, 2) * le_at(bytes, 0x0b, 2) + 0x1e8;
        u32 made = le_at(bytes, fsinfo, 4);
        u32 wrong = kind.counted == free_count::stale_zero  ? 0
                    : kind.counted == free_count::stale_low ? 3
                                                            : made + 2; // all but the root's, and 2
        set_le(bytes, fsinfo, 4, wrong);
        write_file(image, bytes);
    }
    boot_mode(image, "fill " + std::to_string(kind.writers));
    ASSERT_TRUE(run_until_checks_done(600s)) << report();

    fs::path disk = disk_file(drive_slot::hda);
    tool_result judged = run_tool({"fsck.fat", "-n", disk});
    EXPECT_EQ(judged.status, 0) << judged.output;
    if (kind.fat_bits == 32) {
        std::smatch counts;
        ASSERT_TRUE(std::regex_search(judged.output, counts, std::regex(R"(files, (\d+)/(\d+) clusters)")))
            << judged.output;
        std::string bytes = read_file(disk);
        u32 fsinfo = le_at(bytes, 0x30, 2) * le_at(bytes, 0x0b, 2);
        EXPECT_EQ(le_at(bytes, fsinfo + 0x1e8, 4), std::stoul(counts[2]) - std::stoul(counts[1]));
    }
}

INSTANTIATE_TEST_SUITE_P(geometries, filled, ::testing::ValuesIn(full_volumes()), [](const auto& info) {
    return format("fat%d_%d_sectors_%d_writers%s", info.param.fat_bits, info.param.cluster_sectors,
                  info.param.writers, free_count_names[static_cast<int>(info.param.counted)]);
});

} // namespace
