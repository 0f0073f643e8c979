// Reads blocks of the second drive that nothing has cached, so that each read sleeps until the drive's
// interrupt wakes it, and reports the longest wait. Each block begins with its own number.
#include <kavro/abi/block.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

constexpr long block_size = 1024;
constexpr long stride = 64 * block_size; // beyond the read-ahead, so that every read goes to the drive
constexpr long blocks = 256;
constexpr int rounds = 4;

char block[block_size];

long microseconds_now()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now.tv_sec * 1000000L + now.tv_usec;
}

} // namespace

int main(int, char**, char**)
{
    int disk = open("/dev/hda", O_RDONLY);
    CHECK_GE(disk, 0);
    long longest = 0;
    long wrong = 0;
    for (int round = 0; round < rounds; round++) {
        for (long number = 0; number < blocks; number++) {
            long started = microseconds_now();
            bool read_all = lseek(disk, number * stride, SEEK_SET) == number * stride &&
                            read(disk, block, block_size) == block_size;
            longest = max(longest, microseconds_now() - started);
            long first_word;
            memcpy(&first_word, block, sizeof first_word);
            wrong += !read_all || first_word != number * stride / block_size;
        }
        // Forget the blocks, so that the next round reads them from the drive again.
        CHECK_EQ(ioctl(disk, BLKFLSBUF, 0), 0);
    }
    CHECK_EQ(wrong, 0);
    NOTE("longest read in microseconds", longest);
    CHECK_LT(longest, 100000L);
    close(disk);
    checks_done();
    for (;;)
        pause();
}
