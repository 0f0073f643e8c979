// Fills the second disk to the last block with several writers at once, each writing its own file in
// pieces of changing length until the volume refuses. After a remount, each file holds exactly the bytes
// that its writes reported.
//
// The argument is the number of writers.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/fill_file.h>

namespace {

constexpr int most_writers = 8;

char byte_of(int writer, u32 at)
{
    return static_cast<char>((at * 13 + writer * 71 + (at >> 10)) % 253);
}

void name_of(int writer, char (&path)[32])
{
    strcpy(path, "/mnt/fill0");
    path[9] = static_cast<char>('0' + writer);
}

// What a writer tells the parent when its volume refused it.
struct writer_report {
    u32 writer;
    u32 length; // the bytes that its writes reported
};

// Writes until a write fails, and gives the bytes that the writes reported.
u32 fill(int writer)
{
    char path[32];
    name_of(writer, path);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK_GE(fd, 0);
    static char piece[9000];
    u32 round = 0;
    u32 written = write_until_full(
        fd, piece, sizeof piece, ~0u, [&](u32) { return 700 + (round++ * 2473 + writer * 997) % 8000; },
        [&](u32 at) { return byte_of(writer, at); });
    CHECK_EQ(close(fd), 0);
    return written;
}

// The file holds the writer's bytes and nothing more.
void check_contents(int writer, u32 length)
{
    char path[32];
    name_of(writer, path);
    int fd = open(path, O_RDONLY);
    CHECK_GE(fd, 0);
    stat_record status;
    CHECK_EQ(fstat(fd, &status), 0);
    CHECK_EQ(static_cast<u32>(status.st_size), length);
    static char block[4096];
    u32 wrong = 0;
    for (u32 at = 0; at < length;) {
        long got = read(fd, block, sizeof(block));
        if (!CHECK_GT(got, 0))
            break;
        for (long i = 0; i < got; i++)
            wrong += block[i] != byte_of(writer, at + static_cast<u32>(i));
        at += static_cast<u32>(got);
    }
    CHECK_EQ(wrong, 0u);
    close(fd);
}

} // namespace

int main(int argc, char** argv, char**)
{
    int writers = argc > 1 ? static_cast<int>(strtoul(argv[1], nullptr, 10)) : 1;
    if (!CHECK(writers >= 1 && writers <= most_writers)) {
        checks_done(1);
        for (;;)
            pause();
    }
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, nullptr), 0);
    int reports[2];
    CHECK_EQ(pipe(reports), 0);
    for (int writer = 0; writer < writers; writer++) {
        if (fork() == 0) {
            close(reports[0]);
            writer_report written = {static_cast<u32>(writer), fill(writer)};
            write(reports[1], &written, sizeof written);
            _exit(0);
        }
    }
    close(reports[1]);
    u32 lengths[most_writers] = {};
    u32 total = 0;
    for (writer_report written; read(reports[0], &written, sizeof written) == sizeof written;) {
        lengths[written.writer] = written.length;
        total += written.length;
    }
    for (int writer = 0; writer < writers; writer++) {
        int status = -1;
        CHECK_GT(waitpid(-1, &status, 0), 0);
        CHECK_EQ(status, 0);
    }
    NOTE("bytes written", total);
    CHECK_GT(total, 0u);
    statfs_record counts;
    CHECK_EQ(statfs("/mnt", &counts), 0);
    // Only a piece that needed a page's blocks, or a pointer block and a data block, can be refused with
    // room left.
    CHECK_LT(counts.f_bfree * counts.f_bsize, 2u * 4096);
    CHECK_EQ(umount("/mnt"), 0);

    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL | MS_RDONLY, nullptr), 0);
    for (int writer = 0; writer < writers; writer++)
        check_contents(writer, lengths[writer]);
    CHECK_EQ(umount("/mnt"), 0);
    checks_done();
    for (;;)
        pause();
}
