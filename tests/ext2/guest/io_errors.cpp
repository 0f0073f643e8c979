// Reads through a pointer block that the disk cannot read, and syncs and writes synchronously a file whose
// pointer block the disk cannot write: all are errors, not zeros and not success.
#include <runtime/runtime.h>
#include <support/check.h>

int main(int, char**, char**)
{
    static char bytes[1024];
    int fd = open("/reader", O_RDONLY);
    CHECK_GE(fd, 0);
    CHECK_EQ(read(fd, bytes, sizeof(bytes)), 1024);
    CHECK_EQ(lseek(fd, 13 * 1024, SEEK_SET), 13 * 1024);
    CHECK_EQ(read(fd, bytes, sizeof(bytes)), -1);
    CHECK_EQ(errno, EIO);
    close(fd);

    // The new block is entered in the pointer block, which must then be written.
    fd = open("/writer", O_WRONLY);
    CHECK_GE(fd, 0);
    CHECK_EQ(lseek(fd, 20 * 1024, SEEK_SET), 20 * 1024);
    CHECK_EQ(write(fd, bytes, sizeof(bytes)), 1024);
    CHECK_EQ(fsync(fd), -1);
    CHECK_EQ(errno, EIO);
    close(fd);

    // A synchronous write returns once it is on the disk; one that cannot get there is an error.
    fd = open("/writer", O_WRONLY | O_SYNC);
    CHECK_GE(fd, 0);
    CHECK_EQ(lseek(fd, 21 * 1024, SEEK_SET), 21 * 1024);
    CHECK_EQ(write(fd, bytes, sizeof(bytes)), -1);
    CHECK_EQ(errno, EIO);
    close(fd);
    checks_done();
    for (;;)
        pause();
}
