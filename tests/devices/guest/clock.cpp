// Runs as init: the real-time clock device, from dates set and read back to its two interrupts.
#include <kavro/abi/rtc.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

// One row of the date table: a time to set, how the set must end, and the record a read must then
// return.
struct date_case {
    rtc_time_record set; // sec, min, hour, mday, mon, year-1900, wday, yday, isdst
    // 0, or the negated errno; a row that expects an error leaves `read` empty, since it is not
    // looked at.
    int result;
    // Weekday and day of year count from one here: Thursday 1 January 1970 reads as 5 and 1, and 1
    // March 2000 as day 31 + 29 + 1 = 61.
    rtc_time_record read; // what a read gives back after a successful set
};

// Weekday and day of year in the set record are ignored; hours 24 and seconds 60 roll over.
constexpr date_case date_cases[] = {
    {{0, 0, 0, 1, 0, 70, 0, 0, 0}, 0, {0, 0, 0, 1, 0, 70, 5, 1, 0}},
    {{5, 4, 3, 1, 2, 100, 0, 0, 0}, 0, {5, 4, 3, 1, 2, 100, 4, 61, 0}},
    {{0, 0, 12, 29, 1, 100, 0, 0, 0}, 0, {0, 0, 12, 29, 1, 100, 3, 60, 0}},
    {{59, 59, 23, 31, 0, 101, 0, 0, 0}, 0, {59, 59, 23, 31, 0, 101, 4, 31, 0}},
    {{0, 0, 24, 31, 11, 99, 0, 0, 0}, 0, {0, 0, 0, 1, 0, 100, 7, 1, 0}},
    {{60, 59, 23, 31, 11, 120, 0, 0, 0}, 0, {0, 0, 0, 1, 0, 121, 6, 1, 0}},
    {{7, 6, 5, 4, 6, 126, 0, 0, 1}, 0, {7, 6, 5, 4, 6, 126, 7, 185, 1}},
    {{0, 0, 0, 29, 1, 200, 0, 0, 0}, -EINVAL, {}},
    {{0, 0, 0, 29, 1, 101, 0, 0, 0}, -EINVAL, {}},
    {{0, 0, 0, 31, 3, 101, 0, 0, 0}, -EINVAL, {}},
    {{0, 0, 0, 0, 3, 101, 0, 0, 0}, -EINVAL, {}},
    {{0, 0, 0, 1, 12, 101, 0, 0, 0}, -EINVAL, {}},
    {{0, 0, 0, 1, -1, 101, 0, 0, 0}, -EINVAL, {}},
    {{0, 0, 25, 1, 0, 101, 0, 0, 0}, -EINVAL, {}},
    {{0, 61, 0, 1, 0, 101, 0, 0, 0}, -EINVAL, {}},
    {{-1, 0, 0, 1, 0, 101, 0, 0, 0}, -EINVAL, {}},
    {{0, -1, 0, 1, 0, 101, 0, 0, 0}, -EINVAL, {}},
    {{0, 0, -1, 1, 0, 101, 0, 0, 0}, -EINVAL, {}},
    {{59, 59, 23, 31, 11, 69, 0, 0, 0}, -EINVAL, {}},
    {{0, 0, 0, 1, 0, 207, 0, 0, 0}, -EINVAL, {}}, // past 32 bits of seconds
    {{0, 0, 0, 1, 0, 70, 0, 0, 1}, -EINVAL, {}},  // an hour before the counter starts
};

// The weekday and day of year are compared too, so a match also proves that the clock worked them
// out from the date.
bool same(const rtc_time_record& a, const rtc_time_record& b)
{
    return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour && a.tm_mday == b.tm_mday &&
           a.tm_mon == b.tm_mon && a.tm_year == b.tm_year && a.tm_wday == b.tm_wday &&
           a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst;
}

