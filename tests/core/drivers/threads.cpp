// Kernel threads that contend on semaphores and wait queues, some of them woken by an interrupt that the
// scenario raises from outside.
#include <asm/irq.h>
#include <asm/thread_state.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/core/semaphore.h>
#include <kavro/core/wait_queue.h>
#include <support/check.h>

namespace {

// A level-2 source that no driver of this machine uses; the scenario pulses it.
constexpr unsigned pulsed_irq = 29;
constexpr int pulses_wanted = 20;

// Sleeps long enough for every runnable thread to reach its next sleep.
void let_others_run()
{
    sleep_ticks(3);
}

template <typename Body>
pid_t start_thread(Body& body)
{
    return kernel_thread([](void* argument) { return (*static_cast<Body*>(argument))(), 0; }, &body, 0);
}

bool asleep(pid_t pid)
{
    task* found = task_by_pid(pid);
    return found && found->state.has_any(task_state::uninterruptible | task_state::interruptible);
}

// Three sleepers and one release: all wake, one takes the unit, the others sleep again.
void one_release_lets_one_through()
{
    static semaphore held{.count = 0};
    static semaphore finished{.count = 0};
    static int inside;
    auto contender = [] {
        sem_down(held);
        inside++;
        sem_up(finished);
    };
    pid_t pids[3];
    for (pid_t& pid : pids)
        pid = start_thread(contender);
    let_others_run();
    for (pid_t pid : pids)
        CHECK(asleep(pid));
    CHECK_EQ(held.count, -3);

    sem_up(held);
    let_others_run();
    CHECK_EQ(inside, 1);
    CHECK_EQ(held.count, -2);
    CHECK_EQ(held.waking, 0);

    sem_up(held);
    sem_up(held);
    for (int i = 0; i < 3; i++)
        sem_down(finished);
    CHECK_EQ(inside, 3);
    CHECK_EQ(held.count, 0);
    CHECK_EQ(held.waking, 0);
}

// A held lock is never entered twice, though its holders sleep inside it.
void mutual_exclusion_holds()
{
    static semaphore lock;
    static semaphore finished{.count = 0};
    static int holders, most_holders, entries;
    auto worker = [] {
        for (int round = 0; round < 5; round++) {
            sem_guard guard(lock);
            most_holders = max(most_holders, ++holders);
            entries++;
            sleep_ticks(1);
            holders--;
        }
        sem_up(finished);
    };
    for (int i = 0; i < 4; i++)
        start_thread(worker);
    for (int i = 0; i < 4; i++)
        sem_down(finished);
    CHECK_EQ(most_holders, 1);
    CHECK_EQ(entries, 20);
    CHECK_EQ(lock.count, 1);
}

void try_and_interrupted_downs()
{
    semaphore held{.count = 0};
    CHECK_EQ(sem_down_trylock(held), 1);
    CHECK_EQ(held.count, 0);

    current->signal_pending = 1;
    CHECK_EQ(sem_down_interruptible(held), -EINTR);
    current->signal_pending = 0;
    CHECK_EQ(held.count, 0);

    semaphore free_one;
    CHECK_EQ(sem_down_trylock(free_one), 0);
    CHECK_EQ(free_one.count, 0);
}

// Non-exclusive sleepers are woken up to and including the first exclusive one.
void exclusive_sleepers_stop_the_wake_up()
{
    static wait_queue queue;
    static int woken[4];
    static semaphore finished{.count = 0};
    struct sleeper {
        int index;
        flags<task_state> how;
        void operator()()
        {
            {
                scoped_waiter waiter(queue, how);
                waiter.prepare();
                waiter.sleep();
            }
            woken[index]++;
            sem_up(finished);
        }
    };
    static sleeper sleepers[4] = {
        {0, task_state::uninterruptible},
        {1, task_state::uninterruptible | task_state::exclusive},
        {2, task_state::uninterruptible},
        {3, task_state::uninterruptible | task_state::exclusive},
    };
    for (sleeper& each : sleepers) {
        start_thread(each);
        let_others_run();
    }
    wake_queue(queue);
    let_others_run();
    CHECK_EQ(woken[0] + woken[2], 2);
    CHECK_EQ(woken[1] + woken[3], 1);
    CHECK_EQ(woken[1], 1); // the one that queued first

    wake_queue(queue);
    for (int i = 0; i < 4; i++)
        sem_down(finished);
    CHECK_EQ(woken[3], 1);
    CHECK(!queue.has_sleepers());
}

// Mode 1 wakes every interruptible sleeper, exclusive or not, and no uninterruptible one.
void wake_all_interruptible()
{
    static wait_queue queue;
    static int woken;
    static semaphore finished{.count = 0};
    struct sleeper {
        flags<task_state> how;
        void operator()()
        {
            {
                scoped_waiter waiter(queue, how);
                waiter.prepare();
                waiter.sleep();
            }
            woken++;
            sem_up(finished);
        }
    };
    static sleeper sleepers[] = {
        {task_state::interruptible | task_state::exclusive},
        {task_state::interruptible | task_state::exclusive},
        {task_state::interruptible},
        {task_state::uninterruptible},
    };
    for (sleeper& each : sleepers)
        start_thread(each);
    let_others_run();
    wake_queue_interruptible_all(queue);
    let_others_run();
    CHECK_EQ(woken, 3);
    wake_queue(queue);
    for (int i = 0; i < 4; i++)
        sem_down(finished);
    CHECK_EQ(woken, 4);
}

// The handler hands out one unit, and one event, for each pulse that the driver has asked for.
struct pulse_state {
    semaphore units{.count = 0};
    wait_queue events_wait;
    int events = 0;
    bool armed = false;
    int handler_calls = 0;
};

pulse_state pulses;

void on_pulse(int, void*, exception_frame&)
{
    pulses.handler_calls++;
    if (!pulses.armed)
        return;
    pulses.armed = false;
    pulses.events++;
    sem_up(pulses.units);
    wake_queue(pulses.events_wait);
}

void interrupts_wake_sleepers()
{
    CHECK_EQ(request_irq(pulsed_irq, on_pulse, {}, "pulse", &pulses), 0);
    static semaphore finished{.count = 0};
    static int taken, seen;
    auto unit_taker = [] {
        while (taken < pulses_wanted / 2) {
            sem_down(pulses.units);
            taken++;
        }
        sem_up(finished);
    };
    auto event_watcher = [] {
        while (seen < pulses_wanted) {
            int before = seen;
            wait_until(pulses.events_wait, [&] { return read_once(pulses.events) > before; });
            seen = pulses.events;
        }
        sem_up(finished);
    };
    start_thread(unit_taker);
    start_thread(event_watcher);
    // The pulses come whatever the threads do; each arms the handler for the next.
    while (pulses.events < pulses_wanted) {
        pulses.armed = true;
        while (read_once(pulses.armed))
            sleep_ticks(1);
    }
    for (int i = 0; i < 2; i++)
        sem_down(finished);
    CHECK_EQ(taken, pulses_wanted / 2);
    CHECK_EQ(seen, pulses_wanted);
    CHECK_GE(pulses.handler_calls, pulses_wanted);
    free_irq(pulsed_irq, &pulses);
}

void run_thread_checks()
{
    try_and_interrupted_downs();
    one_release_lets_one_through();
    mutual_exclusion_holds();
    exclusive_sleepers_stop_the_wake_up();
    wake_all_interruptible();
    interrupts_wake_sleepers();
    checks_done();
}
INITCALL(run_thread_checks);

} // namespace
