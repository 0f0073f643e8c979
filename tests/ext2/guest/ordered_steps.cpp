// Steps whose writes the scenario cuts one by one, on a root whose free blocks hold a marker: a new file
// and an append made durable by the directory's fsync alone, a long symbolic link, two new directories
// (one made durable by its parent's fsync, one by sync), and a file removed to make room for a new one.
// A note after each durable step tells the scenario what the disk must keep from then on.
#include "patterns.h"

namespace {

char bytes[24 * 1024];

void write_pattern(int fd, u32 from, u32 length, u32 salt)
{
    ::write_pattern(bytes, fd, from, length, salt);
}

void sync_directory(const char* path)
{
    int dir = open(path, O_RDONLY);
    CHECK_GE(dir, 0);
    CHECK_EQ(fsync(dir), 0);
    close(dir);
}

// The old file holds 13 KB and a little more, so that the append goes on under its pointer block.
constexpr u32 old_size = 13 * 1024 + 100;

void file_and_append_synced_by_directory()
{
    int fd = open("/d/new", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    write_pattern(fd, 0, 5000, 1);
    close(fd);
    fd = open("/d/old", O_WRONLY | O_APPEND);
    CHECK_GE(fd, 0);
    write_pattern(fd, old_size, 3000, 2);
    close(fd);
    sync_directory("/d");
    NOTE("directory synced");
}

void long_link_synced_by_directory()
{
    static char target[101];
    for (int i = 0; i < 100; i++)
        target[i] = pattern_byte(i, 3);
    CHECK_EQ(symlink(target, "/d/long"), 0);
    sync_directory("/d");
    NOTE("link synced");
}

void new_directories()
{
    CHECK_EQ(mkdir("/d/sub", 0755), 0);
    sync_directory("/d");
    NOTE("sub synced");
    CHECK_EQ(mkdir("/d/sub2", 0755), 0);
    sync();
    NOTE("sub2 synced");
}

void removed_file_makes_room()
{
    // Made and named first, so that it takes another inode than the removed file's and is never found
    // without its name.
    int fd = open("/d/fresh", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    sync_directory("/d");
    CHECK_EQ(unlink("/d/victim"), 0);
    write_pattern(fd, 0, sizeof(bytes), 4);
    CHECK_EQ(fsync(fd), 0);
    close(fd);
    NOTE("fresh synced");
}

} // namespace

int main(int, char**, char**)
{
    NOTE("begin");
    file_and_append_synced_by_directory();
    long_link_synced_by_directory();
    new_directories();
    removed_file_makes_room();
    checks_done();
    for (;;)
        pause();
}
