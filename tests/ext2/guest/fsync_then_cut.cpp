// Writes a file with an indirect block into a new directory and syncs the file and the directory; the
// scenario cuts the power as soon as it hears that both are done.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

char data[20 * 1024];

} // namespace

int main(int, char**, char**)
{
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = static_cast<char>(i * 17 % 253);
    CHECK_EQ(mkdir("/kept", 0755), 0);
    int fd = open("/kept/file", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(write(fd, data, sizeof(data)), static_cast<long>(sizeof(data)));
    CHECK_EQ(fsync(fd), 0);
    close(fd);
    int dir = open("/kept", O_RDONLY);
    CHECK_GE(dir, 0);
    CHECK_EQ(fsync(dir), 0);
    int parent = open("/", O_RDONLY);
    CHECK_EQ(fsync(parent), 0);
    checks_done();
    for (;;)
        pause();
}
