// The workload that the scenario judges with the FAT tools afterwards: it reads what the tools put on
// the volume, then grows and cuts files both ways, grows again files that were cut short, reuses the
// clusters they gave back, moves directories, fills the root directory and the whole disk, and leaves
// files whose bytes the scenario knows. The mount options are in /options.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>

#include "fat_guest.h"

namespace {

char pattern_byte(u32 position, u32 salt)
{
    return static_cast<char>((position * 31 + salt) & 0xff);
}

bool write_pattern(const char* path, u32 length, u32 salt, unsigned flags = O_WRONLY | O_CREAT | O_TRUNC)
{
    int fd = open(path, flags, 0644);
    if (!CHECK_GE(fd, 0))
        return false;
    static char buffer[4096];
    u32 done = 0;
    bool ok = true;
    while (done < length) {
        u32 piece = length - done < sizeof buffer ? length - done : sizeof buffer;
        for (u32 i = 0; i < piece; i++)
            buffer[i] = pattern_byte(done + i, salt);
        ok &= CHECK_EQ(write(fd, buffer, piece), static_cast<ssize_t>(piece));
        done += piece;
    }
    close(fd);
    return ok;
}

// Bytes [from, to) of the file: the pattern, or zeros with salt ~0.
bool reads_back(const char* path, u32 from, u32 to, u32 salt)
{
    int fd = open(path, O_RDONLY);
    if (!CHECK_GE(fd, 0))
        return false;
    static char buffer[4096];
    lseek(fd, from, SEEK_SET);
    bool ok = true;
    for (u32 at = from; at < to;) {
        u32 piece = to - at < sizeof buffer ? to - at : sizeof buffer;
        if (!CHECK_EQ(read(fd, buffer, piece), static_cast<ssize_t>(piece))) {
            ok = false;
            break;
        }
        for (u32 i = 0; i < piece && ok; i++) {
            char want = salt == ~0u ? 0 : pattern_byte(at + i, salt);
            if (buffer[i] != want) {
                NOTE(path, at + i);
                ok = CHECK_EQ(buffer[i], want);
            }
        }
        at += piece;
    }
    close(fd);
    return ok;
}

off_t size_of(const char* path)
{
    stat_record record;
    return stat(path, &record) == 0 ? record.st_size : -1;
}

} // namespace

