// The edges of what a FAT volume holds, on the volumes that the scenario has prepared: dates that the
// clock cannot show or that no calendar has, names at the longest a volume takes, a file cut short
// inside a sector and then mapped from the disk, writes that find less room than they ask for; and, on a
// FAT32 volume, a file whose chain runs into the root directory. With /options "free root", only a FAT32
// volume whose FAT marks the root's cluster free.
#include <kavro/abi/mman.h>
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>
#include <support/whole_file.h>

#include "fat_guest.h"

namespace {

using fat_guest::holds;
using fat_guest::mount_with;

char buffer[32768];

// Reading and changing the mode of a file leave its dates alone; writing moves its modification date.
void touch_dated_files()
{
    const char* dated[] = {"d2038a", "d2038b", "d2040", "d2107", "dzero", "dmonth13", "dday0", "dhour25"};
    for (const char* name : dated) {
        char path[64];
        snprintf(path, sizeof path, "/mnt/%s", name);
        int fd = open(path, O_RDONLY);
        if (!CHECK_GE(fd, 0)) {
            NOTE(path);
            continue;
        }
        CHECK_EQ(read(fd, buffer, sizeof buffer), 1);
        close(fd);
        stat_record record;
        CHECK_EQ(stat(path, &record), 0);
    }
    stat_record record;
    CHECK_EQ(stat("/mnt/d2038a", &record), 0);
    CHECK_EQ(record.st_mtime, 0x7ffffffe); // 2038-01-19 03:14:06, the last even second the clock shows
    CHECK_EQ(chmod("/mnt/dday0", 0444), 0);
    CHECK_EQ(chmod("/mnt/d2040", 0644), 0);
    int fd = open("/mnt/d2107", O_WRONLY | O_APPEND);
    CHECK_EQ(write(fd, "x", 1), 1);
    close(fd);
    fd = open("/mnt/dset", O_WRONLY | O_CREAT, 0644);
    close(fd);
    utimbuf last = {.actime = 0x7fffffff, .modtime = 0x7fffffff};
    CHECK_EQ(utime("/mnt/dset", &last), 0);
}

void check_name_lengths()
{
    statfs_record counts;
    CHECK_EQ(statfs("/mnt", &counts), 0);
    CHECK_EQ(counts.f_namelen, 255);
    struct {
        size_t length;
        int error; // of a create, and of a lookup of the name
    } cases[] = {{255, 0}, {256, ENAMETOOLONG}, {300, ENAMETOOLONG}};
    for (auto [length, error] : cases) {
        char path[400] = "/mnt/";
        memset(path + 5, 'n', length);
        path[5 + length] = 0;
        NOTE("name of", static_cast<int>(length));
        int fd = open(path, O_WRONLY | O_CREAT, 0644);
        if (error) {
            CHECK(failed_with(fd, error));
            stat_record record;
            CHECK(failed_with(stat(path, &record), error));
        } else {
            CHECK_GE(fd, 0);
            CHECK_EQ(write(fd, "long", 4), 4);
            close(fd);
            CHECK(holds(path, "long"));
        }
    }
}

// Sizes inside a sector, at a sector's end, inside the second page, and one byte into it.
constexpr off_t cut_sizes[] = {100, 512, 4196, 4097};

void cut_files_short()
{
    memset(buffer, 'a', sizeof buffer);
    for (off_t size : cut_sizes) {
        char path[32];
        snprintf(path, sizeof path, "/mnt/cut%d", static_cast<int>(size));
        int fd = open(path, O_RDWR | O_CREAT, 0644);
        CHECK_EQ(write(fd, buffer, 3000), 3000);
        CHECK_EQ(write(fd, buffer, 6000), 6000);
        CHECK_EQ(fsync(fd), 0);
        CHECK_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
}

// After a remount the pages come from the disk: past the end each shows zeros.
void map_cut_files()
{
    for (off_t size : cut_sizes) {
        char path[32];
        snprintf(path, sizeof path, "/mnt/cut%d", static_cast<int>(size));
        NOTE(path);
        int fd = open(path, O_RDWR);
        off_t last_page = size / 4096 * 4096;
        auto* page = static_cast<char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, last_page));
        if (!CHECK(reinterpret_cast<long>(page) > 0))
            continue;
        int stale = 0;
        for (off_t at = size - last_page; at < 4096; at++)
            stale += page[at] != 0;
        CHECK_EQ(stale, 0);
        CHECK_EQ(page[size - last_page - 1], 'a');
        munmap(page, 4096);
        // Grown again, the file shows zeros where the cut bytes were.
        CHECK_EQ(ftruncate(fd, size + 100), 0);
        CHECK_EQ(lseek(fd, size, SEEK_SET), size);
        CHECK_EQ(read(fd, buffer, 100), 100);
        int nonzero = 0;
        for (int i = 0; i < 100; i++)
            nonzero += buffer[i] != 0;
        CHECK_EQ(nonzero, 0);
        close(fd);
    }
}

