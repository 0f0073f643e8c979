// Appends whose writes the scenario cuts, on a root whose free blocks hold a marker. With "paced", one
// task appends to /d/busy at the disk's pace, fsyncing /d/near, whose record shares a table block with the
// busy one, while the other writes the inodes back (sync) again and again; with "rewritten", one appends
// as fast as it can and another keeps two early pages dirty, while the third calls sync and fsyncs
// /d/near. Otherwise files with the synchronous attribute grow across the last direct block and within a
// pointer block that the disk already names, and sync(2) writes a file that took a new pointer block under
// its double-indirect one.
#include "patterns.h"
#include <kavro/abi/ext2.h>

namespace {

char bytes[4096];

void write_pattern(int fd, u32 from, u32 length, u32 salt)
{
    ::write_pattern(bytes, fd, from, length, salt);
}

constexpr u32 spin_step = 3000, busy_piece = 1024;
// As the scenario expects them: the file that grows at the disk's pace, and the one kept dirty too.
constexpr u32 paced_size = 48 * 1024, rewritten_size = 96 * 1024;

// Every append takes a block, and waits for a write of the disk before the next: the file grows while the
// inodes are written back, round after round. The fsync of /d/near writes the table block that holds both
// records.
[[noreturn]] void append_at_the_disk_pace()
{
    int busy = open("/d/busy", O_WRONLY | O_APPEND);
    int head = open("/d/busy", O_WRONLY);
    int near = open("/d/near", O_WRONLY | O_APPEND);
    CHECK_GE(busy, 0);
    CHECK_GE(head, 0);
    CHECK_GE(near, 0);
    u32 written = 0;
    char first = pattern_byte(0, 6);
    for (u32 at = 0; at < paced_size; at += busy_piece) {
        write_pattern(busy, at, busy_piece, 6);
        CHECK_EQ(pwrite(head, &first, 1, 0), 1);
        write_pattern(near, written++, 1, 7);
        CHECK_EQ(fsync(near), 0);
        // A pause that differs from one append to the next, so that they meet the write-back at
        // different points.
        for (volatile u32 spin = 0; spin < (written * 5 % 11) * spin_step; spin = spin + 1) {
        }
    }
    _exit(0);
}

u32 size_of(int fd)
{
    stat_record status;
    CHECK_EQ(fstat(fd, &status), 0);
    return static_cast<u32>(status.st_size);
}

// Keeps two early pages of the file dirty, as headers kept up to date, for as long as it grows: a byte of
// each is written again and again with the value it holds.
[[noreturn]] void rewrite_the_heads()
{
    int fd = open("/d/busy", O_WRONLY);
    CHECK_GE(fd, 0);
    constexpr u32 heads[] = {0, 4096};
    while (size_of(fd) <= heads[1])
        sched_yield();
    while (size_of(fd) < rewritten_size) {
        for (u32 at : heads) {
            char same = pattern_byte(at, 6);
            CHECK_EQ(pwrite(fd, &same, 1, at), 1);
        }
        sched_yield();
    }
    _exit(0);
}

// Appends a block at a time, letting the others run after each.
[[noreturn]] void append_and_yield()
{
    int fd = open("/d/busy", O_WRONLY | O_APPEND);
    CHECK_GE(fd, 0);
    for (u32 at = 0; at < rewritten_size; at += busy_piece) {
        write_pattern(fd, at, busy_piece, 6);
        sched_yield();
    }
    _exit(0);
}

void write_back_beside_busy_writers(bool rewritten)
{
    int writer = fork();
    if (writer == 0)
        rewritten ? append_and_yield() : append_at_the_disk_pace();
    int rewriter = rewritten ? fork() : -1;
    if (rewriter == 0)
        rewrite_the_heads();
    int near = open("/d/near", O_WRONLY | O_APPEND);
    CHECK_GE(near, 0);
    u32 written = 0;
    int status = -1;
    while (waitpid(writer, &status, WNOHANG) == 0) {
        sync();
        if (rewritten) {
            write_pattern(near, written++, 1, 7);
            CHECK_EQ(fsync(near), 0);
        }
    }
    CHECK_EQ(status, 0);
    if (rewritten) {
        CHECK_EQ(waitpid(rewriter, &status, 0), rewriter);
        CHECK_EQ(status, 0);
    }
}

void set_synchronous(int fd)
{
    u32 flags = 0;
    CHECK_EQ(ioctl(fd, EXT2_IOC_GETFLAGS, reinterpret_cast<long>(&flags)), 0);
    flags |= EXT2_SYNC_FL;
    CHECK_EQ(ioctl(fd, EXT2_IOC_SETFLAGS, reinterpret_cast<long>(&flags)), 0);
}

// As the scenario makes them: the short file ends inside the 12th block, the inner one past the 14th.
constexpr u32 short_size = 11 * 1024 + 100, inner_size = 14 * 1024 + 100, sync_appended = 2500;

void append_synchronously(const char* path, u32 size, u32 salt)
{
    int fd = open(path, O_WRONLY | O_APPEND);
    CHECK_GE(fd, 0);
    set_synchronous(fd);
    CHECK_EQ(fsync(fd), 0);
    write_pattern(fd, size, sync_appended, salt);
    close(fd);
}

// Fills the last block under the first pointer block of the double-indirect tree, so that the append
// takes a new pointer block under a tree that the disk already holds; sync(2) writes it all.
constexpr u32 deep_size = (12 + 256 + 256) * 1024;

void append_under_the_double_indirect_tree()
{
    int fd = open("/d/deep", O_WRONLY | O_APPEND);
    CHECK_GE(fd, 0);
    write_pattern(fd, deep_size, sync_appended, 10);
    close(fd);
    sync();
}

} // namespace

int main(int argc, char** argv, char**)
{
    NOTE("begin");
    if (argc > 1 && strcmp(argv[1], "paced") == 0) {
        write_back_beside_busy_writers(false);
    } else if (argc > 1 && strcmp(argv[1], "rewritten") == 0) {
        write_back_beside_busy_writers(true);
    } else {
        append_synchronously("/d/short", short_size, 8);
        append_synchronously("/d/inner", inner_size, 9);
        append_under_the_double_indirect_tree();
    }
    checks_done();
    for (;;)
        pause();
}
