// Work that interrupt handlers leave for later: soft interrupts, the tasklets that two of them run, the
// numbered bottom halves that ride on tasklets, and task queues.
//
// Soft interrupts run on the way out of an exception and in the scheduler, with interrupts on, never
// inside a handler and never nested. Code that shares data with them holds a `bh_guard`.
#pragma once

#include <asm/irqflags.h>
#include <kavro/core/callback.h>
#include <kavro/lib/list.h>

extern int irq_nesting;      // interrupt handlers now running
extern int bh_disable_count; // holds on soft interrupts, their own included

inline bool in_interrupt()
{
    return irq_nesting + bh_disable_count != 0;
}

inline void bh_disable()
{
    bh_disable_count++;
    compiler_barrier();
}

// What became pending meanwhile waits for the next exception or `schedule`.
inline void bh_enable()
{
    compiler_barrier();
    bh_disable_count--;
}

// No soft interrupt starts while it lives. Its holder must not sleep.
class [[nodiscard]] bh_guard : pinned {
public:
    bh_guard() { bh_disable(); }
    ~bh_guard() { bh_enable(); }
};

// In the order in which they run.
enum class softirq : u8 { high_tasklets = 0, net_transmit = 1, net_receive = 2, tasklets = 3 };

struct softirq_handler {
    void (*action)(softirq_handler& self);
    void* data;
};

// Bit n stands for soft interrupt n. The exception return path reads both words.
struct softirq_masks {
    u32 pending;
    u32 enabled;
};

extern softirq_masks softirq_state;

inline bool softirqs_pending()
{
    return read_once(softirq_state.pending) & softirq_state.enabled;
}

void register_softirq(softirq number, void (*action)(softirq_handler&), void* data = nullptr);
void softirq_raise(softirq number);

// Runs each pending one once and returns with interrupts off; does nothing at all `in_interrupt`.
extern "C" void run_softirqs();

struct tasklet {
    tasklet* next = nullptr;
    bool scheduled = false;
    int disable_count = 0; // while it is not 0, a scheduled tasklet stays scheduled
    void (*function)(void* data) = nullptr;
    void* data = nullptr;
};

void tasklet_init(tasklet& work, void (*function)(void*), void* data);
void tasklet_queue(tasklet& work);
void tasklet_queue_hi(tasklet& work);
void tasklet_disable(tasklet& work);
void tasklet_enable(tasklet& work);

// Waits until it is no longer scheduled. May sleep.
void tasklet_kill(tasklet& work);

enum class bottom_half : u8 { timer = 0, timer_queue = 1, serial = 3, immediate = 9 };

inline constexpr size_t bottom_half_count = 32;
extern tasklet bh_task_vec[bottom_half_count];

inline tasklet& bottom_half_tasklet(bottom_half number)
{
    return bh_task_vec[to_underlying(number)];
}

void init_bh(bottom_half number, void (*routine)());
void remove_bh(bottom_half number);

inline void bottom_half_mark(bottom_half number)
{
    tasklet_queue_hi(bottom_half_tasklet(number));
}

struct tq_entry {
    tq_entry* next = nullptr;
    bool sync = false; // queued
    void (*routine)(void* data) = nullptr;
    void* data = nullptr;
};

using task_queue = slist<tq_entry, &tq_entry::next>;

extern task_queue tq_timer;     // run after the next tick
extern task_queue tq_immediate; // run by its bottom half, which whoever queues must mark
extern task_queue tq_scheduler; // run by the next `schedule`
extern task_queue tq_disk;      // run by whoever is about to wait for a disk

// Does nothing to an entry that is queued already, and tells whether it queued this one.
bool task_queue_add(tq_entry& entry, task_queue& queue);

// Runs the entries, the latest first. A routine may queue its entry again.
void task_queue_run(task_queue& queue);

// The bottom halves that run `tq_timer` and `tq_immediate`.
void tqueue_bottom_half();
void immediate_bottom_half();

void softirq_boot_init();
