// The workload of guest/workload.cpp on volumes of each kind that a root may be, judged by e2fsck and by
// what debugfs finds where the model says.
#include "memory_disk.h"

#include <support/seeded.h>

#include <map>
#include <regex>

namespace {

struct volume_kind {
    const char* name;
    u32 block_size;
    std::vector<std::string> options;
};

const volume_kind volume_kinds[] = {
    {"groups_of_1k_blocks", 1024, {"-g", "256"}}, // 16 groups
    {"blocks_of_2k", 2048, {}},
    {"blocks_of_4k", 4096, {}},
    {"revision_0", 1024, {"-r", "0", "-O", "none"}},
};

// What one name should be, as debugfs tells it.
struct expected {
    std::string path;
    std::string type; // as debugfs names it; empty for a name that must not exist
    u32 links = 1;
    std::optional<u64> size;
    std::optional<std::string> contents; // of a file, or the target of a link
    std::string device;                  // "MM:mm"
};

// The value follows from the position in the file, not in the write, and the salt varies it
// between writes: position 7 with salt 1 gives 7 * 31 + 1 = 218.
char pattern_byte(u64 position, u32 salt)
{
    return static_cast<char>((position * 31 + salt) & 0xff);
}

std::string model_of_grow(u32 block)
{
    std::string bytes(3 * block, '\0');
    for (u32 i = 0; i < block + 10; i++)
        bytes[i] = pattern_byte(i, 3);
    return bytes;
}

std::string model_of_sparse(u32 block, u64& size)
{
    // An indirect block holds p pointers of 4 bytes, 256 in a block of 1024. Besides block 0, the
    // loop writes where the mapping changes: the last direct block, 11, the first and last through
    // the indirect block, 12 and 267, and the first through the double indirect one, 268. The last
    // ten bytes open block 524, the first that needs a second table there, so the size is 524 *
    // 1024 + 10 = 536586.
    const u64 p = block / 4;
    size = (12 + 2 * p) * block + 10;
    std::string bytes(size, '\0');
    for (u64 each : {u64{0}, u64{11}, u64{12}, 12 + p - 1, 12 + p}) {
        u64 position = each * block + 7;
        for (u64 i = 0; i < 100; i++)
            bytes[position + i] = pattern_byte(position + i, 1);
    }
    u64 position = (12 + 2 * p) * block;
    for (u64 i = 0; i < 10; i++)
        bytes[position + i] = pattern_byte(position + i, 2);
    return bytes;
}

std::map<std::string, std::string> churned_files(u32 seed, u32 block)
{
    // The churn of the guest, step for step, on a model of the files' contents.
    seeded::splitmix random{seed};
    std::map<std::string, std::string> files;
    // Ten blocks past what the indirect block maps: 278 blocks or 284672 bytes where a block has
    // 1024.
    u64 reach = (12 + u64(block / 4) + 10) * block;
    auto name = [](u32 file) { return "/r/f" + std::to_string(file); };
    for (int step = 0; step < 300; step++) {
        u32 action = random.next() % 10;
        std::string path = name(random.next() % 8);
        if (action < 6) {
            // The position takes two draws whichever way the first goes, which keeps the sequence
            // in step with the guest's. About half of the writes start in the first 16 blocks,
            // around the end of the twelve direct ones.
            u64 position = random.next() % 2 ? random.next() % (16 * block) : random.next() % reach;
            u32 length = random.next() % 3000 + 1;
            std::string& bytes = files[path];
            if (bytes.size() < position + length)
                bytes.resize(position + length, '\0');
            for (u32 i = 0; i < length; i++)
                bytes[position + i] = pattern_byte(position + i, step);
        } else if (action < 8) {
            // The length is drawn before the file is looked up, so a missing file uses up the same
            // draw. A longer length extends the file with zeros, a shorter one cuts it.
            u64 length = random.next() % reach;
            if (auto found = files.find(path); found != files.end())
                found->second.resize(length, '\0');
        } else if (action < 9) {
            std::string target = name(random.next() % 8);
            auto found = files.find(path);
            // Renaming a file to its own name changes nothing; without this test the erase below
            // would lose it. A file already at the target is replaced.
            if (found != files.end() && target != path) {
                files[target] = found->second;
                files.erase(path);
            }
        } else {
            files.erase(path);
        }
    }
    return files;
}

std::vector<expected> model(u32 block, u32 seed)
{
    std::string long_target;
    for (int i = 0; i < 200; i++)
        long_target += char('a' + i % 26);
    u64 sparse_size;
    std::string sparse = model_of_sparse(block, sparse_size);
    std::string grow = model_of_grow(block);
    // A directory has two links and one more for each subdirectory: /w has 4, as d1 and empty are
    // in it.
    std::vector<expected> names = {
        {"/w", "directory", 4},
        {"/w/d1", "directory", 3},
        {"/w/d1/d2", "directory", 2},
        {"/w/d1/d2/sub", ""},
        {"/w/empty", "directory", 2},
        {"/w/grow", "regular", 2, 3 * block, grow},
        {"/w/victim", "regular", 2, 3 * block, grow},
        {"/w/sparse", "regular", 1, sparse_size, sparse},
        {"/w/fast", "symlink", 1, 4, "grow"},
        {"/w/slow", "symlink", 1, 200, long_target},
        {"/w/edge59", "symlink", 1, 59, std::string(59, 'x')},
        {"/w/edge60", "symlink", 1, 60, std::string(60, 'y')},
        {"/w/d1/fifo", "FIFO"},
        {"/w/d1/null", "character special", 1, {}, {}, "01:03"},
        {"/w/d1/hd", "block special", 1, {}, {}, "03:00"},
        {"/w/d2", ""},
        {"/w/gone", ""},
        {"/w/fill", ""},
        {"/w/d1/hard", ""},
    };
    std::map<std::string, std::string> churned = churned_files(seed, block);
    // All eight names get an entry, so a file that the churn removed or never made must be missing
    // from the disk too.
    for (int file = 0; file < 8; file++) {
        std::string path = "/r/f" + std::to_string(file);
        auto found = churned.find(path);
        if (found == churned.end())
            names.push_back({path, ""});
        else
            names.push_back({path, "regular", 1, found->second.size(), found->second});
    }
    return names;
}

std::string field(const std::string& text, const std::string& pattern)
{
    std::smatch found;
    return std::regex_search(text, found, std::regex(pattern)) ? found[1].str() : "";
}

void PrintTo(const volume_kind& kind, std::ostream* out)
{
    *out << kind.name;
}

class workload : public memory_root, public ::testing::WithParamInterface<volume_kind> {};

TEST_P(workload, leaves_the_tree_of_the_model_on_a_sound_volume)
{
    const volume_kind& kind = GetParam();
    ext2_volume root = bare_root();
    root.kilobytes = 4 * KB;
    root.block_size = kind.block_size;
    root.mke2fs_options = kind.options;
    root.add_program("/sbin/init", guest_program("ext2", "workload"));
    // The guest and the model both get this number, so they go through the same churn.
    u32 seed = u32(random()() % 1000000);
    boot_with(root, std::to_string(seed));
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    EXPECT_GT(checks().passed(), 0u);

    tool_result judged = check_volume();
    EXPECT_EQ(judged.status, 0) << judged.output;
    for (const expected& name : model(kind.block_size, seed)) {
        SCOPED_TRACE(name.path);
        std::string status = debugfs("stat " + name.path);
        if (name.type.empty()) {
            EXPECT_EQ(status.find("Inode:"), std::string::npos);
            continue;
        }
        // The match is lazy up to the spaces before Mode, so a type of two words such as
        // "character special" comes whole and without padding.
        EXPECT_EQ(field(status, R"(Type: ([a-zA-Z ]+?)\s+Mode:)"), name.type);
        EXPECT_EQ(field(status, R"(Links: (\d+))"), std::to_string(name.links));
        if (name.size)
            EXPECT_EQ(field(status, R"(Size: (\d+))"), std::to_string(*name.size));
        if (!name.device.empty())
            EXPECT_EQ(field(status, R"(Device major/minor number: (\S+))"), name.device);
        if (name.contents) {
            // debugfs shows a target kept in the inode on this line, as for the 59 characters of
            // edge59; the 60 of edge60 need a block, so the line is absent and cat reads them.
            std::string fast = field(status, R"(Fast link dest: \"(.*)\")");
            std::string contents = fast.empty() ? debugfs("cat " + name.path) : fast;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents, which for
            // sparse are over 500 KB each.
            EXPECT_TRUE(contents == *name.contents) << contents.size() << " bytes differ from the model's";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(volumes, workload, ::testing::ValuesIn(volume_kinds),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
