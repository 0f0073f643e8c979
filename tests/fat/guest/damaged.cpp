// A volume that the scenario has damaged: a directory whose chain loops, one whose chain meets a free
// cluster, a file that starts at cluster 1, a sector of the FAT that cannot be read, and a long name whose
// slot has the wrong checksum. Each gives an error or the short name, never a hang, and the other files
// stay as they were.
#include <kavro/abi/dirent.h>
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>

#include "fat_guest.h"

namespace {

using fat_guest::count_listed;
using fat_guest::holds;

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

    // A directory with a sector that cannot be read cannot count its subdirectories, and is no directory
    // without links, to be deleted when it is let go: it is an error to all who look into it.
    CHECK(failed_with(stat("/mnt/holes", &record), EIO));
    CHECK(failed_with(stat("/mnt/holes/f20", &record), EIO));
    CHECK(failed_with(stat("/mnt/holes/missing", &record), EIO));
    CHECK_EQ(count_listed("/mnt/holes", "f20"), -1);

    // A chain that meets a free cluster ends there: the names behind it cannot be reached.
    CHECK(failed_with(stat("/mnt/cut/f20", &record), ENOENT));
    CHECK(holds("/mnt/cut/f1", "f1"));

    statfs_record counts;
    CHECK(failed_with(statfs("/mnt", &counts), EIO));
    CHECK(holds("/mnt/intact.txt", "intact"));
    CHECK_EQ(umount("/mnt"), 0);
    sync();
    checks_done();
    for (;;)
        pause();
}
