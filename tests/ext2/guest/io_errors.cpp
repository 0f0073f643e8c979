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

    // A synchronous write returns once it is on the disk; one that cannot get there is an error, by
    // whichever call it came.
    fd = open("/writer", O_WRONLY | O_SYNC);
    CHECK_GE(fd, 0);
    int source = open("/reader", O_RDONLY);
    CHECK_GE(source, 0);
    iovec halves[] = {{bytes, 512}, {bytes + 512, 512}};
    off_t from = 0;
    for (int way = 0; way < 4; way++) {
        long at = (21 + way) * 1024;
        CHECK_EQ(lseek(fd, at, SEEK_SET), at);
        long written = way == 0   ? write(fd, bytes, sizeof(bytes))
                       : way == 1 ? pwrite(fd, bytes, sizeof(bytes), at)
                       : way == 2 ? writev(fd, halves, 2)
                                  : kernel_call(call_number::sendfile, fd, source, long(&from), 1024);
        if (way != 3 && written == -1)
            written = -errno;
        CHECK_EQ(written, -EIO);
    }
    close(source);
    close(fd);
    checks_done();
    for (;;)
        pause();
}
