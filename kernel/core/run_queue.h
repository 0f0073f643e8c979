// What the wait queues, the timers and the scheduler share of the run queue.
#pragma once

#include <kavro/core/task.h>

// Makes a sleeper runnable and queues it. With `may_preempt`, the running task is asked to give way when
// the woken one weighs more. Interrupts must be off.
void make_runnable(task& sleeper, bool may_preempt);

// Stops the machine through the oops report: a queue or semaphore has been corrupted.
[[noreturn]] void wait_queue_bug();

// `schedule` and `schedule_timeout`, for the sleeps that call them on their caller's behalf: `caller` is
// what the task list shows, the queue itself for the sleep_on family.
void schedule_as(const void* caller);
long schedule_timeout_as(long ticks, const void* caller);

// Bottom half 0: the time of day, the running task's account and the timers.
void timer_bottom_half();

// The bottom half's pass over the due timers.
void run_timers();
