// Workloads whose writes the scenario counts: each ends with sync(2) and a note of its name, so the sectors
// written between two notes belong to the workload before the second one. The renames' board time is
// noted too, in microseconds.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

// Mounts an ext2 disk and runs a fixed series of file workloads on it, with every write taken from
// one shared pattern buffer. The order matters: the file written by the sequential workload is the
// one unlinked near the end, and anything left unwritten by one step would be counted in the next.
char bytes[16384];

// The piece must be above zero and no larger than the pattern buffer. The last write is cut to
// fit: 10 bytes in pieces of 4 go out as 4, 4 and 2.
void fill(int fd, u32 length, u32 piece)
{
    for (u32 done = 0; done < length; done += piece)
        CHECK_EQ(write(fd, bytes, min(piece, length - done)),
                 static_cast<ssize_t>(min(piece, length - done)));
}

void write_file(const char* path, u32 length, u32 piece, bool synced)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK_GE(fd, 0);
    fill(fd, length, piece);
    if (synced)
        CHECK_EQ(fsync(fd), 0);
    CHECK_EQ(close(fd), 0);
}

long long microseconds()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now.tv_sec * 1000000ll + now.tv_usec;
}

void finished(const char* workload)
{
    // The sync comes before the note, or delayed writes would be counted for the next workload.
    sync();
    NOTE(workload);
}

void name_of(char* into, const char* stem, int number)
{
    snprintf(into, 32, "%s%d", stem, number);
}

} // namespace

int main(int, char**, char**)
{
    for (u32 i = 0; i < sizeof bytes; i++)
        bytes[i] = static_cast<char>(i * 7 + 1);
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, nullptr), 0);
    CHECK_EQ(mkdir("/mnt/d", 0755), 0);
    finished("start");

    write_file("/mnt/big", 512 * 1024, 4096, true);
    finished("sequential");

    char name[32], other[32];
    for (int i = 0; i < 40; i++) {
        name_of(name, "/mnt/d/small", i);
        write_file(name, 1536, 1536, false);
    }
    finished("small files");

    constexpr int renames = 100;
    write_file("/mnt/d/moved0", 100, 100, false);
    // Puts the new file on the disk first, so that its creation counts neither in the loop's
    // writes nor in its time.
    sync();
    NOTE("rename loop");
    long long began = microseconds();
    for (int i = 0; i < renames; i++) {
        name_of(name, "/mnt/d/moved", i);
        // Each round picks up the name the last one left, so one file goes from moved0 to
        // moved100.
        name_of(other, "/mnt/d/moved", i + 1);
        CHECK_EQ(rename(name, other), 0);
    }
    // Taken before the note, so that printing is not timed.
    long long took = microseconds() - began;
    NOTE("rename loop done");
    finished("renames");
    NOTE("microseconds a rename", took / renames);

    for (int i = 0; i < 20; i++) {
        write_file("/mnt/doc.new", 6000, 6000, false);
        // The first round creates the name; the other 19 replace an existing file.
        CHECK_EQ(rename("/mnt/doc.new", "/mnt/doc"), 0);
    }
    finished("saves");

    CHECK_EQ(unlink("/mnt/big"), 0);
    write_file("/mnt/after", 200 * 1024, 4096, true);
    finished("unlink then write");

    CHECK_EQ(umount("/mnt"), 0);
    checks_done(0);
    return 0;
}
