// Runs as init: the second power-cut workload, of everything else a user does to a volume. Long names
// whose slots cross a sector, renamed and removed; several writers appending at once; a file across the
// last direct block and across the end of the single-indirect range; files with holes; two descriptors
// appending to one file; a directory of many long names grown, emptied and removed; a directory moved to
// another; hard links and symbolic links, short and long, made and removed; names confirmed by sync(2)
// alone; a remount read-only and back; and blocks freed and taken again. On FAT the parts that it has.
// The same every time for a seed; its notes are those of cut_workload.h, and while it is read-only it
// says so with the notes "read-only" and "read-write" around.
#include "cut_workload.h"

namespace {

using namespace cut;

constexpr u32 direct_blocks = 12;
constexpr int writers = 3;
constexpr int rounds = 5;

// A directory, confirmed by the fsync of its parent.
void synced_directory(const char* path, const char* parent)
{
    CHECK_EQ(mkdir(at(path), 0755), 0);
    if (sync_directory(parent))
        say("dir %s", path);
}

// A file of the pattern, confirmed by its fsync and its directory's.
void synced_file(const char* path, u32 version, u32 length, const char* directory)
{
    int fd = create(path, version, length);
    if (sync_file(fd) && sync_directory(directory))
        say("file %u %u %u %s", version, length, length, path);
    close(fd);
}

// Names of 26 characters take two long-name slots and a short entry: three entries each, so that in a
// directory of 16 entries a sector some of them begin in one sector and end in the next.
void name_of_three_entries(char* name, size_t room, int index)
{
    snprintf(name, room, "/slots-of-name-number-%02d.x", index);
}

void longer_name(char* name, size_t room, int index, int length)
{
    int made = snprintf(name, room, "/renamed-number-%02d-", index);
    for (int i = made; i < length + 1 && i < int(room) - 1; i++)
        name[i] = static_cast<char>('a' + i % 26);
    name[length + 1 < int(room) ? length + 1 : room - 1] = 0;
}

// Renames within a synced directory: found under one name or the other until the directory's fsync.
void move_name(const char* from, const char* to, const char* directory)
{
    say("moving %s %s", from, to);
    CHECK_EQ(rename(at(from), at(to)), 0);
    if (sync_directory(directory))
        say("moved %s %s", from, to);
}

void names_across_sectors(soak::generator& random)
{
    constexpr int count = 12;
    char name[64], other[96];
    for (int i = 0; i < count; i++) {
        name_of_three_entries(name, sizeof name, i);
        synced_file(name, 200 + i, 100 + random.below(1200), "/");
    }
    name_of_three_entries(name, sizeof name, 5);
    say("drop %s", name);
    CHECK_EQ(unlink(at(name)), 0);
    sync_directory("/");
    const int renamed[] = {10, 7, 8, 3};
    const int lengths[] = {60, 40, 70, 30};
    for (int i = 0; i < 4; i++) {
        name_of_three_entries(name, sizeof name, renamed[i]);
        longer_name(other, sizeof other, renamed[i], lengths[i]);
        move_name(name, other, "/");
    }
}

// Each writer appends pieces to a file of its own, with fsync after each.
[[noreturn]] void write_as_one_of_many(int writer, u64 seed)
{
    soak::generator random(seed + 7919u * writer);
    char path[64];
    snprintf(path, sizeof path, "/w/writer number %d with a longer name", writer);
    u32 version = 300 + writer;
    int fd = open(at(path), O_CREAT | O_WRONLY | O_APPEND, 0644);
    CHECK_GE(fd, 0);
    u32 size = 0;
    for (int round = 0; round < rounds; round++) {
        if (round > 0)
            say("grows %s", path);
        u32 length = 1 + random.below(5000);
        put_pattern(fd, version, size, length);
        size += length;
        if (!sync_file(fd))
            continue;
        if (round == 0 && !sync_directory("/w"))
            continue;
        say("file %u %u %u %s", version, size, size, path);
    }
    close(fd);
    _exit(0);
}

void write_at(int fd, u32 version, u32 from, u32 length)
{
    CHECK_EQ(lseek(fd, from, SEEK_SET), off_t(from));
    put_pattern(fd, version, from, length);
}

// Dense across the last direct block; on ext2 also a piece across the end of the single-indirect range,
// with a hole before it.
void across_the_indirect_edges(bool ext2, u32 block)
{
    constexpr u32 version = 400;
    u32 dense = direct_blocks * block + 1500;
    int fd = create("/spread", version, dense);
    u32 indirect_end = (direct_blocks + block / 4) * block;
    u32 far = indirect_end - 1700, far_length = 3400;
    if (ext2)
        write_at(fd, version, far, far_length);
    if (sync_file(fd) && sync_directory("/")) {
        if (ext2)
            say("written %u %u %u /spread", version, far, far_length);
        say("file %u %u %u /spread", version, dense, ext2 ? far + far_length : dense);
    }
    close(fd);
}

// Holes between pieces, and at the end through ftruncate.
void with_holes()
{
    constexpr u32 version = 410;
    int fd = open(at("/holes"), O_CREAT | O_RDWR, 0644);
    CHECK_GE(fd, 0);
    write_at(fd, version, 5000, 700);
    write_at(fd, version, 20000, 100);
    CHECK_EQ(ftruncate(fd, 30000), 0);
    if (sync_file(fd) && sync_directory("/")) {
        say("written %u 5000 700 /holes", version);
        say("written %u 20000 100 /holes", version);
        say("file %u 0 30000 /holes", version);
    }
    close(fd);
}

// Two descriptors that append in turn: each piece goes to the end, wherever the other left it.
void appending_in_turn(soak::generator& random)
{
    constexpr u32 version = 420;
    int first = open(at("/log"), O_CREAT | O_WRONLY | O_APPEND, 0644);
    int second = open(at("/log"), O_WRONLY | O_APPEND);
    CHECK_GE(first, 0);
    CHECK_GE(second, 0);
    u32 size = 0;
    for (int piece = 0; piece < 6; piece++) {
        if (piece > 0)
            say("grows /log");
        u32 length = 1 + random.below(3000);
        put_pattern(piece % 2 ? second : first, version, size, length);
        size += length;
        if (sync_file(piece % 2 ? second : first) && (piece > 0 || sync_directory("/")))
            say("file %u %u %u /log", version, size, size);
    }
    close(first);
    close(second);
}

void many_long_names(soak::generator& random)
{
    constexpr int count = 48;
    constexpr int batch = 8;
    char path[128];
    auto name = [&](int i) {
        int made = snprintf(path, sizeof path, "/many/a name long enough to take many slots %02d-", i);
        int length = made + static_cast<int>(i * 5 % 23);
        for (int c = made; c < length; c++)
            path[c] = static_cast<char>('a' + c % 26);
        path[length] = 0;
        return path;
    };
    synced_directory("/many", "/");
    u32 lengths[count];
    for (int i = 0; i < count; i++) {
        lengths[i] = random.below(600);
        int fd = create(name(i), 500 + i, lengths[i]);
        close(fd);
        if (i % batch != batch - 1)
            continue;
        // The directory's fsync alone makes the names last; each file holds its bytes or zeros.
        if (sync_directory("/many"))
            for (int each = i - batch + 1; each <= i; each++)
                say("named %u %u %s", 500 + each, lengths[each], name(each));
    }
    for (int i = 0; i < count; i++) {
        say("drop %s", name(i));
        CHECK_EQ(unlink(at(path)), 0);
    }
    sync_directory("/many");
    say("drop /many");
    CHECK_EQ(rmdir(at("/many")), 0);
    sync_directory("/");
}

void directory_moved()
{
    synced_directory("/p", "/");
    synced_directory("/q", "/");
    synced_directory("/p/d", "/p");
    synced_file("/p/d/inner", 430, 2600, "/p/d");
    say("moving /p/d /q/d");
    CHECK_EQ(rename(at("/p/d"), at("/q/d")), 0);
    if (sync_directory("/q") && sync_directory("/p"))
        say("moved /p/d /q/d");
    synced_file("/q/d/later", 431, 900, "/q/d");
}

void hard_links()
{
    synced_directory("/h", "/");
    synced_file("/h/one", 440, 7000, "/h");
    CHECK_EQ(link(at("/h/one"), at("/h/two")), 0);
    CHECK_EQ(link(at("/h/one"), at("/q/three")), 0);
    if (sync_directory("/h"))
        say("file 440 7000 7000 /h/two");
    if (sync_directory("/q"))
        say("file 440 7000 7000 /q/three");
    say("drop /h/one");
    CHECK_EQ(unlink(at("/h/one")), 0);
    sync_directory("/h");
}

void symbolic_link(const char* path, u32 version, u32 length)
{
    static char target[1024];
    for (u32 i = 0; i < length; i++)
        target[i] = link_target_byte(version, i);
    target[length] = 0;
    CHECK_EQ(symlink(target, at(path)), 0);
}

// A short target lies in the inode; one longer than 60 bytes takes a block.
void symbolic_links(u32 block)
{
    synced_directory("/s", "/");
    struct {
        const char* path;
        u32 version, length;
    } const links[] = {
        {"/s/short", 450, 20}, {"/s/long", 451, 100}, {"/s/longer", 452, block < 1024 ? block - 1 : 700}};
    for (const auto& made : links)
        symbolic_link(made.path, made.version, made.length);
    if (sync_directory("/s"))
        for (const auto& made : links)
            say("link %u %u %s", made.version, made.length, made.path);
    say("drop /s/long");
    CHECK_EQ(unlink(at("/s/long")), 0);
    sync_directory("/s");
    symbolic_link("/s/again", 453, 200);
    if (sync_directory("/s"))
        say("link 453 200 /s/again");
}

// Nothing but sync(2) confirms these.
void confirmed_by_sync()
{
    CHECK_EQ(mkdir(at("/t"), 0755), 0);
    CHECK_EQ(mkdir(at("/t/deeper"), 0755), 0);
    close(create("/t/u1", 460, 2000));
    close(create("/t/deeper/u2", 461, 9000));
    sync();
    say("dir /t");
    say("dir /t/deeper");
    say("file 460 2000 2000 /t/u1");
    say("file 461 9000 9000 /t/deeper/u2");
}

// The remount writes back what is pending; while read-only the volume takes no write.
void read_only_for_a_while(const char* type)
{
    int fd = create("/r", 470, 5000);
    close(fd);
    if (!CHECK_EQ(mount("/dev/hda", volume, type, MS_MGC_VAL | MS_REMOUNT | MS_RDONLY, nullptr), 0))
        return;
    say("file 470 5000 5000 /r");
    NOTE("read-only");
    static char bytes[5000];
    fd = open(at("/r"), O_RDONLY);
    CHECK_EQ(read(fd, bytes, sizeof bytes), ssize_t(sizeof bytes));
    close(fd);
    CHECK_EQ(open(at("/not-made"), O_CREAT | O_WRONLY, 0644), -1);
    CHECK_EQ(errno, EROFS);
    NOTE("read-write");
    CHECK_EQ(mount("/dev/hda", volume, type, MS_MGC_VAL | MS_REMOUNT, nullptr), 0);
    fd = open(at("/r"), O_WRONLY | O_APPEND);
    say("grows /r");
    put_pattern(fd, 470, 5000, 3000);
    if (sync_file(fd))
        say("file 470 8000 8000 /r");
    close(fd);
}

// The blocks that the removal frees, the new file may take.
void freed_and_taken_again()
{
    say("drop /spread");
    CHECK_EQ(unlink(at("/spread")), 0);
    synced_file("/after", 480, 30000, "/");
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    soak::generator random(wanted.seed);
    bool ext2 = start();
    soak::volume_type type = soak::read_volume_type();
    statfs_record volume_size;
    CHECK_EQ(statfs(volume, &volume_size), 0);
    u32 block = volume_size.f_bsize;

    names_across_sectors(random);

    synced_directory("/w", "/");
    pid_t children[writers];
    for (int writer = 0; writer < writers; writer++) {
        children[writer] = fork();
        if (children[writer] == 0)
            write_as_one_of_many(writer, wanted.seed);
        CHECK_GT(children[writer], 0);
    }
    across_the_indirect_edges(ext2, block);
    with_holes();
    for (pid_t child : children) {
        int status = -1;
        CHECK_EQ(waitpid(child, &status, 0), child);
        CHECK_EQ(status, 0);
    }

    appending_in_turn(random);
    many_long_names(random);
    directory_moved();
    if (ext2) {
        hard_links();
        symbolic_links(block);
    }
    confirmed_by_sync();
    read_only_for_a_while(type.name);
    freed_and_taken_again();
    finish();
}
