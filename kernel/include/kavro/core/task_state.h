// Whether a task runs, and what may wake it.
#pragma once

#include <kavro/lib/flags.h>

enum class task_state : u32 {
    running = 0, // or ready to
    interruptible = 1,
    uninterruptible = 2,
    zombie = 4,
    stopped = 8,
    exclusive = 0x20, // added to a sleep: a wake-up goes no further than this task
};
FLAG_ENUM(task_state);

// As a time-out in ticks: none.
inline constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffff;
