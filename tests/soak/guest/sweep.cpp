// Runs as init: one file workload on the second drive, the same every time for a seed and ended by the
// unmount, during which the scenario cuts the power after some sector write. Notes tell the scenario what the
// volume must keep:
//
//     file VERSION DATA SIZE PATH   fsync of the file and of its directory confirmed it: SIZE bytes, the
//                                   first DATA of them the pattern of VERSION, the rest zeros
//     grows PATH                    the file is being appended to; what it held stays its beginning
//     dir PATH                      fsync of its parent confirmed the directory
//     drop PATH                     what is about to change PATH, and anything under it, may go
//
// A note that confirms comes after the fsync that returned; one that drops comes before the call that
// changes the name or the bytes. Paths are the volume's own, from its root, and end the line.
#include "campaign.h"

namespace {

constexpr const char* volume = "/data";

char byte_of(u32 version, u32 at)
{
    return static_cast<char>((at * 131 + version * 29 + (at >> 9)) % 251);
}

void say(const char* format, ...)
{
    static char line[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    NOTE(line);
}

// The path on the mounted volume. The last two stay valid, for the calls that take two.
const char* at(const char* path)
{
    static char full[2][128];
    static int last;
    last ^= 1;
    snprintf(full[last], sizeof full[last], "%s%s", volume, path);
    return full[last];
}

void put_pattern(int fd, u32 version, u32 from, u32 length)
{
    static char chunk[4096];
    while (length > 0) {
        u32 part = length < sizeof chunk ? length : sizeof chunk;
        for (u32 i = 0; i < part; i++)
            chunk[i] = byte_of(version, from + i);
        if (!CHECK_EQ(write(fd, chunk, part), ssize_t(part)))
            return;
        from += part;
        length -= part;
    }
}

// A new file with `length` bytes of the pattern, left open.
int create(const char* path, u32 version, u32 length)
{
    int fd = open(at(path), O_CREAT | O_TRUNC | O_RDWR, 0644);
    CHECK_GE(fd, 0);
    put_pattern(fd, version, 0, length);
    return fd;
}

bool sync_file(int fd)
{
    return CHECK_EQ(fsync(fd), 0);
}

bool sync_directory(const char* path)
{
    int fd = open(at(path), O_RDONLY | O_DIRECTORY);
    CHECK_GE(fd, 0);
    bool synced = CHECK_EQ(fsync(fd), 0);
    close(fd);
    return synced;
}

// A directory that grows past its first block: files with long names, synced a few at a time, and some
// of them removed again.
void grow_directory(soak::generator& random, u32 first_version)
{
    constexpr int count = 72;
    constexpr int batch = 8;
    char path[64];
    u32 lengths[count];
    int unconfirmed_from = 0;
    for (int i = 0; i < count; i++) {
        snprintf(path, sizeof path, "/b/an entry with a longer name %02d", i);
        lengths[i] = random.below(1500);
        int fd = create(path, first_version + i, lengths[i]);
        sync_file(fd);
        close(fd);
        if (i % batch != batch - 1 && i != count - 1)
            continue;
        if (!sync_directory("/b"))
            continue;
        for (int each = unconfirmed_from; each <= i; each++) {
            snprintf(path, sizeof path, "/b/an entry with a longer name %02d", each);
            say("file %u %u %u %s", first_version + each, lengths[each], lengths[each], path);
        }
        unconfirmed_from = i + 1;
    }
    for (int i = 3; i < count; i += 7) {
        snprintf(path, sizeof path, "/b/an entry with a longer name %02d", i);
        say("drop %s", path);
        CHECK_EQ(unlink(at(path)), 0);
    }
    sync_directory("/b");
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    soak::generator random(wanted.seed);
    soak::volume_type type = soak::read_volume_type();
    soak::mount_volume(type, volume);
    NOTE("mounted");

    CHECK_EQ(mkdir(at("/a"), 0755), 0);
    CHECK_EQ(mkdir(at("/b"), 0755), 0);
    if (sync_directory("/"))
        say("dir /a"), say("dir /b");

    u32 first = 1000 + random.below(5000);
    int f1 = create("/a/f1", 1, first);
    if (sync_file(f1) && sync_directory("/a"))
        say("file 1 %u %u /a/f1", first, first);
    // Beyond the direct blocks of a 1 KB ext2 block.
    u32 second = 13000 + random.below(20000);
    int f2 = create("/a/f2", 2, second);
    if (sync_file(f2) && sync_directory("/a"))
        say("file 2 %u %u /a/f2", second, second);
    close(f2);

    // Never synced: only the churn around what was.
    int scratch = create("/b/scratch", 3, random.below(9000));
    close(scratch);

    u32 added = 1 + random.below(6000);
    say("grows /a/f1");
    put_pattern(f1, 1, first, added);
    if (sync_file(f1))
        say("file 1 %u %u /a/f1", first + added, first + added);
    close(f1);

    say("drop /a/f2");
    CHECK_EQ(rename(at("/a/f2"), at("/a/f3")), 0);
    if (sync_directory("/a"))
        say("file 2 %u %u /a/f3", second, second);

    say("drop /a/f3");
    CHECK_EQ(rename(at("/a/f3"), at("/b/f3")), 0);
    if (sync_directory("/b"))
        say("file 2 %u %u /b/f3", second, second);
    sync_directory("/a");

    // The safe replace: a new file, synced, renamed over the old one, and the directory synced.
    u32 fourth = 500 + random.below(12000);
    int replacement = create("/b/new", 4, fourth);
    sync_file(replacement);
    say("drop /a/f1");
    say("drop /b/new");
    CHECK_EQ(rename(at("/b/new"), at("/a/f1")), 0);
    if (sync_directory("/a"))
        say("file 4 %u %u /a/f1", fourth, fourth);
    sync_directory("/b");

    say("drop /b/f3");
    CHECK_EQ(unlink(at("/b/f3")), 0);
    CHECK_EQ(unlink(at("/b/scratch")), 0);
    sync_directory("/b");

    u32 shorter = random.below(fourth);
    say("drop /a/f1");
    CHECK_EQ(ftruncate(replacement, shorter), 0);
    if (sync_file(replacement))
        say("file 4 %u %u /a/f1", shorter, shorter);
    u32 longer = shorter + 1 + random.below(20000);
    say("drop /a/f1");
    CHECK_EQ(ftruncate(replacement, longer), 0);
    if (sync_file(replacement))
        say("file 4 %u %u /a/f1", shorter, longer);
    close(replacement);

    CHECK_EQ(mkdir(at("/a/sub"), 0755), 0);
    if (sync_directory("/a"))
        say("dir /a/sub");
    u32 fifth = random.below(3000);
    int inner = create("/a/sub/g", 5, fifth);
    if (sync_file(inner) && sync_directory("/a/sub"))
        say("file 5 %u %u /a/sub/g", fifth, fifth);
    close(inner);

    grow_directory(random, 100);
    CHECK_EQ(umount(volume), 0);
    NOTE("workload done");
    checks_done();
    for (;;)
        pause();
}
