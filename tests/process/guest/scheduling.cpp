// Spinners get shares of the processor by their quanta; the real-time policies take it before the others.
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

volatile u32 counters[3];
alignas(8) char stacks[3][4096];

int spin(void* which)
{
    volatile u32& counter = counters[reinterpret_cast<int>(which)];
    for (;;)
        counter = counter + 1;
}

pid_t start_spinner(int which)
{
    counters[which] = 0;
    return spawn_thread(spin, stacks[which] + sizeof stacks[which], CLONE_VM | SIGCHLD,
                        reinterpret_cast<void*>(which));
}

void stop(pid_t spinner)
{
    kill(spinner, SIGKILL);
    waitpid(spinner, nullptr, 0);
}

// Quanta of 20 and 10 ticks: the first spinner gets about twice the second's share.
void time_sharing_follows_the_quanta()
{
    pid_t first = start_spinner(0);
    pid_t second = start_spinner(1);
    CHECK_EQ(setpriority(PRIO_PROCESS, second, 10), 0);
    CHECK_EQ(getpriority(PRIO_PROCESS, second), 10);
    sleep_ms_whole(2000);
    u32 a = counters[0], b = counters[1];
    stop(first);
    stop(second);
    CHECK_GT(b, 0u);
    u64 ratio_times_ten = u64{a} * 10 / (b ? b : 1);
    NOTE("share ratio times ten", static_cast<long long>(ratio_times_ten));
    CHECK_GE(ratio_times_ten, 15u);
    CHECK_LE(ratio_times_ten, 27u);
}

void real_time_comes_first()
{
    sched_param high{50}, low{10};
    CHECK_EQ(sched_get_priority_max(SCHED_FIFO), 99);
    CHECK_EQ(sched_get_priority_min(SCHED_RR), 1);
    CHECK_EQ(sched_get_priority_max(SCHED_OTHER), 0);
    CHECK_EQ(sched_get_priority_max(7), -1);

    // This task outranks both spinners, so it wakes in time to stop them. They inherit its policy, and
    // run only once it sleeps, after it has given them theirs.
    sched_param none{0};
    CHECK_EQ(sched_setscheduler(0, SCHED_FIFO, &high), 0);
    CHECK_EQ(sched_getscheduler(0), SCHED_FIFO);
    pid_t ordinary = start_spinner(0);
    pid_t fifo = start_spinner(1);
    CHECK_EQ(sched_setscheduler(ordinary, SCHED_OTHER, &none), 0);
    CHECK_EQ(sched_setscheduler(fifo, SCHED_FIFO, &low), 0);
    sleep_ms_whole(20);
    u32 ordinary_before = counters[0], fifo_before = counters[1];
    sleep_ms_whole(300);
    u32 ordinary_gained = counters[0] - ordinary_before, fifo_gained = counters[1] - fifo_before;
    stop(fifo);
    stop(ordinary);
    CHECK_GT(fifo_gained, 0u);
    CHECK_EQ(ordinary_gained, 0u);

    CHECK_EQ(sched_setscheduler(0, SCHED_OTHER, &none), 0);
}

// Two round-robin spinners of one priority take turns, slice by slice, while this task sleeps above them.
void round_robin_takes_turns()
{
    sched_param high{50}, equal{20}, none{0};
    CHECK_EQ(sched_setscheduler(0, SCHED_FIFO, &high), 0);
    pid_t first = start_spinner(0);
    pid_t second = start_spinner(1);
    CHECK_EQ(sched_setscheduler(first, SCHED_RR, &equal), 0);
    CHECK_EQ(sched_setscheduler(second, SCHED_RR, &equal), 0);
    sleep_ms_whole(1000);
    u32 a = counters[0], b = counters[1];
    stop(first);
    stop(second);
    CHECK_GT(a, 0u);
    CHECK_GT(b, 0u);
    u64 ratio_times_ten = u64{a} * 10 / (b ? b : 1);
    NOTE("round-robin ratio times ten", static_cast<long long>(ratio_times_ten));
    CHECK_GE(ratio_times_ten, 7u);
    CHECK_LE(ratio_times_ten, 14u);
    CHECK_EQ(sched_setscheduler(0, SCHED_OTHER, &none), 0);
}

} // namespace

int main(int, char**, char**)
{
    time_sharing_follows_the_quanta();
    real_time_comes_first();
    round_robin_takes_turns();
    checks_done();
    return 0;
}
