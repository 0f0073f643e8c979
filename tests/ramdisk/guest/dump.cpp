// Runs as init from a RAM-disk root, and copies the whole of RAM disk 0 to the card for the scenario to
// compare with the image it started from.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

char block[4096];

} // namespace

int main(int, char**, char**)
{
    int from = open("/dev/ram0", O_RDONLY);
    int to = open("/dev/hdc", O_WRONLY);
    CHECK_GE(from, 0);
    CHECK_GE(to, 0);
    long total = 0;
    for (;;) {
        long got = read(from, block, sizeof block);
        CHECK_GE(got, 0);
        if (got <= 0)
            break;
        CHECK_EQ(write(to, block, got), got);
        total += got;
    }
    NOTE("bytes", total);
    CHECK_EQ(fsync(to), 0);
    close(to);
    close(from);
    checks_done();
    return 0;
}
