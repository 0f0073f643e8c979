// A volume that the scenario has damaged: a directory whose chain loops, a file that starts at cluster
// 1, a sector of the FAT that cannot be read, and a long name whose slot has the wrong checksum. Each
// gives an error or the short name, never a hang, and the other files stay as they were.
#include <kavro/abi/dirent.h>
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

bool failed_with(long result, int error)
{
    return result == -1 && errno == error;
}

bool holds(const char* path, const char* contents)
{
    static char buffer[512];
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        NOTE(path, errno);
        return false;
    }
    ssize_t length = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    buffer[length > 0 ? length : 0] = 0;
    return strcmp(buffer, contents) == 0;
}

int count_listed(const char* dir, const char* name)
{
    static char buffer[4096];
    int fd = open(dir, O_RDONLY);
    if (fd < 0)
        return -1;
    int found = 0, length;
    while ((length = getdents(fd, reinterpret_cast<dirent_record*>(buffer), sizeof buffer)) > 0) {
        for (int at = 0; at < length;) {
            auto* record = reinterpret_cast<dirent_record*>(buffer + at);
            found += strcmp(record->d_name, name) == 0;
            at += record->d_reclen;
        }
    }
    close(fd);
    return found;
}

} // namespace

int main(int, char**, char**)
{
    static char options[4096];
    CHECK_EQ(mount("/dev/hda", "/mnt", "vfat", MS_MGC_VAL, options), 0);
    CHECK(holds("/mnt/intact.txt", "intact"));

    // Opened for writing while the volume is still writable: neither reading nor writing reaches the
    // sectors before the clusters.
    int fd = open("/mnt/cluster1.bin", O_RDWR);
    CHECK_GE(fd, 0);
    char buffer[64];
    CHECK(failed_with(read(fd, buffer, sizeof buffer), EIO));
    CHECK_LT(write(fd, "would land in the FAT", 21), 0);
    close(fd);

    stat_record record;
    CHECK_EQ(stat("/mnt/late.txt", &record), 0);
    CHECK(failed_with(stat("/mnt/looped", &record), EIO));
    CHECK(failed_with(stat("/mnt/looped/inside", &record), EIO));

    // The slots of this name do not belong to its short entry.
    CHECK_EQ(count_listed("/mnt", "Bad Checksum Name.txt"), 0);
    CHECK_EQ(count_listed("/mnt", "badche~1.txt"), 1);
    CHECK(holds("/mnt/badche~1.txt", "checksum"));
    CHECK(failed_with(open("/mnt/Bad Checksum Name.txt", O_RDONLY), ENOENT));

    // Past a sector that cannot be read, a name may still be found; that none is found is not known.
    CHECK(holds("/mnt/holes/f20", "f20"));
    CHECK(failed_with(stat("/mnt/holes/missing", &record), EIO));
    CHECK_EQ(count_listed("/mnt/holes", "f20"), 1);
    CHECK_EQ(count_listed("/mnt/holes", "f1"), 0);

    statfs_record counts;
    CHECK(failed_with(statfs("/mnt", &counts), EIO));
    CHECK(holds("/mnt/intact.txt", "intact"));
    CHECK_EQ(umount("/mnt"), 0);
    sync();
    checks_done();
    for (;;)
        pause();
}
