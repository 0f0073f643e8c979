// The clock tick and what it pays for: load averages, the time of day, the running task's account and
// the timers. The interrupt only counts; the timer bottom half does the work, with interrupts on.
#include "run_queue.h"
#include <asm/delay.h>
#include <asm/exception_frame.h>
#include <asm/uaccess.h>
#include <kavro/core/clock_discipline.h>
#include <kavro/core/kstat.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/softirq.h>
#include <kavro/core/syscalls.h>
#include <kavro/core/time.h>

namespace {

constexpr u32 status_mode_bits = 0x18;
constexpr int load_interval = 5 * HZ;
constexpr u32 fixed_one = 1 << load_fraction_bits;
constexpr u32 load_decay[3] = {1884, 2014, 2037}; // e^(-5/60), e^(-5/300), e^(-5/900)

constexpr long busy_wait_limit_nsec = 2'000'000;
constexpr long max_sleep_seconds = MAX_SCHEDULE_TIMEOUT / HZ;
constexpr long max_sleep_ticks = 0x7ffffffe;

u32 lost_system_ticks;
int load_countdown = load_interval;

u32 active_task_load()
{
    u32 active = 0;
    for (const task& each : all_tasks) {
        if (each.state == task_state::running || each.state.has(task_state::uninterruptible))
            active++;
    }
    return active * fixed_one;
}

void update_load_averages(u32 ticks)
{
    load_countdown -= ticks;
    if (load_countdown >= 0)
        return;
    load_countdown += load_interval;
    u32 load = active_task_load();
    for (size_t i = 0; i < array_size(load_averages); i++)
        load_averages[i] =
            (load_averages[i] * load_decay[i] + load * (fixed_one - load_decay[i])) >> load_fraction_bits;
}

// A second is carried at most once, however many ticks were lost.
void advance_time_of_day(u32 ticks)
{
    while (ticks-- > 0)
        clock_tick_update();
    if (xtime.tv_usec >= usec_per_second) {
        xtime.tv_usec -= usec_per_second;
        xtime.tv_sec++;
        clock_second_update();
    }
}

// Counts an interval timer down; true when it fired, and has been reloaded.
bool interval_expired(u32& left, u32 interval, u32 ticks)
{
    if (left == 0)
        return false;
    if (left <= ticks) {
        left = interval;
        return true;
    }
    left -= ticks;
    return false;
}

void account_task_ticks(task& charged, u32 ticks, u32 user, u32 system)
{
    charged.cpu_user_ticks += user;
    charged.cpu_system_ticks += system;
    charged.user_ticks += user;
    charged.system_ticks += system;

    u32 total = charged.user_ticks + charged.system_ticks;
    u32 seconds = total / HZ;
    const rlimit& cpu = charged.rlimits[RLIMIT_CPU];
    if (seconds > cpu.rlim_cur) {
        if (total % HZ == 0)
            send_sig(SIGXCPU, charged, true);
        if (seconds > cpu.rlim_max)
            send_sig(SIGKILL, charged, true);
    }
    if (interval_expired(charged.itimer_virt_left, charged.itimer_virt_interval, user))
        send_sig(SIGVTALRM, charged, true);
    if (interval_expired(charged.itimer_prof_left, charged.itimer_prof_interval, ticks))
        send_sig(SIGPROF, charged, true);
}

void account_current_ticks(u32 ticks, u32 system)
{
    task& running = *current;
    u32 user = ticks - system;
    if (&running != &idle_task) {
        running.time_slice -= ticks;
        if (running.time_slice <= 0) {
            running.time_slice = 0;
            running.resched_needed = 1;
        }
        (running.quantum < default_quantum ? kstat.cpu_nice : kstat.cpu_user) += user;
        kstat.cpu_system += system;
    }
    account_task_ticks(running, ticks, user, system);
}

// What is left of the request after a sleep cut short with `left` ticks to go: the added tick was never
// asked for, and rounding up to whole ticks must not report more than was asked. Otherwise a program that
// sleeps again for what is left, under a signal every tick, would never finish.
timespec left_of_request(const timespec& asked, long left, long added)
{
    long ticks = left > added ? left - added : 0;
    timespec rest = {static_cast<time_t>(ticks / HZ), (ticks % HZ) * nsec_per_jiffy};
    if (rest.tv_sec > asked.tv_sec || (rest.tv_sec == asked.tv_sec && rest.tv_nsec > asked.tv_nsec))
        return asked;
    return rest;
}

} // namespace

u32 load_averages[3];
kstat_record kstat;

void timer_tick(const exception_frame& interrupted)
{
    jiffies = jiffies + 1;
    lost_ticks++;
    bottom_half_mark(bottom_half::timer);
    if ((interrupted.status & status_mode_bits) != status_user_mode)
        lost_system_ticks++;
    if (!tq_timer.empty())
        bottom_half_mark(bottom_half::timer_queue);
}

void timer_bottom_half()
{
    irq_disable();
    u32 ticks = exchange(lost_ticks, 0);
    if (ticks != 0) {
        u32 system = exchange(lost_system_ticks, 0);
        update_load_averages(ticks);
        advance_time_of_day(ticks);
        irq_enable();
        account_current_ticks(ticks, system);
    } else {
        irq_enable();
    }
    run_timers();
}

long sys_alarm(u32 seconds)
{
    itimerval value = {.it_value = {static_cast<time_t>(seconds), 0}};
    itimerval old;
    write_itimer(ITIMER_REAL, value, &old);
    return old.it_value.tv_sec + (old.it_value.tv_usec != 0);
}

// Adds a tick, since the present one is partly gone. A real-time task that asks for 2 ms or less spins.
long sys_nanosleep(user_ptr<const timespec> request, user_ptr<timespec> remainder)
{
    timespec asked;
    if (copy_from_user(&asked, request, sizeof asked))
        return -EFAULT;
    if (static_cast<u32>(asked.tv_nsec) >= nsec_per_second || asked.tv_sec < 0)
        return -EINVAL;
    if (current->sched_policy != SCHED_OTHER && asked.tv_sec == 0 && asked.tv_nsec <= busy_wait_limit_nsec) {
        udelay((asked.tv_nsec + 999) / 1000);
        return 0;
    }

    long ticks = asked.tv_sec >= max_sleep_seconds
                     ? max_sleep_ticks
                     : asked.tv_sec * HZ + (asked.tv_nsec + nsec_per_jiffy - 1) / nsec_per_jiffy;
    long added = asked.tv_sec != 0 || asked.tv_nsec != 0;
    long left = sleep_ticks(ticks + added, task_state::interruptible);
    if (left == 0)
        return 0;
    if (remainder) {
        timespec rest = left_of_request(asked, left, added);
        if (copy_to_user(remainder, &rest, sizeof rest))
            return -EFAULT;
    }
    return -EINTR;
}

long sys_getpid()
{
    return current->pid;
}

long sys_getppid()
{
    return current->real_parent->pid;
}

long sys_getuid()
{
    return current->uid;
}

long sys_geteuid()
{
    return current->euid;
}

long sys_getgid()
{
    return current->gid;
}

long sys_getegid()
{
    return current->egid;
}
