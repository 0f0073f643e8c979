// The edges of what a FAT volume holds: dates past 2038 and out of any calendar, names at the longest
// that a volume takes, a file cut short inside a sector and then mapped from the disk, writes into the
// last free clusters; and FAT32 volumes whose FAT gives the root's cluster to a file, or away.
#include "fat_tools.h"

namespace {

// The year has seven bits, so 2107 (127 << 9) is the last that fits. Month and day are not
// checked, which lets the table below build month 13 or day 0. For 19 January 2038 the result is
// 58 << 9 | 1 << 5 | 19 = 0x7433.
constexpr u16 dos_date(int year, int month, int day)
{
    return static_cast<u16>((year - 1980) << 9 | month << 5 | day);
}

// Seconds are stored halved, so an odd second is lost: 03:14:06 gives 3 << 11 | 14 << 5 | 3 =
// 0x19c3, and 03:14:07 gives the same.
constexpr u16 dos_time(int hour, int minute, int second)
{
    return static_cast<u16>(hour << 11 | minute << 5 | second / 2);
}

struct dated {
    const char* name;  // as the guest opens it
    const char* entry; // the short name on the disk
    u16 time;
    u16 date;
};

class edges : public fat_scenario {
protected:
    // The top four bits of a FAT32 entry are reserved and not part of the cluster number, so they
    // are masked off before anything is compared.
    static u32 fat32_entry(const std::string& bytes, const geometry& g, u32 cluster)
    {
        return le_at(bytes, g.fat_start + 4 * cluster, 4) & 0x0fffffff;
    }

    // Every copy of the FAT gets the value; otherwise the copies would disagree, and the outcome
    // would depend on which one the guest reads.
    static void set_fat32_entry(std::string& bytes, const geometry& g, u32 cluster, u32 value)
    {
        for (u32 copy = 0; copy < g.fats; copy++)
            set_le(bytes, g.fat_start + copy * g.fat_length + 4 * cluster, 4, value);
    }

