// The time of day, setting and adjusting it, the interval timers and sleeping.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

volatile int alarms;

void count_alarm(int)
{
    alarms = alarms + 1;
}

long microseconds_between(const timeval& from, const timeval& to)
{
    return (to.tv_sec - from.tv_sec) * 1000000 + (to.tv_usec - from.tv_usec);
}

void the_time_of_day_never_steps_back()
{
    timeval last;
    CHECK_EQ(gettimeofday(&last, nullptr), 0);
    int backwards = 0, out_of_range = 0;
    for (int i = 0; i < 3000; i++) {
        timeval now;
        gettimeofday(&now, nullptr);
        backwards += microseconds_between(last, now) < 0;
        out_of_range += now.tv_usec < 0 || now.tv_usec > 999999;
        last = now;
        if (i % 100 == 0)
            sched_yield();
    }
    CHECK_EQ(backwards, 0);
    CHECK_EQ(out_of_range, 0);
    CHECK_EQ(time(nullptr), last.tv_sec);
}

void sleeping_follows_the_clock()
{
    // The scenario holds these notes against the board's own clock.
    timeval marked;
    gettimeofday(&marked, nullptr);
    NOTE("board clock: sleep from", marked.tv_sec * 1000000LL + marked.tv_usec);
    timespec second{1, 0};
    CHECK_EQ(nanosleep(&second, nullptr), 0);
    gettimeofday(&marked, nullptr);
    NOTE("board clock: sleep to", marked.tv_sec * 1000000LL + marked.tv_usec);

    timeval before, after;
    gettimeofday(&before, nullptr);
    timespec span{0, 250 * 1000 * 1000};
    CHECK_EQ(nanosleep(&span, nullptr), 0);
    gettimeofday(&after, nullptr);
    long slept = microseconds_between(before, after);
    CHECK_GE(slept, 250000);
    CHECK_LT(slept, 280000);
    timespec bad{0, -1};
    CHECK_EQ(nanosleep(&bad, nullptr), -1);
    CHECK_EQ(errno, EINVAL);
}

void setting_the_clock()
{
    // A time before 1970 is none the clock can keep: what a wrapped year 2040 looks like is refused too.
    struct setting_case {
        time_t seconds;
        long microseconds;
        int result;
    };
    constexpr setting_case cases[] = {{1800000000, 999999, 0},       {1800000000, 1000000, -EINVAL},
                                      {1800000000, -1, -EINVAL},     {-1, 0, -EINVAL},
                                      {-2147483647 - 1, 0, -EINVAL}, {1800000000, 0, 0}};
    for (const setting_case& each : cases) {
        timeval wanted{each.seconds, each.microseconds};
        NOTE("seconds", each.seconds);
        CHECK_EQ(kernel_call(call_number::settimeofday, reinterpret_cast<long>(&wanted), 0), each.result);
    }
    timeval now;
    gettimeofday(&now, nullptr);
    CHECK_EQ(now.tv_sec, 1800000000);
    CHECK_LT(now.tv_usec, 100000);

    time_t seconds = 1900000000;
    CHECK_EQ(stime(&seconds), 0);
    CHECK_EQ(time(nullptr), 1900000000);
    time_t before_1970 = -1;
    CHECK_EQ(kernel_call(call_number::stime, reinterpret_cast<long>(&before_1970)), -EINVAL);
    CHECK_EQ(time(nullptr), 1900000000);

    // Reading the discipline needs no privilege; at boot, and after setting, the clock is unsynchronised.
    timex state{};
    CHECK_EQ(adjtimex(&state), TIME_ERROR);
    CHECK(state.status & STA_UNSYNC);

    // A single-shot slew changes the time a little each tick and reports what was left before.
    timex slew{};
    slew.modes = ADJ_OFFSET_SINGLESHOT;
    slew.offset = 1000;
    CHECK_GE(adjtimex(&slew), 0);
    timex probe{};
    probe.modes = ADJ_OFFSET_SINGLESHOT;
    probe.offset = 0;
    adjtimex(&probe);
    CHECK_GT(probe.offset, 0);
    CHECK_LE(probe.offset, 1000);
    // Three seconds without a slew, and three with one of 1000 microseconds, which takes two of them: the
    // second gains that much more on the tick count. Each starts and ends just after a tick.
    long gains[2];
    for (long& gain : gains) {
        if (&gain == &gains[1]) {
            slew.offset = 1000;
            adjtimex(&slew);
        }
        timespec tick{0, 10 * 1000 * 1000}, wait{3, 0};
        nanosleep(&tick, nullptr);
        timeval from, to;
        clock_t first = times(nullptr);
        gettimeofday(&from, nullptr);
        nanosleep(&wait, nullptr);
        clock_t last = times(nullptr);
        gettimeofday(&to, nullptr);
        gain = microseconds_between(from, to) - (last - first) * (1000000 / HZ);
    }
    CHECK_GE(gains[1] - gains[0], 980);
    CHECK_LE(gains[1] - gains[0], 1020);

    timex bad{};
    bad.modes = ADJ_FREQUENCY | ADJ_MAXERROR;
    bad.freq = 1 << 16;
    bad.maxerror = 20000000;
    CHECK_EQ(adjtimex(&bad), -1);
    CHECK_EQ(errno, EINVAL);
    timex read_back{};
    adjtimex(&read_back);
    CHECK_EQ(read_back.freq, 1 << 16);
}

