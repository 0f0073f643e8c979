// Makes new names in the root directory — a directory, an empty file, a file with synced bytes, a second
// link to it and a synced file renamed into place — and syncs the root directory alone. The scenario cuts
// the power as soon as it hears that the sync is done.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

char data[5000];

void write_synced(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(write(fd, data, sizeof(data)), static_cast<long>(sizeof(data)));
    CHECK_EQ(fsync(fd), 0);
    close(fd);
}

} // namespace

int main(int, char**, char**)
{
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = static_cast<char>(i * 7 % 251);
    CHECK_EQ(mkdir("/made", 0755), 0);
    int fd = open("/empty", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    close(fd);
    write_synced("/data");
    CHECK_EQ(link("/data", "/data_link"), 0);
    write_synced("/temporary");
    CHECK_EQ(rename("/temporary", "/renamed"), 0);

    int root = open("/", O_RDONLY);
    CHECK_GE(root, 0);
    CHECK_EQ(fsync(root), 0);
    checks_done();
    for (;;)
        pause();
}
