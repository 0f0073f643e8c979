// Runs as init from a RAM-disk root: the image's files are there, and the other units start empty.
#include <runtime/runtime.h>
#include <support/check.h>

int main(int, char**, char**)
{
    char text[64] = {};
    int fd = open("/marker", O_RDONLY);
    CHECK_GE(fd, 0);
    CHECK_EQ(read(fd, text, sizeof text), 24);
    CHECK_EQ(memcmp(text, "loaded from the floppy.\n", 24), 0);
    close(fd);
    checks_done();
    return 0;
}
