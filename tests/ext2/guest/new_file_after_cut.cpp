// Runs on a root that a power cut left as it was, mounted with no check in between: a new file takes the
// blocks that the bitmaps on the disk call free, and the scenario looks for any that another file names.
#include "patterns.h"

namespace {

constexpr u32 new_size = 512 * 1024, piece = 4096;
constexpr u32 new_salt = 11;
char bytes[piece];

} // namespace

int main(int, char**, char**)
{
    int fd = open("/new", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    CHECK_GE(fd, 0);
    for (u32 at = 0; at < new_size; at += piece)
        write_pattern(bytes, fd, at, piece, new_salt);
    CHECK_EQ(fsync(fd), 0);
    CHECK_EQ(close(fd), 0);
    sync();
    checks_done();
    for (;;)
        pause();
}
