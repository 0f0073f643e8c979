// The three interval timers of a task: a real one that a kernel timer drives, and a virtual and a
// profiling one that the tick counts down.
#include <asm/uaccess.h>
#include <kavro/core/signal.h>
#include <kavro/core/syscalls.h>
#include <kavro/core/time.h>

namespace {

constexpr u32 max_ticks = 0xffffffff;

// Far dates are taken as the farthest that a timer can be armed for.
u32 timer_distance(u32 ticks)
{
    return static_cast<s32>(ticks) < 0 ? u32(max_of<s32>) : ticks;
}

// The tick counting down a virtual or profiling timer is added, without wrapping to 0.
u32 with_added_tick(u32 ticks)
{
    return ticks == 0 ? 0 : ticks == max_ticks ? max_ticks : ticks + 1;
}

} // namespace

// Counts that do not fit saturate, so that a huge timer never fires at once nor is disarmed.
u32 timeval_to_ticks(const timeval& time)
{
    u32 seconds = time.tv_sec;
    if (seconds >= max_ticks / HZ + 1)
        return max_ticks;
    u64 ticks = u64{seconds} * HZ +
                (static_cast<u64>(static_cast<u32>(time.tv_usec)) + usec_per_jiffy - 1) / usec_per_jiffy;
    return ticks > max_ticks ? max_ticks : static_cast<u32>(ticks);
}

timeval ticks_to_timeval(u32 ticks)
{
    return {static_cast<time_t>(ticks / HZ), static_cast<long>(ticks % HZ * usec_per_jiffy)};
}

int read_itimer(int which, itimerval& value)
{
    task& self = *current;
    u32 left, interval;
    switch (which) {
    case ITIMER_REAL: {
        interval = self.itimer_real_interval;
        left = 0;
        irq_guard guard;
        if (self.itimer_real_timer.pending()) {
            left = self.itimer_real_timer.expires - jiffies;
            if (static_cast<s32>(left) <= 0)
                left = 1;
        }
        break;
    }
    case ITIMER_VIRTUAL:
        left = self.itimer_virt_left;
        interval = self.itimer_virt_interval;
        break;
    case ITIMER_PROF:
        left = self.itimer_prof_left;
        interval = self.itimer_prof_interval;
        break;
    default:
        return -EINVAL;
    }
    value.it_value = ticks_to_timeval(left);
    value.it_interval = ticks_to_timeval(interval);
    return 0;
}

int write_itimer(int which, const itimerval& value, itimerval* old)
{
    u32 ticks = timeval_to_ticks(value.it_value);
    u32 interval = timeval_to_ticks(value.it_interval);
    if (old) {
        if (int error = read_itimer(which, *old))
            return error;
    }
    task& self = *current;
    switch (which) {
    case ITIMER_REAL:
        del_timer(self.itimer_real_timer);
        self.itimer_real_left = ticks;
        self.itimer_real_interval = interval;
        if (ticks) {
            self.itimer_real_timer.expires = jiffies + timer_distance(ticks);
            add_timer(self.itimer_real_timer);
        }
        return 0;
    case ITIMER_VIRTUAL:
        self.itimer_virt_left = with_added_tick(ticks);
        self.itimer_virt_interval = interval;
        return 0;
    case ITIMER_PROF:
        self.itimer_prof_left = with_added_tick(ticks);
        self.itimer_prof_interval = interval;
        return 0;
    default:
        return -EINVAL;
    }
}

void itimer_real_expired(task& owner)
{
    send_sig(SIGALRM, owner, true);
    if (u32 interval = owner.itimer_real_interval)
        mod_timer(owner.itimer_real_timer, jiffies + timer_distance(interval));
}

long sys_getitimer(int which, user_ptr<itimerval> value)
{
    if (!value)
        return -EFAULT;
    itimerval current_value;
    if (int error = read_itimer(which, current_value))
        return error;
    return copy_to_user(value, &current_value, sizeof current_value) ? -EFAULT : 0;
}

long sys_setitimer(int which, user_ptr<const itimerval> value, user_ptr<itimerval> old)
{
    itimerval wanted = {};
    if (value && copy_from_user(&wanted, value, sizeof wanted))
        return -EFAULT;
    itimerval previous;
    if (int error = write_itimer(which, wanted, old ? &previous : nullptr))
        return error;
    if (old && copy_to_user(old, &previous, sizeof previous))
        return -EFAULT;
    return 0;
}
