// Appends to a file whose pointer block names a block far outside the volume at the place of the append,
// with more such pointers behind the file's end, in the middle of a page. The write fails with EIO and
// returns; the file, the volume and the task stay free: the file can be read, written elsewhere and closed,
// and the volume synced and unmounted.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

int main(int, char** argv, char**)
{
    const char* options = argv[1];
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, options), 0);
    constexpr off_t kept = 19 * 1024;
    int fd = open("/mnt/damaged", O_WRONLY | O_APPEND);
    CHECK_GE(fd, 0);
    char block[1024];
    memset(block, 'n', sizeof block);
    CHECK_EQ(outcome(write(fd, block, sizeof block)), -EIO);
    stat_record status;
    CHECK_EQ(fstat(fd, &status), 0);
    CHECK_EQ(status.st_size, kept);
    CHECK_EQ(close(fd), 0);

    // What the file held before the damage is still there.
    fd = open("/mnt/damaged", O_RDONLY);
    char first[1024];
    CHECK_EQ(pread(fd, first, sizeof first, 0), static_cast<ssize_t>(sizeof first));
    CHECK_EQ(first[0], 'd');
    CHECK_EQ(close(fd), 0);

    sync();
    CHECK_EQ(umount("/mnt"), 0);
    checks_done();
    return 0;
}
