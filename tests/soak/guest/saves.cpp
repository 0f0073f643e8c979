// Runs as init: saves as programs make them, on the second drive, the same every time for a seed and
// ended by the unmount, during which the scenario cuts the power after some sector write. Its notes are
// those of cut_workload.h.
//
// A document is saved as editors save it: the new version written to a new file, never synced, and renamed
// over the old one, which fsync had confirmed with its directory. A log grows by writes that the opener
// asks to be synchronous, and another by plain writes while the volume is mounted synchronously; such a
// write returns only once its bytes and the new size are on the disk, and is noted as confirmed then.
#include "cut_workload.h"

namespace {

using namespace cut;

// The new version goes to a file of its own and takes the document's name: the name holds the old
// version or the new one, whole.
void save_by_rename(const char* path, const char* fresh, u32 version, u32 length, const char* dir)
{
    int fd = create(fresh, version, length);
    CHECK_EQ(close(fd), 0);
    say("becomes %u %u %s", version, length, path);
    CHECK_EQ(rename(at(fresh), at(path)), 0);
    if (sync_directory(dir))
        say("file %u %u %u %s", version, length, length, path);
}

// Each write that returns is on the disk with the size it gives the file. One cut short by the power
// leaves what was confirmed as the file's beginning: the checker may keep blocks that the record named
// before the write could give it its size.
void append_confirmed(int fd, const char* path, u32 version, u32 pieces, soak::generator& random)
{
    constexpr u32 most = 10000;
    static char piece[most];
    u32 size = 0;
    for (u32 each = 0; each < pieces; each++) {
        u32 length = 1 + random.below(most);
        for (u32 i = 0; i < length; i++)
            piece[i] = byte_of(version, size + i);
        say("grows %s", path);
        if (!CHECK_EQ(write(fd, piece, length), ssize_t(length)))
            return;
        size += length;
        say("file %u %u %u %s", version, size, size, path);
    }
}

// An empty file whose name fsync confirmed.
int confirmed_empty(const char* path, u32 version, unsigned flags)
{
    int fd = open(at(path), O_CREAT | O_TRUNC | O_WRONLY | flags, 0644);
    CHECK_GE(fd, 0);
    if (sync_file(fd) && sync_directory("/s"))
        say("file %u 0 0 %s", version, path);
    return fd;
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    soak::generator random(wanted.seed);
    soak::volume_type type = soak::read_volume_type();
    start();

    CHECK_EQ(mkdir(at("/s"), 0755), 0);
    if (sync_directory("/"))
        say("dir /s");

    u32 first = 1 + random.below(20000);
    int fd = create("/s/doc", 1, first);
    if (sync_file(fd) && sync_directory("/s"))
        say("file 1 %u %u /s/doc", first, first);
    CHECK_EQ(close(fd), 0);

    // Saved again, longer or shorter; the last save is left for the unmount to confirm.
    save_by_rename("/s/doc", "/s/doc.new", 2, 1 + random.below(20000), "/s");
    save_by_rename("/s/doc", "/s/doc.new", 3, 1 + random.below(20000), "/s");
    u32 last = 1 + random.below(20000);
    fd = create("/s/doc.tmp", 4, last);
    CHECK_EQ(close(fd), 0);
    say("becomes 4 %u /s/doc", last);
    CHECK_EQ(rename(at("/s/doc.tmp"), at("/s/doc")), 0);

    fd = confirmed_empty("/s/log", 5, O_SYNC);
    append_confirmed(fd, "/s/log", 5, 3, random);
    CHECK_EQ(close(fd), 0);

    fd = confirmed_empty("/s/journal", 6, 0);
    if (CHECK_EQ(mount("/dev/hda", volume, type.name, MS_MGC_VAL | MS_REMOUNT | MS_SYNCHRONOUS, nullptr), 0))
        append_confirmed(fd, "/s/journal", 6, 3, random);
    CHECK_EQ(close(fd), 0);
    CHECK_EQ(mount("/dev/hda", volume, type.name, MS_MGC_VAL | MS_REMOUNT, nullptr), 0);

    finish();
}
