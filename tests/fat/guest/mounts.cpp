// Mount options, some of them refused; owners and modes from the options; dates, with 29 February and
// one before the earliest that an entry can hold; and growing a file past the free space.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>

#include "fat_guest.h"

namespace {

using fat_guest::mount_with;

mode_t mode_of(const char* path)
{
    stat_record record;
    return stat(path, &record) == 0 ? record.st_mode : 0;
}

} // namespace

int main(int, char**, char**)
{
    const char* refused[] = {"blocksize=4096", "blocksize=", "fat=24", "fat", "uid=5x", "gid=", "debug=1",
                             "check=q", "quiet=1", "codepage=850", "iocharset=koi8-r", "iocharset=default",
                             "umask=9",
                             // Its data area starts at an odd sector, so it has no whole blocks of 1024.
                             "blocksize=1024"};
    for (const char* options : refused)
        if (!CHECK_EQ(mount_with(options), -1))
            NOTE(options), umount("/mnt");

    // A disk of zeros has no boot sector.
    CHECK_EQ(mount("/dev/hdb", "/mnt", "vfat", MS_MGC_VAL, nullptr), -1);

    CHECK_EQ(mount_with("check,iocharset=,unknownword,uid=0x10,gid=020,umask=027,showexec,debug"), 0);
    stat_record record;
    CHECK_EQ(stat("/mnt", &record), 0);
    CHECK_EQ(record.st_uid, 16u);
    CHECK_EQ(record.st_gid, 16u);
    CHECK_EQ(record.st_mode & 0777, 0750u);
    CHECK_EQ(mode_of("/mnt/prog.exe") & 0777, 0750u);
    CHECK_EQ(mode_of("/mnt/prog.txt") & 0777, 0640u);
    CHECK_EQ(mode_of("/mnt/readonly.txt") & 0777, 0550u & 0640u);
    CHECK_EQ(umount("/mnt"), 0);

    CHECK_EQ(mount_with("iocharset=cp437,utf8=maybe"), 0);
    CHECK_EQ(umount("/mnt"), 0);

    CHECK_EQ(mount_with(""), 0);
    int fd = open("/mnt/leap day", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    close(fd);
    utimbuf leap = {.actime = 446904000, .modtime = 446904000}; // 1984-02-29 12:00:00 UTC
    CHECK_EQ(utime("/mnt/leap day", &leap), 0);
    fd = open("/mnt/before 1980", O_WRONLY | O_CREAT, 0644);
    close(fd);
    utimbuf early = {.actime = 170899200, .modtime = 170899200}; // 1975
    CHECK_EQ(utime("/mnt/before 1980", &early), 0);
    CHECK_EQ(umount("/mnt"), 0);

    CHECK_EQ(mount_with(""), 0);
    CHECK_EQ(stat("/mnt/leap day", &record), 0);
    CHECK_EQ(record.st_mtime, 446904000);
    CHECK_EQ(stat("/mnt/before 1980", &record), 0);
    CHECK_EQ(record.st_mtime, 315532800); // 1980-01-01 00:00:00

    // Growing past the free space fails, and leaves the file as it was.
    fd = open("/mnt/grows", O_WRONLY | O_CREAT, 0644);
    CHECK_EQ(write(fd, "abc", 3), 3);
    CHECK_EQ(ftruncate(fd, 8 * 1024 * 1024), -1);
    CHECK_EQ(errno, ENOSPC);
    close(fd);
    CHECK_EQ(stat("/mnt/grows", &record), 0);
    CHECK_EQ(record.st_size, 3);
    // An entry holds 32 bits of size: 4 GB is too large, and nothing changes.
    fd = open("/mnt/grows", O_WRONLY);
    CHECK_EQ(kernel_call(call_number::ftruncate64, fd, 0, 0, 1), -EFBIG); // the length in a2 and a3
    close(fd);
    CHECK_EQ(stat("/mnt/grows", &record), 0);
    CHECK_EQ(record.st_size, 3);
    CHECK_EQ(truncate("/mnt/grows", 100000), 0);
    CHECK_EQ(stat("/mnt/grows", &record), 0);
    CHECK_EQ(record.st_size, 100000);
    CHECK_EQ(umount("/mnt"), 0);
    sync();
    checks_done();
    for (;;)
        pause();
}