    // A FAT32 volume of small clusters with two files; `damage` changes its bytes.
    fs::path fat32_volume(const std::string& name, void (*damage)(std::string&, const geometry&))
    {
        // FAT32 needs at least 65525 clusters, and 34 MB in clusters of one 512-byte sector gives
        // enough. The 1500 bytes of victim.txt then take three clusters, a chain long enough to
        // walk.
        fs::path image = make_volume({"-F", "32", "-s", "1"}, 34 * 1024);
        put_file(image, "keep.txt", "keep");
        put_file(image, "victim.txt", pattern(1500, 7));
        std::string bytes = read_file(image);
        damage(bytes, geometry_of(bytes));
        fs::path kept = folder() / name;
        write_file(kept, bytes);
        return kept;
    }
};

// The first two lie on either side of 03:14:07 on 19 January 2038, the last second that a signed
// 32-bit time holds, and d2107 is the last moment the DOS fields can express. The others hold
// values that no calendar has but that fit the bits.
const dated dated_files[] = {
    {"d2038a", "D2038A     ", dos_time(3, 14, 6), dos_date(2038, 1, 19)},
    {"d2038b", "D2038B     ", dos_time(3, 14, 8), dos_date(2038, 1, 19)},
    {"d2040", "D2040      ", dos_time(0, 0, 0), dos_date(2040, 1, 1)},
    {"d2107", "D2107      ", dos_time(23, 59, 58), dos_date(2107, 12, 31)},
    {"dzero", "DZERO      ", 0, 0},
    {"dmonth13", "DMONTH13   ", dos_time(12, 0, 0), dos_date(2000, 13, 5)},
    {"dday0", "DDAY0      ", dos_time(12, 0, 0), dos_date(2000, 6, 0)},
    {"dhour25", "DHOUR25    ", dos_time(25, 0, 0), dos_date(2000, 6, 15)},
};

// Entry fields: creation time and date, modification time and date.
constexpr size_t created_at = 14, modified_at = 22;

TEST_F(edges, keep_dates_take_long_names_zero_cut_bytes_and_protect_the_root)
{
    fs::path into_root = fat32_volume("into_root.img", [](std::string& bytes, const geometry& g) {
        // The low half of the start cluster is enough here, as the file sits near the start of a
        // fresh volume.
        u32 cluster = le16_at(bytes, root_entry(bytes, g, "VICTIM  TXT") + 26);
        // Values from 0x0ffffff8 up end a chain, so the loop stops on the file's last cluster. Its
        // end mark is then replaced by a link to the root's cluster, making the root look like a
        // continuation of the file.
        while (fat32_entry(bytes, g, cluster) < 0x0ffffff8)
            cluster = fat32_entry(bytes, g, cluster);
        set_fat32_entry(bytes, g, cluster, g.root_cluster);
    });
    fs::path image = make_volume({"-F", "12", "-s", "1"}, 1440);
    for (const dated& file : dated_files)
        put_file(image, file.name, "1");
    // The stamps are patched into the raw entries once all the files exist, because adding a file
    // afterwards could move or rewrite entries.
    std::string bytes = read_file(image);
    geometry g = geometry_of(bytes);
    for (const dated& file : dated_files) {
        size_t at = root_entry(bytes, g, file.entry);
        for (size_t field : {created_at, modified_at}) {
            set_le16(bytes, at + field, file.time);
            set_le16(bytes, at + field + 2, file.date);
        }
    }
    write_file(image, bytes);

    use_disk(drive_slot::hda, image);
    use_disk(drive_slot::hdb, into_root);
    boot_guest("edges", "");
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    // A guest that stopped early without a failure would otherwise pass; the floor makes sure that
    // the bulk of its checks ran.
    EXPECT_GT(checks().passed(), 60u);

    fs::path disk = disk_file(drive_slot::hda);
    tool_result judged = run_tool({"fsck.fat", "-n", disk});
    EXPECT_EQ(judged.status, 0) << judged.output;
    std::string after = read_file(disk);
    // The raw fields must come back bit for bit, the impossible dates included: a driver that
    // converted and rewrote them would normalise month 13 or day 0. The geometry read before the
    // boot still holds, as the guest does not format the volume.
    for (const dated& file : dated_files) {
        size_t at = root_entry(after, g, file.entry);
        EXPECT_EQ(le16_at(after, at + created_at), file.time) << file.name;
        EXPECT_EQ(le16_at(after, at + created_at + 2), file.date) << file.name;
        if (std::string(file.name) == "d2107")
            continue; // written to: its modification date is the board's day
        EXPECT_EQ(le16_at(after, at + modified_at), file.time) << file.name;
        EXPECT_EQ(le16_at(after, at + modified_at + 2), file.date) << file.name;
    }
    size_t written = root_entry(after, g, "D2107      ");
    EXPECT_NE(le16_at(after, written + modified_at + 2), dos_date(2107, 12, 31));
    // The host never makes this file, so both the entry and its 2038 time come from the guest.
    size_t set = root_entry(after, g, "DSET       ");
    EXPECT_EQ(le16_at(after, set + modified_at), dos_time(3, 14, 6));
    EXPECT_EQ(le16_at(after, set + modified_at + 2), dos_date(2038, 1, 19));

    EXPECT_TRUE(log().contains("file's chain runs into the root directory")) << log();
    std::string into_root_after = read_file(disk_file(drive_slot::hdb));
    geometry g32 = geometry_of(into_root_after);
    // Freeing the victim's chain through its false last link would put 0 in the root's own entry
    // and offer the root's cluster to the next file.
    EXPECT_NE(fat32_entry(into_root_after, g32, g32.root_cluster), 0u);
    EXPECT_EQ(get_file(disk_file(drive_slot::hdb), "keep.txt"), "keep");
}

TEST_F(edges, a_root_that_the_fat_gives_away_is_read_only)
{
    fs::path free_root = fat32_volume("free_root.img", [](std::string& bytes, const geometry& g) {
        // An entry of 0 marks a cluster as free, so an allocation could hand the root's cluster to
        // a new file and overwrite the directory.
        set_fat32_entry(bytes, g, g.root_cluster, 0);
    });
    std::string before = read_file(free_root);
    use_disk(drive_slot::hdb, free_root);
    boot_guest("edges", "free root");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 3u);
    EXPECT_TRUE(log().contains("Directory 1: bad FAT")) << log();
    EXPECT_TRUE(log().contains("root directory's chain meets a free cluster")) << log();
    // The whole image is compared, so even one changed byte, in a FAT, an entry or the information
    // sector, shows that something was written.
    EXPECT_TRUE(same_bytes(read_file(disk_file(drive_slot::hdb)), before));
}

} // namespace
