// /proc/profile of a kernel booted with "profile=": the sampling step, then the counters, which a write
// of anything clears.
#include <runtime/runtime.h>
#include <support/check.h>

int main(int, char**, char**)
{
    int fd = open("/proc/profile", O_RDWR);
    CHECK_GE(fd, 0);
    stat_record status;
    CHECK_EQ(fstat(fd, &status), 0);
    CHECK_GT(status.st_size, 8);
    CHECK_EQ(status.st_size % 4, 0);
    u32 step = 0;
    CHECK_EQ(pread(fd, &step, 4, 0), 4);
    CHECK_EQ(step, 4u); // profile=2
    u8 straddle[4];
    u32 first_counter = 0;
    CHECK_EQ(pread(fd, straddle, 4, 2), 4);
    CHECK_EQ(pread(fd, &first_counter, 4, 4), 4);
    CHECK_EQ(straddle[0], 0);
    CHECK_EQ(straddle[1], 0);
    CHECK_EQ(straddle[2], first_counter & 0xff);
    CHECK_EQ(straddle[3], (first_counter >> 8) & 0xff);
    CHECK_EQ(pread(fd, straddle, 4, status.st_size), 0);
    CHECK_EQ(pread(fd, straddle, 4, status.st_size - 2), 2);
    CHECK_EQ(read(fd, reinterpret_cast<void*>(16), 4), -1);
    CHECK_EQ(errno, EFAULT);
    CHECK_EQ(lseek(fd, 0, SEEK_CUR), 0);

    // A write of anything clears every counter and takes the whole count.
    CHECK_EQ(write(fd, "xyz", 3), 3);
    static u32 counters[16];
    CHECK_EQ(pread(fd, counters, sizeof counters, 4), static_cast<ssize_t>(sizeof counters));
    u32 after = 0;
    for (u32 each : counters)
        after += each;
    CHECK_LT(after, 3u);
    close(fd);
    checks_done();
    return 0;
}
