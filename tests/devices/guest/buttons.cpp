// Runs as init: the buttons device while the scenario presses buttons, bounces and all.
#include <kavro/abi/vr41xx_input.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

#include "input_guest.h"

namespace {

using namespace input_guest;

// Every code the first phase's presses give, in order: bounces inside the debounce time give nothing, and
// a release inside it comes from the timer.
constexpr u16 scripted_codes[] = {
    3, button_was_down | 3, 1, button_was_down | 1, 6, button_was_down | 6, button_power_switch};

void check_codes(const u16* codes, ssize_t bytes, const u16* expected, size_t count)
{
    if (!CHECK_EQ(bytes, ssize_t(count * sizeof(u16))))
        return;
    for (size_t i = 0; i < count; i++)
        if (!CHECK_EQ(codes[i], expected[i]))
            NOTE("at code", i);
}

void scripted_presses(int reader, int notified)
{
    NOTE("buttons open");
    sleep_ms_whole(1000);

    u16 codes[32];
    check_codes(codes, read(reader, codes, sizeof codes), scripted_codes, sizeof scripted_codes / 2);

    CHECK_GE(sigio_count, 1);
    pollfd ready = {notified, POLLIN, 0};
    CHECK_EQ(poll(&ready, 1, 0), 1);
    CHECK_EQ(ready.revents, POLLIN);
    char one[1];
    CHECK_EQ(read(notified, one, 1), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(read(notified, codes, 3), 2); // a whole code, never half of one
    CHECK_EQ(codes[0], scripted_codes[0]);
    check_codes(codes, read(notified, codes, sizeof codes), scripted_codes + 1,
                sizeof scripted_codes / 2 - 1);
    CHECK_EQ(poll(&ready, 1, 0), 0);
    CHECK_EQ(read(notified, codes, sizeof codes), -1);
    CHECK_EQ(errno, EAGAIN);
    CHECK_EQ(lseek(reader, 0, SEEK_SET), -1);
    CHECK_EQ(errno, ESPIPE);
    CHECK_EQ(ioctl(reader, 0, 0), -1);
    CHECK_EQ(errno, EINVAL);
}

// Nine presses and releases unread: the ring keeps the last fifteen, and the oldest of those says so.
void overflow(int reader)
{
    NOTE("overflow phase");
    sleep_ms_whole(2000);
    u16 expected[15];
    constexpr u16 pressed_key = 0x100;
    expected[0] = button_was_down | pressed_key | button_events_lost;
    for (size_t i = 1; i < 15; i++)
        expected[i] = i % 2 ? pressed_key : button_was_down | pressed_key;
    u16 codes[32];
    check_codes(codes, read(reader, codes, sizeof codes), expected, 15);
}

} // namespace

int main(int, char**, char**)
{
    signal(SIGIO, reinterpret_cast<uintptr_t>(count_sigio));
    int reader = open("/dev/buttons", O_RDONLY);
    int notified = open("/dev/buttons", O_RDONLY | O_NONBLOCK);
    if (CHECK_GE(reader, 0) && CHECK_GE(notified, 0)) {
        CHECK_EQ(fcntl(notified, F_SETOWN, getpid()), 0);
        CHECK_EQ(fcntl(notified, F_SETFL, O_NONBLOCK | FASYNC), 0);
        scripted_presses(reader, notified);
        overflow(reader);
    }
    close(reader);
    close(notified);
    checks_done(0);
    for (;;)
        pause();
}
