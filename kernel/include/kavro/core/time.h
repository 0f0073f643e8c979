// The time of day, the tick that advances it, and the interval timers.
#pragma once

#include <kavro/core/timer.h>

struct exception_frame;
struct task;

inline constexpr long usec_per_second = 1'000'000;
inline constexpr long nsec_per_second = 1'000'000'000;
// A tick as timeouts count it; the clock's own tick, `usec_per_tick`, may be tuned.
inline constexpr long usec_per_jiffy = usec_per_second / HZ;
inline constexpr long nsec_per_jiffy = nsec_per_second / HZ;

// As of the last tick that the timer bottom half has taken. Read both words with interrupts off.
extern timeval xtime;
extern timezone sys_tz;

// Ticks that `xtime` does not contain yet.
extern u32 lost_ticks;
extern s32 usec_per_tick;

// The STA_ bits.
extern s32 clock_status;

// For whoever sets the clock, with interrupts off: drops the slew and marks the time unsynchronised.
void reset_clock_discipline();

// The tick interrupt's share of the work.
void timer_tick(const exception_frame& interrupted);

// A time stamp that is cheap rather than fine.
void get_fast_time(timeval& now);
extern void (*fast_time_hook)(timeval& now);

// These round up, and stop at the largest count.
u32 timeval_to_ticks(const timeval& time);

timeval ticks_to_timeval(u32 ticks);

int read_itimer(int which, itimerval& value);
int write_itimer(int which, const itimerval& value, itimerval* old);
void itimer_real_expired(task& owner);
