// Changes whose records and entries are written at once, while the maps that mark what they name taken
// may still be only in memory: a file that has just taken blocks gains a second name, and a new file's
// entry shares a sector with the last name of a file that goes. The scenario cuts the power after each
// write, and mounts what the cut left with no check.
#include "patterns.h"

namespace {

constexpr u32 grown = 3 * 1024, salt = 12;
char bytes[grown];

} // namespace

int main(int, char**, char**)
{
    NOTE("begin");
    int fd = open("/d/f", O_WRONLY | O_APPEND);
    CHECK_GE(fd, 0);
    write_pattern(bytes, fd, 0, grown, salt);
    CHECK_EQ(close(fd), 0);
    CHECK_EQ(link("/d/f", "/d/g"), 0);

    int made = open("/d/n", O_CREAT | O_WRONLY, 0644);
    CHECK_GE(made, 0);
    CHECK_EQ(close(made), 0);
    CHECK_EQ(unlink("/d/x"), 0);
    sync();
    checks_done();
    for (;;)
        pause();
}
