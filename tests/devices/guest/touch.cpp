// Runs as init: the touch panel while the scenario draws a stroke, then while it holds the pen down long
// enough to overflow the ring.
#include <kavro/abi/vr41xx_input.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

#include "input_guest.h"

namespace {

using namespace input_guest;

constexpr u16 pen_went_down = touch_down_or_sample;
constexpr u16 pen_went_up = 0;
constexpr u16 a_sample = touch_sample | touch_down_or_sample;

// Two samples at the first point, three at the second: the scenario moves the pen between them.
constexpr touch_record stroke[] = {
    {pen_went_down, 0, 0, 0, 0, 0},     {a_sample, 200, 100, 400, 300, 50},
    {a_sample, 200, 100, 400, 300, 50}, {a_sample, 210, 110, 410, 310, 60},
    {a_sample, 210, 110, 410, 310, 60}, {a_sample, 210, 110, 410, 310, 60},
    {pen_went_up, 0, 0, 0, 0, 0},
};

bool same(const touch_record& a, const touch_record& b)
{
    return a.what == b.what && a.buffer0 == b.buffer0 && a.buffer1 == b.buffer1 && a.buffer2 == b.buffer2 &&
           a.buffer3 == b.buffer3 && a.analog == b.analog;
}

void timing(int fd)
{
    touch_timing now = {};
    CHECK_EQ(ioctl(fd, TPANEL_GET_TIMING, reinterpret_cast<unsigned long>(&now)), 0);
    CHECK_EQ(now.interval, 9990u);
    CHECK_EQ(now.stable_time, 480u);
    touch_timing wanted = {100, 0};
    CHECK_EQ(ioctl(fd, TPANEL_SET_TIMING, reinterpret_cast<unsigned long>(&wanted)), 0);
    CHECK_EQ(wanted.interval, 90u);
    CHECK_EQ(wanted.stable_time, 0u);
    touch_timing refused[] = {{61425, 0}, {0, 1905}, {~0u, 0}};
    for (touch_timing& each : refused) {
        CHECK_EQ(ioctl(fd, TPANEL_SET_TIMING, reinterpret_cast<unsigned long>(&each)), -1);
        CHECK_EQ(errno, EINVAL);
    }
    CHECK_EQ(ioctl(fd, TPANEL_SET_TIMING, 8), -1);
    CHECK_EQ(errno, EFAULT);
    constexpr unsigned unknown_request = TPANEL_GET_TIMING | 2; // in the panel's group
    CHECK_EQ(ioctl(fd, unknown_request, 0), -1);
    CHECK_EQ(errno, EINVAL);
}

// The first opener takes one record; the second gets the rest.
void pen_stroke(int first, int second)
{
    NOTE("stroke phase");
    sleep_ms_whole(500);
    touch_record got[80];
    CHECK_EQ(read(first, got, 11), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(read(first, got, 23), 12);
    CHECK_GE(sigio_count, 1);
    pollfd ready = {second, POLLIN, 0};
    CHECK_EQ(poll(&ready, 1, 0), 1);
    ssize_t rest = read(second, got + 1, sizeof got - sizeof *got);
    if (CHECK_EQ(rest, ssize_t(sizeof stroke - sizeof *stroke)))
        for (size_t i = 0; i < sizeof stroke / sizeof *stroke; i++)
            if (!CHECK(same(got[i], stroke[i]))) {
                NOTE("at record", i);
                NOTE("what", got[i].what);
                NOTE("buffer 0", got[i].buffer0);
            }
    CHECK_EQ(poll(&ready, 1, 0), 0);
    CHECK_EQ(read(second, got, sizeof got), -1);
    CHECK_EQ(errno, EAGAIN);
}

// A scan problem restarts the scan, and the next record says so.
void scan_restart(int fd)
{
    NOTE("restart phase");
    sleep_ms_whole(500);
    constexpr u16 expected[] = {pen_went_down, a_sample, a_sample | touch_scan_restarted, pen_went_up};
    touch_record got[8];
    CHECK_EQ(read(fd, got, sizeof got), ssize_t(sizeof expected / sizeof *expected * sizeof *got));
    for (size_t i = 0; i < sizeof expected / sizeof *expected; i++)
        if (!CHECK_EQ(got[i].what, expected[i]))
            NOTE("at record", i);
}

// Hundreds of samples with nobody reading: the ring keeps the last 63 records, the oldest of them counting
// the lost samples, at most 255.
void overflow(int fd)
{
    touch_timing fast = {300, 480};
    CHECK_EQ(ioctl(fd, TPANEL_SET_TIMING, reinterpret_cast<unsigned long>(&fast)), 0);
    NOTE("overflow phase");
    sleep_ms_whole(500);
    touch_record got[80];
    CHECK_EQ(read(fd, got, sizeof got), ssize_t(63 * sizeof *got));
    CHECK_EQ(got[0].what, a_sample | touch_records_lost | 255);
    for (size_t i = 1; i < 62; i++)
        if (!CHECK_EQ(got[i].what, a_sample))
            NOTE("at record", i);
    CHECK_EQ(got[62].what, pen_went_up);
}

} // namespace

int main(int, char**, char**)
{
    signal(SIGIO, reinterpret_cast<uintptr_t>(count_sigio));
    int first = open("/dev/tpanel", O_RDONLY);
    int second = open("/dev/tpanel", O_RDONLY | O_NONBLOCK);
    if (CHECK_GE(first, 0) && CHECK_GE(second, 0)) {
        CHECK_EQ(fcntl(second, F_SETOWN, getpid()), 0);
        CHECK_EQ(fcntl(second, F_SETFL, O_NONBLOCK | FASYNC), 0);
        timing(first);
        touch_timing usual = {9990, 480};
        CHECK_EQ(ioctl(first, TPANEL_SET_TIMING, reinterpret_cast<unsigned long>(&usual)), 0);
        pen_stroke(first, second);
        close(second);
        scan_restart(first);
        overflow(first);
    }
    close(first);
    checks_done(0);
    for (;;)
        pause();
}
