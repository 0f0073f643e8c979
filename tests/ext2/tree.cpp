// A tree that mke2fs itself puts on the volume reads back with its bytes and attributes, and removing it
// gives back every block and inode it took.
#include "memory_disk.h"

#include <regex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct tree_volume {
    const char* name;
    u32 block_size;
    std::vector<std::string> options;
};

const tree_volume tree_volumes[] = {
    {"groups_of_1k_blocks", 1024, {"-g", "256"}},
    {"blocks_of_4k", 4096, {}},
};

// The salt shifts the sequence so that files differ from their first byte: salt 0 starts at 0,
// salt 1 at 13. The sequence repeats every 251 bytes, which does not divide a block, so
// neighbouring blocks differ and one read in place of the other shows.
std::string pattern(size_t length, u32 salt)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++)
        bytes[i] = char((i * 7 + salt * 13) % 251);
    return bytes;
}

// FNV-1a in 32 bits; an empty file gives the starting value, 2166136261. Where char is signed, a
// byte from 128 up would without the cast be sign-extended and flip the upper bits of the hash
// too.
u32 fnv(const std::string& bytes)
{
    u32 hash = 2166136261u;
    for (char c : bytes)
        hash = (hash ^ u8(c)) * 16777619u;
    return hash;
}

void set_time(const fs::path& path, time_t seconds)
{
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // Not following links gives a link its own time. Otherwise fast_link would change the time of
    // file_1, and slow_link, whose target does not exist, would make the call fail.
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the time of " + path.string());
}

// Builds the tree under `staging`/tree, and its manifest, in which parents come before their children.
void build_tree(const fs::path& staging, u32 block)
{
    fs::path top = staging / "tree";
    fs::create_directories(top / "a" / "b" / "c");
    fs::create_directories(top / "many");
    fs::create_directories(top / "empty");
    // After the sizes around one block, 13 blocks go past the inode's twelve direct pointers into
    // the indirect block. With 1024-byte blocks that maps 256 more, so 300 blocks go beyond 12 +
    // 256 = 268 into the double indirect block; with 4096 bytes they stay within 12 + 1024.
    const size_t sizes[] = {0, 1, block - 1, block, block + 1, 13 * size_t(block), 300 * size_t(block) + 5};
    u32 salt = 0;
    for (size_t size : sizes)
        write_file(top / ("file_" + std::to_string(size)), pattern(size, salt++));
    write_file(top / "a" / "b" / "c" / "deep", pattern(3000, salt++));
    // Each directory entry takes 32 bytes, 8 and a name of 23 or 24 rounded up, so the 60 fill
    // 1920 bytes: more than one block of 1024, less than one of 4096.
    for (int i = 0; i < 60; i++)
        write_file(top / "many" / ("name_with_some_length_" + std::to_string(i)), pattern(i, salt++));
    {
        write_file(top / "sparse", "");
        int fd = ::open((top / "sparse").c_str(), O_WRONLY);
        if (fd < 0 || pwrite(fd, "z", 1, 100 * off_t(block)) != 1)
            throw std::runtime_error("cannot make the sparse file");
        ::close(fd);
    }
    fs::create_symlink("file_1", top / "fast_link");
    fs::create_symlink(std::string(100, 'l') + "/target", top / "slow_link");
    fs::permissions(top / "file_1", fs::perms(0600));
    fs::permissions(top / "file_0", fs::perms(04755));
    fs::permissions(top / "a", fs::perms(0700));
    // The empty file holds its place early: its name counts in the size of the top directory
    // below, though it gets no line of its own.
    write_file(top / "MANIFEST", "");

    std::vector<fs::path> order;
    order.push_back(top);
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename() != "MANIFEST")
            order.push_back(it->path());
    time_t when = 900000000;
    // The time grows before its use, so the last path gets 900003600 and each one before it an
    // hour more; no two share a time.
    for (auto each = order.rbegin(); each != order.rend(); ++each)
        set_time(*each, when += 3600);

    set_time(top, 900000000);
    std::string manifest;
    for (const fs::path& path : order) {
        struct stat status;
        if (lstat(path.c_str(), &status) != 0)
            throw std::runtime_error("cannot stat " + path.string());
        std::string name = "/" + path.lexically_relative(staging).string();
        char kind = S_ISDIR(status.st_mode) ? 'd' : S_ISLNK(status.st_mode) ? 'l' : 'f';
        u64 size = status.st_size;
        u32 sum = 0;
        // A directory's size in bytes depends on the host's filesystem, so the manifest gives its
        // number of entries instead, 0 for an empty one.
        if (kind == 'd')
            size = std::distance(fs::directory_iterator(path), fs::directory_iterator());
        else if (kind == 'f')
            sum = fnv(read_file(path));
        manifest +=
            format("%c %s %u %u %u %llu %lu %u", kind, name.c_str(), status.st_mode & 07777, status.st_uid,
                   status.st_gid, (unsigned long long)size, (unsigned long)status.st_mtime, sum);
        if (kind == 'l')
            manifest += " " + fs::read_symlink(path).string();
        manifest += "\n";
    }
    write_file(top / "MANIFEST", manifest);
    set_time(top, 900000000);
}

std::string free_counts(const std::string& stats)
{
    std::smatch blocks, inodes;
    std::regex_search(stats, blocks, std::regex(R"(Free blocks:\s+(\d+))"));
    std::regex_search(stats, inodes, std::regex(R"(Free inodes:\s+(\d+))"));
    return blocks[1].str() + " blocks, " + inodes[1].str() + " inodes";
}

void PrintTo(const tree_volume& kind, std::ostream* out)
{
    *out << kind.name;
}

class tree : public memory_root, public ::testing::WithParamInterface<tree_volume> {
protected:
    ext2_volume volume_with(const fs::path& staging)
    {
        const tree_volume& kind = GetParam();
        ext2_volume root = bare_root();
        root.kilobytes = 4 * KB;
        root.block_size = kind.block_size;
        root.mke2fs_options = kind.options;
        root.mke2fs_options.insert(root.mke2fs_options.end(), {"-d", staging.string()});
        root.add_program("/sbin/init", guest_program("ext2", "tree_readback"));
        return root;
    }
};

TEST_P(tree, made_by_mke2fs_reads_back_and_leaves_nothing_behind)
{
    temporary_folder with_tree, without_tree;
    build_tree(with_tree.path(), GetParam().block_size);

    // The same volume without the tree gives the counts that its removal must restore.
    fs::path reference = without_tree.path() / "reference.img";
    // The staging folder is an empty one inside, as the outer folder also receives the image being
    // made.
    fs::create_directories(without_tree.path() / "empty");
    volume_with(without_tree.path() / "empty").make(reference);
    std::string expected = free_counts(run_tool({"debugfs", "-R", "stats", reference}).output);

    boot_with(volume_with(with_tree.path()));
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    EXPECT_GT(checks().passed(), 100u);
    tool_result judged = check_volume();
    EXPECT_EQ(judged.status, 0) << judged.output;
    EXPECT_EQ(free_counts(debugfs("stats")), expected);
}

INSTANTIATE_TEST_SUITE_P(volumes, tree, ::testing::ValuesIn(tree_volumes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
