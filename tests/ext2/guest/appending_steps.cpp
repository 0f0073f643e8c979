// Appends whose writes the scenario cuts, on a root whose free blocks hold a marker. With "busy", one task
// keeps appending to /d/busy while the other writes the inodes back (sync) and fsyncs /d/near, whose record
// shares a table block with the busy one. With "synchronous", files with the synchronous attribute grow
// across the last direct block and within a pointer block that the disk already names.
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

constexpr u32 busy_size = 40 * 1024, busy_piece = 32;

[[noreturn]] void append_without_pause()
{
    int fd = open("/d/busy", O_WRONLY | O_APPEND);
    CHECK_GE(fd, 0);
    for (u32 at = 0; at < busy_size; at += busy_piece)
        write_pattern(fd, at, busy_piece, 6);
    _exit(0);
}

void write_back_beside_a_busy_writer()
{
    int near = open("/d/near", O_WRONLY | O_APPEND);
    CHECK_GE(near, 0);
    int writer = fork();
    if (writer == 0)
        append_without_pause();
    u32 written = 0;
    int status = -1;
    while (waitpid(writer, &status, WNOHANG) == 0) {
        sync();
        write_pattern(near, written++, 1, 7);
        CHECK_EQ(fsync(near), 0);
    }
    CHECK_EQ(status, 0);
    close(near);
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

} // namespace

int main(int argc, char** argv, char**)
{
    NOTE("begin");
    if (argc > 1 && strcmp(argv[1], "busy") == 0) {
        write_back_beside_a_busy_writer();
    } else {
        append_synchronously("/d/short", short_size, 8);
        append_synchronously("/d/inner", inner_size, 9);
    }
    checks_done();
    for (;;)
        pause();
}