void dates_set_and_read_back(int fd)
{
    int index = 0;
    for (const date_case& each : date_cases) {
        // Counted before the `continue` below can skip it, hence the `index - 1` for the row's
        // position from zero.
        index++;
        rtc_time_record set = each.set;
        if (!CHECK_EQ(outcome(ioctl(fd, RTC_SET_TIME, reinterpret_cast<unsigned long>(&set))), each.result))
            NOTE("failing date case", index - 1);
        if (each.result)
            continue;
        // Cleared for each row, so that a read which fills in nothing cannot pass on the previous
        // row's values.
        rtc_time_record read = {};
        CHECK_EQ(ioctl(fd, RTC_RD_TIME, reinterpret_cast<unsigned long>(&read)), 0);
        if (!CHECK(same(read, each.read))) {
            NOTE("read day of year", read.tm_yday);
            NOTE("read weekday", read.tm_wday);
        }
    }
}

// Folds the -1 and errno of an ioctl into one value, so that a refusal fits in a single check; any
// result that is not negative counts as 0.
int request_error(int fd, unsigned request, unsigned long argument)
{
    return ioctl(fd, request, argument) < 0 ? -errno : 0;
}

// Needs `fd` to be open already, because the device admits one opener at a time. It leaves the
// periodic rate at 7281.
void refusals(int fd)
{
    CHECK_EQ(open("/dev/rtc", O_RDONLY), -1);
    CHECK_EQ(errno, EBUSY);
    CHECK_EQ(lseek(fd, 0, SEEK_SET), -1);
    CHECK_EQ(errno, ESPIPE);
    constexpr unsigned unknown_request = 0x7000; // in the clock's group
    CHECK_EQ(request_error(fd, unknown_request, 0), -EINVAL);
    // Nothing is mapped at address 8, so the record cannot be copied out.
    CHECK_EQ(request_error(fd, RTC_RD_TIME, 8), -EFAULT);
    CHECK_EQ(request_error(fd, RTC_IRQP_SET, 0), -EINVAL);
    // 7281 is the highest rate accepted: one more is refused, and the value read back below is the
    // accepted one.
    CHECK_EQ(request_error(fd, RTC_IRQP_SET, 7282), -EINVAL);
    CHECK_EQ(request_error(fd, RTC_IRQP_SET, 7281), 0);
    CHECK_EQ(request_error(fd, RTC_EPOCH_SET, 1969), -EINVAL);
    u32 value = 0;
    CHECK_EQ(ioctl(fd, RTC_IRQP_READ, reinterpret_cast<unsigned long>(&value)), 0);
    CHECK_EQ(value, 7281u);
    CHECK_EQ(ioctl(fd, RTC_EPOCH_READ, reinterpret_cast<unsigned long>(&value)), 0);
    CHECK_EQ(value, 1970u);
    // One byte short of the u32 that a read delivers. The refusal has to come before any waiting:
    // no interrupt has been turned on yet, so a blocking read would hang.
    char small[3];
    CHECK_EQ(read(fd, small, sizeof small), -1);
    CHECK_EQ(errno, EINVAL);
    int nonblocking = open("/dev/rtc", O_RDONLY | O_NONBLOCK);
    CHECK_EQ(nonblocking, -1);
}

