// Appends whose writes the scenario cuts, on a root whose free blocks hold a marker. With "busy", one task
// keeps appending to /d/busy and fsyncs /d/near, whose record shares a table block with the busy one, while
// the other writes the inodes back (sync) again and again. Otherwise files with the synchronous attribute
// grow across the last direct block and within a pointer block that the disk already names, and sync(2)
// writes a file that took a new pointer block under its double-indirect one.
#include <kavro/abi/ext2.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

char bytes[4096];

// The scenario's patterns: file `salt`'s byte at `position`.
char pattern_byte(u32 position, u32 salt)
{
    return static_cast<char>('a' + (position * 7 + salt) % 26);
}

void write_pattern(int fd, u32 from, u32 length, u32 salt)
{
    for (u32 i = 0; i < length; i++)
        bytes[i] = pattern_byte(from + i, salt);
    CHECK_EQ(write(fd, bytes, length), static_cast<long>(length));
}

constexpr u32 spin_step = 3000;
constexpr u32 busy_size = 48 * 1024, busy_piece = 1024;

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
    for (u32 at = 0; at < busy_size; at += busy_piece) {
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

void write_back_beside_a_busy_writer()
{
    int writer = fork();
    if (writer == 0)
        append_at_the_disk_pace();
    int status = -1;
    while (waitpid(writer, &status, WNOHANG) == 0)
        sync();
    CHECK_EQ(status, 0);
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
    if (argc > 1 && strcmp(argv[1], "busy") == 0) {
        write_back_beside_a_busy_writer();
    } else {
        append_synchronously("/d/short", short_size, 8);
        append_synchronously("/d/inner", inner_size, 9);
        append_under_the_double_indirect_tree();
    }
    checks_done();
    for (;;)
        pause();
}
