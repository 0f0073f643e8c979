// Runs as init: with pin 20 made an output, only the other buttons are read.
#include <kavro/abi/vr41xx_input.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

int main(int, char**, char**)
{
    int fd = open("/dev/buttons", O_RDONLY | O_NONBLOCK);
    if (CHECK_GE(fd, 0)) {
        NOTE("buttons open");
        sleep_ms(500);
        u16 codes[8];
        CHECK_EQ(read(fd, codes, sizeof codes), 4);
        CHECK_EQ(codes[0], 0x0003);
        CHECK_EQ(codes[1], 0x8003);

        // The power switch and ten of the eleven button pins have their handlers.
        CHECK_EQ(mount("none", "/proc", "proc", 0, nullptr), 0);
        int interrupts = open("/proc/interrupts", O_RDONLY);
        static char text[4096];
        ssize_t length = read(interrupts, text, sizeof text - 1);
        CHECK_GT(length, 0);
        text[length > 0 ? length : 0] = 0;
        int handlers = 0;
        for (const char* at = text; (at = strstr(at, "vrbuttons")); at++)
            handlers++;
        CHECK_EQ(handlers, 11);
        close(interrupts);
        close(fd);
    }
    checks_done(0);
    for (;;)
        pause();
}