// A write that finds less room than it asks for writes what fits and says how much.
void write_into_the_last_clusters()
{
    memset(buffer, 'f', sizeof buffer);
    int fd = open("/mnt/filler", O_WRONLY | O_CREAT, 0644);
    ssize_t written;
    off_t size = 0;
    while ((written = write(fd, buffer, 16384)) == 16384)
        size += written;
    CHECK_GT(written, 0); // the last write is short, not refused
    size += written > 0 ? written : 0;
    CHECK(failed_with(write(fd, buffer, 16384), ENOSPC));
    statfs_record counts;
    CHECK_EQ(statfs("/mnt", &counts), 0);
    CHECK_EQ(counts.f_bfree, 0u);
    u32 cluster = counts.f_bsize;
    CHECK_EQ(ftruncate(fd, size - 4 * cluster), 0);
    close(fd);
    CHECK_EQ(statfs("/mnt", &counts), 0);
    CHECK_EQ(counts.f_bfree, 4u);

    memset(buffer, 's', sizeof buffer);
    fd = open("/mnt/short", O_RDWR | O_CREAT, 0644);
    CHECK_EQ(write(fd, buffer, 32768), static_cast<ssize_t>(4 * cluster));
    CHECK(failed_with(write(fd, buffer, 32768), ENOSPC));
    CHECK_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(4 * cluster));
    CHECK_EQ(pread(fd, buffer, sizeof buffer, 0), static_cast<ssize_t>(4 * cluster));
    int other = 0;
    for (u32 i = 0; i < 4 * cluster; i++)
        other += buffer[i] != 's';
    CHECK_EQ(other, 0);
    CHECK_EQ(fsync(fd), 0);
    close(fd);
}

// A root whose cluster the FAT marks free is read-only from the mount on.
void mount_a_root_given_away()
{
    static char none[4096];
    CHECK_EQ(mount("/dev/hdb", "/mnt", "vfat", MS_MGC_VAL, none), 0);
    CHECK(holds("/mnt/keep.txt", "keep"));
    CHECK(failed_with(open("/mnt/after.txt", O_WRONLY | O_CREAT, 0644), EROFS));
    CHECK_EQ(umount("/mnt"), 0);
}

// Removing the file must not free the root's cluster: the volume turns read-only instead, and the other
// files stay.
void remove_a_file_that_runs_into_the_root()
{
    static char none[4096];
    CHECK_EQ(mount("/dev/hdb", "/mnt", "vfat", MS_MGC_VAL, none), 0);
    CHECK(holds("/mnt/keep.txt", "keep"));
    unlink("/mnt/victim.txt");
    CHECK(failed_with(open("/mnt/after.txt", O_WRONLY | O_CREAT, 0644), EROFS));
    CHECK(holds("/mnt/keep.txt", "keep"));
    CHECK_EQ(umount("/mnt"), 0);
}

} // namespace

int main(int, char**, char**)
{
    char mode[64] = {};
    CHECK_GE(read_whole("/options", mode), 0);
    if (!strcmp(mode, "free root")) {
        mount_a_root_given_away();
    } else {
        CHECK_EQ(mount_with(""), 0);
        touch_dated_files();
        check_name_lengths();
        cut_files_short();
        CHECK_EQ(umount("/mnt"), 0);
        CHECK_EQ(mount_with(""), 0);
        map_cut_files();
        write_into_the_last_clusters();
        CHECK_EQ(umount("/mnt"), 0);
        remove_a_file_that_runs_into_the_root();
    }
    sync();
    checks_done();
    for (;;)
        pause();
}