int main(int, char**, char**)
{
    // The kernel copies the options by the page.
    static char options[4096];
    int fd = open("/options", O_RDONLY);
    if (fd >= 0) {
        read(fd, options, 128);
        close(fd);
        for (char* c = options; *c; c++)
            if (*c == '\n')
                *c = 0;
    }
    if (!CHECK_EQ(mount("/dev/hda", "/mnt", "vfat", MS_MGC_VAL, options), 0)) {
        CHECK_EQ(errno, 0);
        checks_done();
        for (;;)
            pause();
    }

    // What the tools wrote.
    CHECK(reads_back("/mnt/Long File Name.text", 0, 3000, 7));
    CHECK(reads_back("/mnt/LONG FILE NAME.TEXT", 0, 10, 7));
    CHECK(reads_back("/mnt/longfi~1.tex", 0, 10, 7));
    CHECK(reads_back("/mnt/readme.txt", 0, 100, 9));
    CHECK(reads_back("/mnt/sub/inner/deep.bin", 0, 5000, 11));

    // Growth across clusters, cuts both ways, and reuse of what was given back.
    CHECK(write_pattern("/mnt/grown.bin", 20000, 1));
    CHECK_EQ(truncate("/mnt/grown.bin", 700), 0);
    CHECK(reads_back("/mnt/grown.bin", 0, 700, 1));
    CHECK(write_pattern("/mnt/reuse.bin", 9000, 2));
    CHECK_EQ(truncate("/mnt/grown.bin", 6000), 0);
    CHECK_EQ(size_of("/mnt/grown.bin"), 6000);
    CHECK(reads_back("/mnt/grown.bin", 0, 700, 1));
    CHECK(reads_back("/mnt/grown.bin", 700, 6000, ~0u));
    fd = open("/mnt/grown.bin", O_WRONLY | O_APPEND);
    CHECK_EQ(write(fd, "tail", 4), 4);
    close(fd);
    CHECK_EQ(size_of("/mnt/grown.bin"), 6004);
    CHECK(write_pattern("/mnt/empty.bin", 5000, 3));
    CHECK_EQ(truncate("/mnt/empty.bin", 0), 0);
    CHECK_EQ(size_of("/mnt/empty.bin"), 0);

    // Directories: made, filled, moved under another and renamed over an empty one.
    CHECK_EQ(mkdir("/mnt/Moving Directory", 0755), 0);
    CHECK(write_pattern("/mnt/Moving Directory/inside.bin", 3000, 4));
    CHECK_EQ(mkdir("/mnt/target", 0755), 0);
    CHECK_EQ(rename("/mnt/Moving Directory", "/mnt/target/Moved Here"), 0);
    CHECK(reads_back("/mnt/target/Moved Here/inside.bin", 0, 3000, 4));
    CHECK_EQ(mkdir("/mnt/empty dir", 0755), 0);
    CHECK_EQ(rename("/mnt/target/Moved Here", "/mnt/empty dir"), 0);
    CHECK(reads_back("/mnt/empty dir/inside.bin", 0, 3000, 4));
    CHECK(failed_with(rmdir("/mnt/target/Moved Here"), ENOENT));
    CHECK(failed_with(rmdir("/mnt/empty dir"), ENOTEMPTY));
    CHECK_EQ(rename("/mnt/reuse.bin", "/mnt/sub/reused file.bin"), 0);
    CHECK(reads_back("/mnt/sub/reused file.bin", 0, 9000, 2));
    CHECK_EQ(unlink("/mnt/readme.txt"), 0);
    CHECK(failed_with(open("/mnt/readme.txt", O_RDONLY), ENOENT));

    // Cut short while the page that it ends in is not in memory.
    CHECK_EQ(truncate("/mnt/regrown.bin", 37), 0);

    // A full root, where the root cannot grow, and a full disk.
    statfs_record before;
    CHECK_EQ(statfs("/mnt", &before), 0);
    bool fixed_root = before.f_blocks < 65525;
    if (fixed_root) {
        int made = 0;
        char name[32];
        for (;; made++) {
            snprintf(name, sizeof name, "/mnt/r%d", made);
            int file = open(name, O_WRONLY | O_CREAT, 0644);
            if (file < 0) {
                CHECK_EQ(errno, ENOSPC);
                break;
            }
            close(file);
        }
        CHECK_GT(made, 10);
        for (int i = 0; i < made; i++) {
            snprintf(name, sizeof name, "/mnt/r%d", i);
            CHECK_EQ(unlink(name), 0);
        }
    }
    fd = open("/mnt/sub/filler", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    static char block[4096];
    ssize_t wrote;
    u64 total = 0;
    while ((wrote = write(fd, block, sizeof block)) > 0)
        total += static_cast<u64>(wrote);
    CHECK(failed_with(wrote, ENOSPC));
    close(fd);
    statfs_record full;
    CHECK_EQ(statfs("/mnt", &full), 0);
    // The clusters of the write that failed are free again; what is left cannot hold another.
    CHECK_LT(full.f_bfree * full.f_bsize, sizeof block);
    CHECK_GT(total, 0u);
    // The last clusters taken too, a sector at a time. Then a file that was cut short is written far past
    // its end, which finds no room, and grown again: the bytes that the cut took away stay away.
    int last = open("/mnt/sub/last clusters", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(last, 0);
    while ((wrote = write(last, block, 512)) > 0)
        total += static_cast<u64>(wrote);
    CHECK(failed_with(wrote, ENOSPC));
    close(last);
    CHECK_EQ(statfs("/mnt", &full), 0);
    CHECK_EQ(full.f_bfree, 0u);
    fd = open("/mnt/regrown.bin", O_WRONLY);
    CHECK(failed_with(pwrite(fd, block, 3479, 70254629), ENOSPC));
    CHECK_EQ(ftruncate(fd, 500), 0);
    close(fd);
    CHECK(reads_back("/mnt/regrown.bin", 0, 37, 12));
    CHECK(reads_back("/mnt/regrown.bin", 37, 500, ~0u));
    CHECK_EQ(unlink("/mnt/sub/last clusters"), 0);
    CHECK_EQ(unlink("/mnt/sub/filler"), 0);
    statfs_record after;
    CHECK_EQ(statfs("/mnt", &after), 0);
    CHECK_EQ(after.f_bfree, before.f_bfree);

    // Cut short, then written past the end within the same block, then grown over the rest of that block.
    CHECK_EQ(truncate("/mnt/cut short.bin", 37), 0);
    fd = open("/mnt/cut short.bin", O_WRONLY);
    CHECK_EQ(pwrite(fd, "0123456789", 10, 100), 10);
    CHECK_EQ(ftruncate(fd, 500), 0);
    close(fd);
    CHECK(reads_back("/mnt/cut short.bin", 0, 37, 13));
    CHECK(reads_back("/mnt/cut short.bin", 37, 100, ~0u));
    CHECK(reads_back("/mnt/cut short.bin", 110, 500, ~0u));

    CHECK(write_pattern("/mnt/last written.bin", 12345, 5));
    CHECK_EQ(umount("/mnt"), 0);
    sync();
    checks_done();
    for (;;)
        pause();
}
