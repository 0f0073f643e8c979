// The wheel of kernel timers, as the timer code keeps it.
//
// Level 1 has a slot for each of the 256 ticks from `timer_wheel_time` on; level n + 1 has 64 slots, each
// as long as all of level n. A level's index is the slot that runs, or moves down, next. All of it changes
// with interrupts off.
#pragma once

#include <kavro/core/timer.h>

inline constexpr unsigned timer_first_level_bits = 8;
inline constexpr unsigned timer_level_bits = 6;
inline constexpr unsigned timer_level_count = 5;

using timer_chain = hash_chain<kernel_timer, &kernel_timer::link>;

struct timer_vector {
    unsigned index;
    unsigned size;
    timer_chain* slots;
};

extern timer_vector timer_wheel[timer_level_count];

// The next tick to run.
extern u32 timer_wheel_time;

// Runs the wheel's timers up to `jiffies`.
void run_timer_wheel();
