// Wait queues: where tasks sleep until something happens.
//
// Most sleepers only name what they wait for:
//
//     wait_until(buffer.wait, [&] { return !buffer.locked; });
//
// One that must drop a lock around the sleep writes the loop with a `scoped_waiter`. Either way the task
// is queued and marked asleep before it tests, so a wake-up cannot fall between the test and the sleep.
// Queues change with interrupts off, and any context may wake one.
#pragma once

#include <kavro/abi/errno.h>
#include <kavro/core/task_state.h>
#include <kavro/lib/list.h>

struct task;

// A word that holds its own address: a record that was freed, copied or never set up no longer does.
class magic_word : pinned {
public:
    constexpr magic_word() : value_(this) {}
    bool intact() const { return value_ == this; }
    const void* value() const { return value_; }

    void check() const
    {
        if (!intact()) [[unlikely]]
            report();
    }

private:
    [[noreturn, gnu::cold]] void report() const;

    const void* value_;
};

struct wait_queue_entry {
    task* sleeper = nullptr;
    list_link link = {};
    magic_word magic = {};
    const void* waker = nullptr; // the code that last woke it, for the debugger
};

// Constructed in place, or set up in raw memory by `wait_queue_init`.
struct wait_queue {
    list<wait_queue_entry, &wait_queue_entry::link> entries = {};
    magic_word magic = {};
    const void* creator = &magic;

    bool has_sleepers() const { return !entries.empty(); }
};

void wait_queue_init(wait_queue& queue);
void wait_queue_add(wait_queue& queue, wait_queue_entry& entry);
void wait_queue_add_tail(wait_queue& queue, wait_queue_entry& entry); // for exclusive sleepers
void wait_queue_remove(wait_queue& queue, wait_queue_entry& entry);

// Wakes the sleepers whose state is in `mode`; with `exclusive`, up to the first exclusive one.
void __wake_up(wait_queue& queue, flags<task_state> mode);

// The same, but the woken tasks do not take the processor from the caller.
void wake_up_no_preempt(wait_queue& queue, flags<task_state> mode);

inline void wake_queue(wait_queue& queue)
{
    __wake_up(queue, task_state::interruptible | task_state::uninterruptible | task_state::exclusive);
}

inline void wake_queue_interruptible(wait_queue& queue)
{
    __wake_up(queue, task_state::interruptible | task_state::exclusive);
}

inline void wake_queue_interruptible_all(wait_queue& queue)
{
    __wake_up(queue, task_state::interruptible);
}

// These sleep until the next wake-up. A caller whose event comes from an interrupt must have tested for
// it with interrupts off; it gets them back off. The time-out forms return the ticks left.
void sleep_on(wait_queue& queue);
void interruptible_sleep_on(wait_queue& queue);
long sleep_on_timeout(wait_queue& queue, long ticks);
long interruptible_sleep_on_timeout(wait_queue& queue, long ticks);

// The current task's place on a queue. When it ends, the task is running and off the queue.
class [[nodiscard]] scoped_waiter : pinned {
public:
    // `state` is how the task will sleep. An exclusive sleeper goes to the end of the queue.
    explicit scoped_waiter(wait_queue& queue, flags<task_state> state = task_state::uninterruptible);
    ~scoped_waiter();

    // Marks the task asleep. Call it before each test of the condition.
    void prepare();

    // Gives up the processor, unless a wake-up has come since `prepare`.
    void sleep();
    long sleep(long ticks);

    // Whether the sleep is interruptible and a signal is pending.
    bool interrupted() const;

    // Waits for the condition, a signal or the end of the ticks, which it counts down.
    // Gives 0, -ERESTARTSYS or -ETIMEDOUT.
    template <typename Condition>
    int until(Condition done, long& ticks)
    {
        for (prepare(); !done(); prepare()) {
            if (interrupted())
                return -ERESTARTSYS;
            if (ticks == 0)
                return -ETIMEDOUT;
            ticks = sleep(ticks);
        }
        return 0;
    }

private:
    wait_queue& queue_;
    flags<task_state> state_;
    wait_queue_entry entry_;
};

// In all of these the condition must not sleep.
template <typename Condition>
void wait_until(wait_queue& queue, Condition done)
{
    if (done())
        return;
    scoped_waiter waiter(queue);
    for (waiter.prepare(); !done(); waiter.prepare())
        waiter.sleep();
}

// 0, -ERESTARTSYS or -ETIMEDOUT; `ticks` is counted down.
template <typename Condition>
[[nodiscard]] int wait_until_interruptible(wait_queue& queue, Condition done, long& ticks)
{
    return done() ? 0 : scoped_waiter(queue, task_state::interruptible).until(done, ticks);
}

// 0 or -ERESTARTSYS.
template <typename Condition>
[[nodiscard]] int wait_until_interruptible(wait_queue& queue, Condition done)
{
    long ticks = MAX_SCHEDULE_TIMEOUT;
    return wait_until_interruptible(queue, done, ticks);
}
