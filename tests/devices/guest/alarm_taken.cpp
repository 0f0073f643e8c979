// Runs as init while another handler holds the alarm's interrupt: the request fails every time, and the
// device does not claim to have the interrupt.
#include <kavro/abi/rtc.h>
#include <runtime/runtime.h>
#include <support/check.h>

int main(int, char**, char**)
{
    int fd = open("/dev/rtc", O_RDONLY);
    if (CHECK_GE(fd, 0)) {
        for (int attempt = 0; attempt < 2; attempt++) {
            NOTE("attempt", attempt);
            CHECK_EQ(ioctl(fd, RTC_AIE_ON, 0), -1);
            CHECK_EQ(errno, EBUSY);
        }
        CHECK_EQ(mount("none", "/proc", "proc", 0, nullptr), 0);
        int text = open("/proc/driver/rtc", O_RDONLY);
        static char status[400];
        CHECK_GT(read(text, status, sizeof status - 1), 0);
        CHECK(strstr(status, "alarm_IRQ\t: no\n") != nullptr);
        close(text);
        close(fd);
    }
    checks_done(0);
    for (;;)
        pause();
}
