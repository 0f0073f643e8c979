// What all network code shares: interrupt-safe counts, the configuration lock, and reports of trouble.
//
// Networking has no thread. Packets arrive in soft interrupts, so process context takes a `bh_guard` around
// whatever they also touch; drivers allocate and free buffers in interrupt handlers, so counts and buffer
// queues change with interrupts off.
#pragma once

#include <kavro/core/log.h>
#include <kavro/core/semaphore.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/endian.h>
#include <kavro/lib/result.h>
#include <kavro/lib/string.h>

// A number that an interrupt handler may change too.
class atomic_count {
public:
    constexpr atomic_count(int value = 0) : value_(value) {}
    operator int() const { return value(); }
    int value() const { return read_once(value_); }

    // All give the new value.
    int operator+=(int amount)
    {
        irq_guard atomic;
        return value_ += amount;
    }
    int operator-=(int amount) { return *this += -amount; }
    int operator++() { return *this += 1; }
    int operator--() { return *this -= 1; }

private:
    int value_;
};

// Serialises changes of devices, addresses, routes and memberships. It sleeps, and does not nest.
extern semaphore rtnl_sem;
void rtnl_lock();
void rtnl_unlock();

class [[nodiscard]] rtnl_guard : pinned {
public:
    rtnl_guard() { rtnl_lock(); }
    ~rtnl_guard() { rtnl_unlock(); }
};

// These report a broken invariant and carry on. `unit` is the name under which the log knows the code.
void assert_rtnl_locked(const char* unit, int line = __builtin_LINE(),
                        const char* function = __builtin_FUNCTION());
[[gnu::cold]] void report_failed_assertion(const char* text, const char* unit, int line,
                                           const char* function);

inline void net_assert(bool holds, const char* text, const char* unit, int line = __builtin_LINE(),
                       const char* function = __builtin_FUNCTION())
{
    if (!holds) [[unlikely]]
        report_failed_assertion(text, unit, line, function);
}

// For jitter, not for secrets.
u32 net_random();
void net_srandom(u32 value);

// Whether a noisy message may be printed now: ten at once, then one every five seconds.
bool net_ratelimit();
