// The workload that the scenario judges afterwards with the e2fsprogs tools: sparse files through every
// level of pointer blocks, shrinking and growing, links, renames, both kinds of symbolic link, device
// nodes and a full disk. Everything that is written is read back here as well. Then a churn of writes,
// cuts, renames and removals chosen from the seed in the first argument, which the scenario replays on
// its own model; its steps must stay in line with the scenario's.
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>
#include <support/seeded.h>

namespace {

u32 block_size;
u32 pointers; // in a pointer block

char pattern_byte(u64 position, u32 salt)
{
    return static_cast<char>((position * 31 + salt) & 0xff);
}

void fill_pattern(char* buffer, size_t length, u64 position, u32 salt)
{
    for (size_t i = 0; i < length; i++)
        buffer[i] = pattern_byte(position + i, salt);
}

bool matches_pattern(const char* buffer, size_t length, u64 position, u32 salt)
{
    for (size_t i = 0; i < length; i++)
        if (buffer[i] != pattern_byte(position + i, salt))
            return false;
    return true;
}

bool all_zero(const char* buffer, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (buffer[i])
            return false;
    return true;
}

long long seek_to(int fd, u64 position)
{
    long long landed = -1;
    long error =
        kernel_call(call_number::llseek, fd, static_cast<long>(position >> 32),
                    static_cast<long>(position & 0xffffffff), reinterpret_cast<long>(&landed), SEEK_SET);
    return error ? error : landed;
}

u64 blocks_of(const char* path)
{
    stat_record status{};
    CHECK_EQ(lstat(path, &status), 0);
    return status.st_blocks;
}

nlink_t links_of(const char* path)
{
    stat_record status{};
    CHECK_EQ(lstat(path, &status), 0);
    return status.st_nlink;
}

// Returns whether the call failed with that error.
char chunk[4096];
char back[4096];

void sparse_file()
{
    const u64 p = pointers;
    const u64 written[] = {0, 11, 12, 12 + p - 1, 12 + p, 12 + 2 * p, 12 + p + p * p, 12 + p + p * p + p + 1};
    int fd = open("/w/sparse", O_RDWR | O_CREAT | O_LARGEFILE, 0644);
    CHECK_GE(fd, 0);
    for (u64 block : written) {
        u64 position = block * block_size + 7;
        fill_pattern(chunk, 100, position, 1);
        CHECK_EQ(seek_to(fd, position), static_cast<long long>(position));
        CHECK_EQ(write(fd, chunk, 100), 100);
    }
    for (u64 block : written) {
        u64 position = block * block_size + 7;
        CHECK_EQ(seek_to(fd, position - 7), static_cast<long long>(position - 7));
        CHECK_EQ(read(fd, back, 107), 107);
        CHECK(all_zero(back, 7));
        CHECK(matches_pattern(back + 7, 100, position, 1));
    }
    // A hole between two written blocks.
    CHECK_EQ(seek_to(fd, 5 * u64{block_size}), static_cast<long long>(5 * block_size));
    CHECK_EQ(read(fd, back, block_size), static_cast<long>(block_size));
    CHECK(all_zero(back, block_size));
    close(fd);
    // Eight data blocks, and eight pointer blocks: one single, a double with two below it, a triple with
    // one double and two singles below it.
    CHECK_EQ(blocks_of("/w/sparse"), 16u * (block_size / 512));

    // Cutting inside the first block under the double indirect block frees the triple tree and the
    // second single block under the double.
    u64 kept = (12 + p + 5) * block_size - 3;
    fd = open("/w/sparse", O_RDWR | O_LARGEFILE);
    CHECK_EQ(kernel_call(call_number::ftruncate64, fd, 0, static_cast<long>(kept & 0xffffffff),
                         static_cast<long>(kept >> 32)),
             0);
    CHECK_EQ(blocks_of("/w/sparse"), 8u * (block_size / 512));

    // Growing it again gives one single block under the double and a data block.
    u64 position = (12 + 2 * p) * block_size;
    fill_pattern(chunk, 10, position, 2);
    CHECK_EQ(seek_to(fd, position), static_cast<long long>(position));
    CHECK_EQ(write(fd, chunk, 10), 10);
    close(fd);
    CHECK_EQ(blocks_of("/w/sparse"), 10u * (block_size / 512));
}

void shrink_and_grow()
{
    int fd = open("/w/grow", O_RDWR | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    for (u32 done = 0; done < 3 * block_size + 100; done += 100) {
        fill_pattern(chunk, 100, done, 3);
        CHECK_EQ(write(fd, chunk, 100), 100);
    }
    CHECK_EQ(ftruncate(fd, block_size + 10), 0);
    CHECK_EQ(ftruncate(fd, 3 * block_size), 0);
    stat_record status{};
    CHECK_EQ(fstat(fd, &status), 0);
    CHECK_EQ(status.st_size, static_cast<off_t>(3 * block_size));
    // What was cut off stays cut off.
    CHECK_EQ(lseek(fd, block_size, SEEK_SET), static_cast<off_t>(block_size));
    CHECK_EQ(read(fd, back, block_size), static_cast<long>(block_size));
    CHECK(matches_pattern(back, 10, block_size, 3));
    CHECK(all_zero(back + 10, block_size - 10));
    close(fd);
}

void links_and_renames()
{
    CHECK_EQ(link("/w/grow", "/w/d1/hard"), 0);
    CHECK_EQ(links_of("/w/grow"), 2u);
    CHECK(failed_with(link("/w/d1", "/w/d1-again"), EPERM));
    CHECK_EQ(rename("/w/d1/hard", "/w/d2/moved"), 0);
    CHECK(failed_with(access("/w/d1/hard", F_OK), ENOENT));

    // A rename over a file drops the file that was there.
    int fd = open("/w/victim", O_WRONLY | O_CREAT, 0644);
    CHECK_EQ(write(fd, "doomed", 6), 6);
    close(fd);
    CHECK_EQ(rename("/w/d2/moved", "/w/victim"), 0);
    CHECK_EQ(links_of("/w/grow"), 2u);

    // A directory moved to another parent takes its link count along.
    CHECK_EQ(mkdir("/w/d2/sub", 0755), 0);
    CHECK_EQ(links_of("/w"), 4u);
    CHECK_EQ(rename("/w/d2", "/w/d1/d2"), 0);
    CHECK_EQ(links_of("/w"), 3u);
    CHECK_EQ(links_of("/w/d1"), 3u);
    CHECK_EQ(links_of("/w/d1/d2"), 3u);
    stat_record parent{}, dot_dot{};
    CHECK_EQ(stat("/w/d1", &parent), 0);
    CHECK_EQ(stat("/w/d1/d2/..", &dot_dot), 0);
    CHECK_EQ(dot_dot.st_ino, parent.st_ino);

    // Only an empty directory goes over another, and only an empty one is removed.
    CHECK_EQ(mkdir("/w/gone", 0755), 0);
    CHECK(failed_with(rename("/w/gone", "/w/d1"), ENOTEMPTY));
    CHECK(failed_with(rmdir("/w/d1"), ENOTEMPTY));
    CHECK_EQ(rmdir("/w/gone"), 0);

    // A directory moved over an empty one in another parent: the old parent loses a link, the new one
    // keeps its count.
    CHECK_EQ(mkdir("/w/empty", 0755), 0);
    CHECK_EQ(links_of("/w"), 4u);
    CHECK_EQ(rename("/w/d1/d2/sub", "/w/empty"), 0);
    CHECK_EQ(links_of("/w"), 4u);
    CHECK_EQ(links_of("/w/d1/d2"), 2u);
    CHECK_EQ(links_of("/w/empty"), 2u);
    CHECK_EQ(stat("/w/empty/..", &dot_dot), 0);
    CHECK_EQ(stat("/w", &parent), 0);
    CHECK_EQ(dot_dot.st_ino, parent.st_ino);
}

void symbolic_links()
{
    static char long_target[201];
    for (int i = 0; i < 200; i++)
        long_target[i] = static_cast<char>('a' + i % 26);
    char edge59[60] = {}, edge60[61] = {};
    memset(edge59, 'x', 59);
    memset(edge60, 'y', 60);
    struct {
        const char* path;
        const char* target;
    } links[] = {{"/w/fast", "grow"}, {"/w/slow", long_target}, {"/w/edge59", edge59}, {"/w/edge60", edge60}};
    for (auto& each : links) {
        CHECK_EQ(symlink(each.target, each.path), 0);
        char text[256] = {};
        CHECK_EQ(readlink(each.path, text, sizeof(text)), static_cast<int>(strlen(each.target)));
        CHECK_EQ(strcmp(text, each.target), 0);
    }
    // A link kept in the inode has no blocks.
    CHECK_EQ(blocks_of("/w/edge59"), 0u);
    CHECK_GT(blocks_of("/w/edge60"), 0u);
    stat_record through{}, target{};
    CHECK_EQ(stat("/w/fast", &through), 0);
    CHECK_EQ(stat("/w/grow", &target), 0);
    CHECK_EQ(through.st_ino, target.st_ino);
}

void device_nodes()
{
    CHECK_EQ(mknod("/w/d1/fifo", S_IFIFO | 0644, 0), 0);
    CHECK_EQ(mknod("/w/d1/null", S_IFCHR | 0666, make_dev(1, 3)), 0);
    CHECK_EQ(mknod("/w/d1/hd", S_IFBLK | 0600, make_dev(3, 0)), 0);
    stat_record status{};
    CHECK_EQ(stat("/w/d1/null", &status), 0);
    CHECK(S_ISCHR(status.st_mode));
    CHECK_EQ(status.st_rdev, make_dev(1, 3));
    int fd = open("/w/d1/null", O_WRONLY);
    CHECK_EQ(write(fd, "gone", 4), 4);
    close(fd);
}

void full_disk()
{
    statfs_record before{};
    CHECK_EQ(statfs("/", &before), 0);
    int fd = open("/w/fill", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    memset(chunk, 'f', sizeof(chunk));
    long result;
    u64 total = 0;
    while ((result = write(fd, chunk, sizeof(chunk))) == static_cast<long>(sizeof(chunk)))
        total += result;
    if (result > 0) {
        total += result;
        result = write(fd, chunk, sizeof(chunk));
    }
    CHECK(failed_with(result, ENOSPC));
    // A piece is refused whole when its page cannot have all the blocks it needs; single bytes take the
    // blocks that are left.
    while ((result = write(fd, chunk, 1)) == 1)
        total += result;
    CHECK(failed_with(result, ENOSPC));
    CHECK_GT(total, 0u);
    close(fd);
    statfs_record full{};
    CHECK_EQ(statfs("/", &full), 0);
    CHECK_EQ(full.f_bfree, 0u);
    // A name that needs a new directory block cannot be had either.
    CHECK(failed_with(mkdir("/w/no-room", 0755), ENOSPC));

    CHECK_EQ(unlink("/w/fill"), 0);
    statfs_record after{};
    CHECK_EQ(statfs("/", &after), 0);
    CHECK_EQ(after.f_bfree, before.f_bfree);
    CHECK_EQ(after.f_ffree, before.f_ffree);
}

// The same generator as the scenario's.
seeded::splitmix churn_sequence{0};

constexpr int churn_files = 8;
constexpr int churn_steps = 300;

void churn_name(char* path, u32 file)
{
    memcpy(path, "/r/f0", 6);
    path[4] = static_cast<char>('0' + file);
}

void churn(u32 seed)
{
    churn_sequence.state = seed;
    CHECK_EQ(mkdir("/r", 0755), 0);
    u64 reach = (12 + u64{pointers} + 10) * block_size;
    char path[8], other[8];
    for (int step = 0; step < churn_steps; step++) {
        u32 action = churn_sequence.next() % 10;
        u32 file = churn_sequence.next() % churn_files;
        churn_name(path, file);
        if (action < 6) {
            u64 position = churn_sequence.next() % 2 ? churn_sequence.next() % (16 * block_size)
                                                     : churn_sequence.next() % reach;
            u32 length = churn_sequence.next() % 3000 + 1;
            fill_pattern(chunk, length, position, step);
            int fd = open(path, O_WRONLY | O_CREAT | O_LARGEFILE, 0644);
            CHECK_GE(fd, 0);
            CHECK_EQ(seek_to(fd, position), static_cast<long long>(position));
            CHECK_EQ(write(fd, chunk, length), static_cast<long>(length));
            close(fd);
        } else if (action < 8) {
            u64 length = churn_sequence.next() % reach;
            int fd = open(path, O_WRONLY | O_LARGEFILE);
            if (fd >= 0) {
                CHECK_EQ(kernel_call(call_number::ftruncate64, fd, 0, static_cast<long>(length & 0xffffffff),
                                     static_cast<long>(length >> 32)),
                         0);
                close(fd);
            }
        } else if (action < 9) {
            churn_name(other, churn_sequence.next() % churn_files);
            long result = rename(path, other);
            CHECK(result == 0 || failed_with(result, ENOENT));
        } else {
            long result = unlink(path);
            CHECK(result == 0 || failed_with(result, ENOENT));
        }
    }
}

// Names of many lengths come and go in one directory of several blocks; its listing must show exactly
// those that are there, however the entries were split and merged.
constexpr int name_count = 150;
bool present[name_count];

void name_of(char* path, int index)
{
    memcpy(path, "/n/", 3);
    int length = 1 + (index * 37) % 60;
    for (int i = 0; i < length; i++)
        path[3 + i] = static_cast<char>('a' + (index + i) % 26);
    path[3 + length] = static_cast<char>('0' + index % 10);
    path[4 + length] = static_cast<char>('0' + index / 10 % 10);
    path[5 + length] = static_cast<char>('0' + index / 100);
    path[6 + length] = '\0';
}

// The index that `name_of` wrote at the end of a name.
int index_of(const char* name)
{
    size_t length = strlen(name);
    return (name[length - 3] - '0') + (name[length - 2] - '0') * 10 + (name[length - 1] - '0') * 100;
}

// Lists the open directory through a buffer of `size` bytes, and calls `each` with every name but those
// that begin with a dot; gives what the last getdents gave.
template <typename Each>
int each_name(int fd, char* buffer, int size, Each each)
{
    int got;
    while ((got = getdents(fd, reinterpret_cast<dirent_record*>(buffer), size)) > 0) {
        for (int at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent_record*>(buffer + at);
            at += entry->d_reclen;
            if (entry->d_name[0] != '.')
                each(entry->d_name);
        }
    }
    return got;
}

void list_names()
{
    static char buffer[1024];
    bool seen[name_count] = {};
    int fd = open("/n", O_RDONLY);
    CHECK_GE(fd, 0);
    int listed = 0;
    int got = each_name(fd, buffer, sizeof buffer, [&](const char* name) {
        int index = index_of(name);
        if (!CHECK(index >= 0 && index < name_count) || !CHECK(present[index]) || !CHECK(!seen[index]))
            return;
        seen[index] = true;
        listed++;
    });
    CHECK_EQ(got, 0);
    close(fd);
    int expected = 0;
    for (bool here : present)
        expected += here;
    CHECK_EQ(listed, expected);
}

// Names removed behind a listing in progress neither hide nor repeat those still to come.
void list_while_removing()
{
    static char buffer[96];
    bool seen[name_count] = {};
    int fd = open("/n", O_RDONLY);
    CHECK_GE(fd, 0);
    char path[80];
    int got = each_name(fd, buffer, sizeof buffer, [&](const char* name) {
        int index = index_of(name);
        if (!CHECK(index >= 0 && index < name_count) || !CHECK(!seen[index]))
            return;
        seen[index] = true;
        name_of(path, index);
        CHECK_EQ(unlink(path), 0);
    });
    CHECK_EQ(got, 0);
    close(fd);
    for (int index = 0; index < name_count; index++)
        if (present[index] && !CHECK(seen[index]))
            NOTE("not listed", index);
    for (bool& here : present)
        here = false;
}

void name_churn()
{
    CHECK_EQ(mkdir("/n", 0755), 0);
    char path[80], other[80];
    for (int step = 0; step < 600; step++) {
        int index = static_cast<int>(churn_sequence.next() % name_count);
        name_of(path, index);
        u32 action = churn_sequence.next() % 3;
        if (action == 0 && !present[index]) {
            int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
            CHECK_GE(fd, 0);
            close(fd);
            present[index] = true;
        } else if (action == 1 && present[index]) {
            CHECK_EQ(unlink(path), 0);
            present[index] = false;
        } else if (present[index]) {
            int target = static_cast<int>(churn_sequence.next() % name_count);
            name_of(other, target);
            CHECK_EQ(rename(path, other), 0);
            present[index] = target == index;
            present[target] = true;
        }
        if (step % 100 == 99)
            list_names();
    }
    list_while_removing();
    list_names();
}

} // namespace

int main(int argc, char** argv, char**)
{
    statfs_record volume{};
    CHECK_EQ(statfs("/", &volume), 0);
    block_size = volume.f_bsize;
    pointers = block_size / 4;
    NOTE("block size", block_size);

    CHECK_EQ(mkdir("/w", 0755), 0);
    CHECK_EQ(mkdir("/w/d1", 0755), 0);
    CHECK_EQ(mkdir("/w/d2", 0755), 0);
    sparse_file();
    shrink_and_grow();
    links_and_renames();
    symbolic_links();
    device_nodes();
    u32 seed = 0;
    for (const char* digit = argc > 1 ? argv[1] : "1"; *digit; digit++)
        seed = seed * 10 + (*digit - '0');
    churn(seed);
    name_churn();
    full_disk();
    sync();
    checks_done();
    for (;;)
        pause();
}
