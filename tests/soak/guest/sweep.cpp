// Runs as init: one file workload on the second drive, the same every time for a seed and ended by the
// unmount, during which the scenario cuts the power after some sector write. Its notes are those of
// cut_workload.h.
#include "cut_workload.h"

namespace {

using namespace cut;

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
    start();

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
    finish();
}
