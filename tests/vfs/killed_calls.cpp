// A kill never fails a read of the disk: calls killed while they wait for it, on every kind of volume,
// finish or change nothing, and leave the volumes whole for their checkers.
#include <support/scenario.h>

namespace {

constexpr int files_of_each_kind = 3;
constexpr u32 big_size = 2 << 20;
constexpr u32 small_size = 20 << 10;
// With 1 KB blocks, ext2 maps 12 blocks directly and 256 through the indirect block, 268 KB in
// all, so 300 KB reaches into the double indirect block too.
constexpr u32 gone_size = 300 << 10;
constexpr int walked_files = 80;
constexpr u16 user = 1000;

// The letters repeat every 26 bytes, as 7 and 26 share no factor. Salt 1 gives "bip...", and salts
// 0 to 2 differ at every offset, so one file's bytes can't pass for another's.
std::string pattern(size_t size, int salt)
{
    std::string bytes(size, '\0');
    for (size_t at = 0; at < size; at++)
        bytes[at] = static_cast<char>('a' + (at * 7 + salt) % 26);
    return bytes;
}

// The files that the guest's calls work on, as paths below a volume's root and their contents.
std::map<std::string, std::string> files_of_the_calls()
{
    std::map<std::string, std::string> files;
    for (int n = 0; n < files_of_each_kind; n++) {
        std::string number = std::to_string(n);
        files["big" + number] = pattern(big_size, n);
        files["d" + number + "/f"] = pattern(small_size, n);
        files["gone" + number] = pattern(gone_size, n);
        files["mv" + number + "/f"] = pattern(small_size, n);
        files["walk" + number + "/sub/deep"] = pattern(small_size, n);
        for (int i = 0; i < walked_files; i++)
            files["walk" + number + "/e" + std::to_string(i)] = "entry " + std::to_string(i);
    }
    return files;
}

class killed_calls : public scenario {
protected:
    killed_calls()
    {
        write_file(folder() / "mtoolsrc", "DEFAULT_CODEPAGE=437\nMTOOLS_SKIP_CHECK=1\n");
        // The 1 replaces any MTOOLSRC the host already has. This must come before fat_of_the_calls
        // runs mcopy.
        setenv("MTOOLSRC", (folder() / "mtoolsrc").c_str(), 1);
    }

    ext2_volume ext2_of_the_calls()
    {
        ext2_volume volume;
        volume.kilobytes = 16 * KB;
        // Must name the same id as user, so that this user may create, rename and remove names in
        // the volume's root.
        volume.mke2fs_options = {"-E", "root_owner=1000:1000"};
        for (const auto& [path, contents] : files_of_the_calls()) {
            // The leading slash ends the loop below: the parents of a relative path run out at an
            // empty path, never at "/". For /walk0/sub/deep it adds /walk0/sub, then /walk0, and
            // again for each further file there.
            fs::path inside = "/" + path;
            for (fs::path parent = inside.parent_path(); parent != "/"; parent = parent.parent_path())
                volume.add_directory(parent).owner = user;
            volume.add_file(inside, contents).owner = user;
        }
        return volume;
    }

    fs::path fat_of_the_calls(const std::vector<std::string>& format)
    {
        fs::path tree = folder() / "fat-tree";
        for (const auto& [path, contents] : files_of_the_calls()) {
            fs::create_directories((tree / path).parent_path());
            write_file(tree / path, contents);
        }
        fs::path image = folder() / "fat.img";
        std::vector<std::string> making = {"mkfs.fat", "-C"};
        making.insert(making.end(), format.begin(), format.end());
        // With -C, mkfs.fat creates the image itself and takes its size in kilobytes, here 40 MB.
        making.insert(making.end(), {image.string(), std::to_string(40 * KB)});
        tool_output(making);
        std::vector<std::string> copying = {"mcopy", "-s", "-i", image.string()};
        // Only the top entries are named, since -s copies what lies below them. The target in the
        // image must come last.
        for (const auto& top : fs::directory_iterator(tree))
            copying.push_back(top.path().string());
        copying.push_back("::/");
        tool_output(copying);
        return image;
    }
};

struct fat_kind {
    const char* name;
    std::vector<std::string> format; // mkfs.fat's
};

void PrintTo(const fat_kind& kind, std::ostream* out)
{
    *out << kind.name;
}

class killed_calls_beside : public killed_calls, public ::testing::WithParamInterface<fat_kind> {};

TEST_P(killed_calls_beside, finish_or_change_nothing_and_leave_every_volume_whole)
{
    ext2_volume root = guest_root("vfs", "killed_calls");
    for (const char* point : {"/ext2", "/fat"})
        root.add_directory(point);
    use_disk(drive_slot::hdc, root);
    use_disk(drive_slot::hda, ext2_of_the_calls());
    use_disk(drive_slot::hdb, fat_of_the_calls(GetParam().format));
    boot();
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    // The checkers below read the disk files from the host, so the guest must have powered off
    // first: until then a volume may still be changing.
    EXPECT_EQ(run_to_end(60s), ending::powered_off) << report();
    for (const char* complaint :
         {"EXT2-fs error", "EXT2-fs panic", "read-only", "failed", "Filesystem panic"})
        EXPECT_FALSE(log().contains(complaint)) << log();
    // Both checkers only read: -n answers no to every repair. Without -f, e2fsck would pass over a
    // volume marked clean. Status 0 means that nothing was found wrong.
    for (auto [slot, checker, mode] :
         {std::tuple{drive_slot::hda, "e2fsck", "-fn"}, std::tuple{drive_slot::hdb, "fsck.fat", "-n"}}) {
        tool_result judged = run_tool({checker, mode, disk_file(slot)});
        EXPECT_EQ(judged.status, 0) << judged.output;
    }
}

// Clusters of 4 sectors make about 20,000 on 40 MB, within FAT16's limit of some 65,000. Clusters
// of one sector make about 80,000, enough for FAT32.
INSTANTIATE_TEST_SUITE_P(volumes, killed_calls_beside,
                         ::testing::Values(fat_kind{"fat16", {"-F", "16", "-s", "4"}},
                                           fat_kind{"fat32", {"-F", "32", "-s", "1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