void interval_timers()
{
    signal(SIGALRM, reinterpret_cast<uintptr_t>(count_alarm));
    itimerval tick{{0, 0}, {0, 1}};
    CHECK_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);
    itimerval left;
    CHECK_EQ(getitimer(ITIMER_REAL, &left), 0);
    CHECK_EQ(left.it_value.tv_usec, 10000);
    timespec span{0, 50 * 1000 * 1000};
    nanosleep(&span, nullptr);
    CHECK_EQ(alarms, 1);

    // A periodic timer keeps firing: every 20 ms for 200 ms of the clock.
    itimerval periodic{{0, 20000}, {0, 20000}};
    timeval start, now;
    gettimeofday(&start, nullptr);
    alarms = 0;
    CHECK_EQ(setitimer(ITIMER_REAL, &periodic, nullptr), 0);
    do {
        pause();
        gettimeofday(&now, nullptr);
    } while (microseconds_between(start, now) < 200000);
    itimerval off{};
    CHECK_EQ(setitimer(ITIMER_REAL, &off, nullptr), 0);
    CHECK_GE(alarms, 9);
    CHECK_LE(alarms, 11);

    // A sleep restarted with what is left ends under a signal every tick, each time told no more than
    // it asked for.
    itimerval every_tick{{0, 10000}, {0, 10000}};
    CHECK_EQ(setitimer(ITIMER_REAL, &every_tick, nullptr), 0);
    gettimeofday(&start, nullptr);
    timespec asking{0, 300 * 1000 * 1000};
    int rounds = 0, longer = 0;
    for (timespec rest; rounds < 100 && nanosleep(&asking, &rest) != 0; rounds++) {
        CHECK_EQ(errno, EINTR);
        longer +=
            rest.tv_sec > asking.tv_sec || (rest.tv_sec == asking.tv_sec && rest.tv_nsec > asking.tv_nsec);
        asking = rest;
    }
    gettimeofday(&now, nullptr);
    CHECK_EQ(setitimer(ITIMER_REAL, &off, nullptr), 0);
    CHECK_LT(rounds, 100);
    CHECK_EQ(longer, 0);
    CHECK_GE(microseconds_between(start, now), 290000);
    CHECK_LT(microseconds_between(start, now), 400000);
    span = {0, 50 * 1000 * 1000};

    // Virtual time gets a tick added; huge values saturate instead of firing at once or disarming.
    itimerval virtual_timer{{0, 0}, {0, 10000}};
    CHECK_EQ(setitimer(ITIMER_VIRTUAL, &virtual_timer, nullptr), 0);
    CHECK_EQ(getitimer(ITIMER_VIRTUAL, &left), 0);
    CHECK_EQ(left.it_value.tv_usec, 20000);
    itimerval huge{{0, 0}, {42949672, 999999}};
    CHECK_EQ(setitimer(ITIMER_VIRTUAL, &huge, nullptr), 0);
    CHECK_EQ(getitimer(ITIMER_VIRTUAL, &left), 0);
    CHECK_GE(left.it_value.tv_sec, 42949672);
    CHECK_EQ(setitimer(ITIMER_VIRTUAL, &off, nullptr), 0);

    itimerval far{{0, 0}, {0x7fffffff, 0}};
    alarms = 0;
    CHECK_EQ(setitimer(ITIMER_REAL, &far, nullptr), 0);
    nanosleep(&span, nullptr);
    CHECK_EQ(alarms, 0);
    CHECK_EQ(getitimer(ITIMER_REAL, &left), 0);
    CHECK_GT(left.it_value.tv_sec, 1000000);
    CHECK_EQ(setitimer(ITIMER_REAL, &off, nullptr), 0);

    CHECK_EQ(alarm(5), 0u);
    CHECK_EQ(alarm(0), 5u);
    CHECK_EQ(getitimer(3, &left), -1);
    CHECK_EQ(errno, EINVAL);
}

} // namespace

int main(int, char**, char**)
{
    the_time_of_day_never_steps_back();
    sleeping_follows_the_clock();
    setting_the_clock();
    interval_timers();
    checks_done();
    return 0;
}
