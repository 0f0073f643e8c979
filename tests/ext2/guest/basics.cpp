// Reads what the volume was made with, writes a file and reads it back, then syncs.
#include <runtime/runtime.h>
#include <support/check.h>

int main(int, char**, char**)
{
    char text[64] = {};
    int fd = open("/etc/motd", O_RDONLY);
    CHECK_GE(fd, 0);
    CHECK_EQ(read(fd, text, sizeof(text) - 1), 6);
    CHECK_EQ(strcmp(text, "hello\n"), 0);
    close(fd);

    fd = open("/tmp/new", O_RDWR | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(write(fd, "written", 7), 7);
    CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
    memset(text, 0, sizeof(text));
    CHECK_EQ(read(fd, text, sizeof(text)), 7);
    CHECK_EQ(strcmp(text, "written"), 0);
    close(fd);
    sync();
    checks_done();
    for (;;)
        pause();
}
