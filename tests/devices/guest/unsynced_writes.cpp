// Runs as init: writes a few files and a directory that nobody syncs, then waits for the power switch.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

char data[40 * 1024];

} // namespace

int main(int, char**, char**)
{
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = static_cast<char>(i * 17 % 253);
    CHECK_EQ(mkdir("/unsynced", 0755), 0);
    int fd = open("/unsynced/big", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(write(fd, data, sizeof data), static_cast<long>(sizeof data));
    close(fd);
    fd = open("/small", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(write(fd, "before the switch\n", 18), 18);
    close(fd);
    checks_done();
    for (;;)
        pause();
}
