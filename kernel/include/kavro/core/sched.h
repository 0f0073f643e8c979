// The scheduler. The kernel is never preempted: a task leaves the processor only through `schedule`,
// when it sleeps or when it returns to user mode with `resched_needed` set.
#pragma once

#include <kavro/core/task.h>

extern int nr_running;

// Over 1, 5 and 15 minutes, with `load_fraction_bits` after the point.
inline constexpr int load_fraction_bits = 11;
extern u32 load_averages[3];

// A caller that has set a sleep state stays away until it is woken. Interrupts are on afterwards.
extern "C" void schedule();

// The same for at most so many ticks; returns those that are left.
long schedule_timeout(long ticks);

// Sets the state and sleeps.
inline long sleep_ticks(long ticks, flags<task_state> state = task_state::uninterruptible)
{
    set_current_state(state);
    return schedule_timeout(ticks);
}

// For long loops in the kernel.
inline void reschedule_if_needed()
{
    if (read_once(current->resched_needed)) {
        set_current_state(task_state::running);
        schedule();
    }
}

// Gives way once to the other runnable tasks.
inline void yield_processor()
{
    current->sched_policy |= SCHED_YIELD;
    schedule();
}

// For any context.
void wake_task(task& sleeper);

// The task list, on the kernel log.
void show_all_tasks();
void show_task_line(const task& shown);

// Start-up
void scheduler_init();
void idle_task_init();
