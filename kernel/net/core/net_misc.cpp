// The configuration lock, the network's random numbers, its rate limit and its reports of trouble.

#include <kavro/core/log.h>
#include <kavro/core/time.h>
#include <kavro/core/timer.h>
#include <kavro/net/common.h>

semaphore rtnl_sem = semaphore(1);

namespace {

constexpr u32 ratelimit_cost = 5 * HZ;
constexpr u32 ratelimit_cap = 10 * ratelimit_cost;

constinit u32 random_seed = 152;
constinit u32 ratelimit_tokens = ratelimit_cap;
constinit u32 ratelimit_stamp = 0;
constinit int ratelimit_refused = 0;

} // namespace

void rtnl_lock()
{
    sem_down(rtnl_sem);
}

void rtnl_unlock()
{
    sem_up(rtnl_sem);
}

void assert_rtnl_locked(const char* unit, int line, const char* function)
{
    if (rtnl_sem.count > 0)
        printk("RTNL: assertion failed at %s(%d):%s\n", unit, line, function);
}

void report_failed_assertion(const char* text, const char* unit, int line, const char* function)
{
    printk("KERNEL: assertion (%s) failed at %s(%d):%s\n", text, unit, line, function);
}

u32 net_random()
{
    random_seed = random_seed * 69069 + 1;
    return random_seed ^ jiffies;
}

void net_srandom(u32 value)
{
    random_seed ^= value;
    (void)net_random();
}

bool net_ratelimit()
{
    irq_guard atomic;
    int refused = ratelimit_refused;
    u32 now = jiffies;
    ratelimit_tokens = min(ratelimit_tokens + (now - ratelimit_stamp), ratelimit_cap);
    ratelimit_stamp = now;
    if (ratelimit_tokens >= ratelimit_cost) {
        ratelimit_tokens -= ratelimit_cost;
        ratelimit_refused = 0;
        if (refused)
            printk("<4>NET: %d messages suppressed.\n", refused);
        return true;
    }
    ratelimit_refused++;
    return false;
}
