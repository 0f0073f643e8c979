// Reads a file that nothing has cached yet, from start to end, between two notes at which the scenario
// reads the processor's count of executed instructions.
#include <runtime/runtime.h>
#include <support/check.h>

char chunk[65536];

int main(int, char**, char**)
{
    int fd = open("/big", O_RDONLY);
    CHECK_GE(fd, 0);
    long total = 0;
    NOTE("read");
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
        total += got;
    NOTE("read done");
    CHECK_EQ(total, 4L << 20);
    CHECK_EQ(chunk[sizeof chunk - 1], char((sizeof chunk - 1) % 251));
    close(fd);
    checks_done(0);
    return 0;
}
