// Wait queues, and the sleeps built on them.
//
// The queue, its entries and the sleeper's state change with interrupts off. A sleeper marks itself
// asleep before it tests its condition, so a wake-up between the test and `schedule` only makes it
// runnable again and `schedule` returns at once.
#include "run_queue.h"
#include <asm/page.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>

namespace {

// Does not return on a damaged queue: the message printed here has no newline, and
// `wait_queue_bug` completes the line and then traps.
void check_queue(const wait_queue& queue)
{
    if (!queue.magic.intact()) [[unlikely]] {
        printk("bad magic %lx (should be %lx, creator %lx), ", address_of(queue.magic.value()),
               address_of(&queue.magic), address_of(queue.creator));
        wait_queue_bug();
    }
}

// The task list shows the queue as where the task waits.
long sleep_on_queue(wait_queue& queue, flags<task_state> state, long ticks)
{
    // The entry lives on this stack, so it must be unlinked before the function returns.
    wait_queue_entry entry = {.sleeper = current};
    set_current_state(state);
    u32 saved = irq_save();
    check_queue(queue);
    queue.entries.push_front(entry);
    long left = schedule_timeout_as(ticks, &queue);
    // `schedule_timeout_as` may come back with interrupts on, and the unlink needs them off;
    // `saved` still holds the caller's setting.
    irq_disable();
    entry.magic.check();
    entry.link.unlink();
    irq_restore(saved);
    return left;
}

// Entries stay queued after a wake-up; each sleeper takes its own off. With an ordinary sleeper A
// ahead of exclusive B and C, a `mode` that has the exclusive flag wakes A and B and leaves C.
void wake_matching(wait_queue& queue, flags<task_state> mode, bool may_preempt, const void* waker)
{
    irq_guard guard;
    check_queue(queue);
    for (wait_queue_entry& entry : queue.entries) {
        entry.magic.check();
        // Copied before `make_runnable` changes the task's state, because the exclusive test below
        // needs the state it slept in.
        flags<task_state> state = entry.sleeper->state;
        // The exclusive flag is left out of the match; otherwise an exclusive uninterruptible
        // sleeper would match an exclusive wake-up meant for interruptible ones.
        if ((state.without(task_state::exclusive) & mode).none())
            continue;
        entry.waker = waker;
        make_runnable(*entry.sleeper, may_preempt);
        if (state.has(task_state::exclusive) && mode.has(task_state::exclusive))
            break;
    }
}

} // namespace

void wait_queue_bug()
{
    irq_disable();
    printk("wq bug, forcing oops.\n");
    // The store to address 0 faults; `break` traps should the store get through.
    asm volatile("sw $0, 0($0); break");
    __builtin_unreachable();
}

void magic_word::report() const
{
    printk("bad magic %lx (should be %lx), ", address_of(value_), address_of(this));
    wait_queue_bug();
}

// Starts the queue afresh, so no task may be queued on it at the time.
void wait_queue_init(wait_queue& queue)
{
    construct<wait_queue>(&queue)->creator = __builtin_return_address(0);
}

void wait_queue_add(wait_queue& queue, wait_queue_entry& entry)
{
    irq_guard guard;
    check_queue(queue);
    entry.magic.check();
    queue.entries.push_front(entry);
}

// Exclusive waiters belong at the tail, so that a wake-up reaches the others before it stops at
// the first exclusive one.
void wait_queue_add_tail(wait_queue& queue, wait_queue_entry& entry)
{
    irq_guard guard;
    check_queue(queue);
    entry.magic.check();
    queue.entries.push_back(entry);
}

void wait_queue_remove(wait_queue& queue, wait_queue_entry& entry)
{
    irq_guard guard;
    check_queue(queue);
    entry.magic.check();
    entry.link.unlink();
}

void __wake_up(wait_queue& queue, flags<task_state> mode)
{
    // The return address is taken here, since inside `wake_matching` it would name this function
    // instead of the waker.
    wake_matching(queue, mode, true, __builtin_return_address(0));
}

void wake_up_no_preempt(wait_queue& queue, flags<task_state> mode)
{
    wake_matching(queue, mode, false, __builtin_return_address(0));
}

void sleep_on(wait_queue& queue)
{
    sleep_on_queue(queue, task_state::uninterruptible, MAX_SCHEDULE_TIMEOUT);
}

void interruptible_sleep_on(wait_queue& queue)
{
    sleep_on_queue(queue, task_state::interruptible, MAX_SCHEDULE_TIMEOUT);
}

long sleep_on_timeout(wait_queue& queue, long ticks)
{
    return sleep_on_queue(queue, task_state::uninterruptible, ticks);
}

long interruptible_sleep_on_timeout(wait_queue& queue, long ticks)
{
    return sleep_on_queue(queue, task_state::interruptible, ticks);
}

scoped_waiter::scoped_waiter(wait_queue& queue, flags<task_state> state)
    : queue_(queue), state_(state), entry_{.sleeper = current}
{
    if (state.has(task_state::exclusive))
        wait_queue_add_tail(queue, entry_);
    else
        wait_queue_add(queue, entry_);
}

scoped_waiter::~scoped_waiter()
{
    // A caller may leave after `prepare` without sleeping, and would otherwise still be marked
    // asleep.
    set_current_state(task_state::running);
    wait_queue_remove(queue_, entry_);
}

// To be called before each test of the condition, as a wake-up makes the task runnable again.
void scoped_waiter::prepare()
{
    set_current_state(state_);
}

void scoped_waiter::sleep()
{
    schedule_as(__builtin_return_address(0));
}

long scoped_waiter::sleep(long ticks)
{
    return schedule_timeout_as(ticks, __builtin_return_address(0));
}

// Stays false for an uninterruptible wait, even with a signal pending.
bool scoped_waiter::interrupted() const
{
    return state_.has(task_state::interruptible) && signal_pending();
}