// Setting the alarm leaves daylight-saving time alone; only the clock's own time changes it.
void alarm_wakes_its_reader(int fd)
{
    rtc_time_record now = {0, 0, 10, 1, 5, 126, 0, 0, 0};
    CHECK_EQ(ioctl(fd, RTC_SET_TIME, reinterpret_cast<unsigned long>(&now)), 0);
    // Three seconds after the time just set, with the daylight-saving flag deliberately different
    // from the clock's.
    rtc_time_record alarm = {3, 0, 10, 1, 5, 126, 0, 0, 1};
    CHECK_EQ(ioctl(fd, RTC_ALM_SET, reinterpret_cast<unsigned long>(&alarm)), 0);
    rtc_time_record read_back = {};
    CHECK_EQ(ioctl(fd, RTC_RD_TIME, reinterpret_cast<unsigned long>(&read_back)), 0);
    CHECK_EQ(read_back.tm_isdst, 0);
    CHECK_EQ(read_back.tm_hour, 10);
    CHECK_EQ(ioctl(fd, RTC_ALM_READ, reinterpret_cast<unsigned long>(&read_back)), 0);
    CHECK_EQ(read_back.tm_sec, 3);
    CHECK_EQ(read_back.tm_isdst, 0);

    CHECK_EQ(ioctl(fd, RTC_AIE_ON, 0), 0);
    // Turning the alarm on twice is allowed and must still give one interrupt, as the count in
    // `data` shows.
    CHECK_EQ(ioctl(fd, RTC_AIE_ON, 0), 0);
    timeval before, after;
    gettimeofday(&before, nullptr);
    u32 data = 0;
    CHECK_EQ(read(fd, &data, sizeof data), 4);
    gettimeofday(&after, nullptr);
    // The low byte names the source and the bits above it count interrupts: 0x100 is a count of
    // one.
    CHECK_EQ(data, 0x100u | RTC_AF);
    // The microsecond difference may be negative and still adds up: from 5.600000 to 8.590000
    // gives 3000 - 10 = 2990 ms.
    long waited_ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_usec - before.tv_usec) / 1000;
    NOTE("alarm after ms", waited_ms);
    CHECK(waited_ms >= 2950 && waited_ms <= 3050);
    CHECK_EQ(ioctl(fd, RTC_AIE_OFF, 0), 0);
}

// At 64 Hz a second brings 64 interrupts, counted in one read.
void periodic_interrupts(int fd)
{
    CHECK_EQ(ioctl(fd, RTC_IRQP_SET, 64), 0);
    CHECK_EQ(ioctl(fd, RTC_PIE_ON, 0), 0);
    u32 data = 0;
    // This also empties the count, so the second below starts just after an interrupt.
    CHECK_EQ(read(fd, &data, sizeof data), 4); // the first, to start the count on an interrupt
    timespec second = {1, 0};
    nanosleep(&second, nullptr);
    pollfd ready = {fd, POLLIN, 0};
    CHECK_EQ(poll(&ready, 1, 0), 1);
    CHECK_EQ(read(fd, &data, sizeof data), 4);
    CHECK_EQ(data & 0xff, RTC_PF);
    NOTE("periodic interrupts in a second", data >> 8);
    // One either way, as the sleep may end just before or after an interrupt.
    CHECK((data >> 8) >= 63 && (data >> 8) <= 65);
    CHECK_EQ(ioctl(fd, RTC_PIE_OFF, 0), 0);
    CHECK_EQ(poll(&ready, 1, 0), 0);
}

// Runs after periodic_interrupts, which leaves the rate at 64 and the interrupt off, as the text
// must say.
void proc_text()
{
    CHECK_EQ(mount("none", "/proc", "proc", 0, nullptr), 0);
    int fd = open("/proc/driver/rtc", O_RDONLY);
    if (!CHECK_GE(fd, 0))
        return;
    // Zeroed and read one byte short, so the text stays terminated for strstr.
    char text[400] = {};
    CHECK_GT(read(fd, text, sizeof text - 1), 0);
    CHECK(strstr(text, "rtc_epoch\t: 1970\n") != nullptr);
    CHECK(strstr(text, "periodic_freq\t: 64\n") != nullptr);
    CHECK(strstr(text, "periodic_IRQ\t: no\n") != nullptr);
    close(fd);
}

} // namespace

int main(int, char**, char**)
{
    check::note("clock begins");
    int fd = open("/dev/rtc", O_RDONLY);
    if (!CHECK_GE(fd, 0)) {
        checks_done(0);
        // Init must not return, since the kernel panics when process 1 exits.
        for (;;)
            pause();
    }
    dates_set_and_read_back(fd);
    refusals(fd);
    alarm_wakes_its_reader(fd);
    periodic_interrupts(fd);
    proc_text();
    close(fd);
    // The close must have given up the exclusive hold that made the second open in refusals fail
    // with EBUSY.
    fd = open("/dev/rtc", O_RDONLY);
    if (!CHECK_GE(fd, 0))
        NOTE("errno", errno);
    close(fd);
    checks_done(0);
    for (;;)
        pause();
}
