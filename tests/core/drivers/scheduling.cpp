// The scheduler's calls, pid allocation, timed sleeps, and the reader/writer semaphore with sleeping
// threads.
#include <asm/thread_state.h>
#include <core/process.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/core/semaphore.h>
#include <kavro/core/syscalls.h>
#include <kavro/core/time.h>
#include <support/check.h>

namespace {

// Exercises the scheduler's calls on the running thread, then timed sleeps, pid allocation and a
// reader/writer semaphore shared with started threads. `set_scheduler` passes pid 0, which means
// the caller, and a parameter block on the kernel stack. The checks change the thread's own
// policy, quantum and group and the global pid count, and restore them before the next group
// starts. The semaphore checks use sleeps of chosen length to know how far the other threads have
// got.
long set_scheduler(int policy, int priority)
{
    sched_param param = {priority};
    return sys_sched_setscheduler(0, policy, as_user_ptr<const sched_param>(&param));
}

void scheduling_calls()
{
    // A priority outside 0 to 99 is refused, however large its magnitude.
    CHECK_EQ(set_scheduler(SCHED_OTHER, 5), -EINVAL);
    CHECK_EQ(set_scheduler(SCHED_FIFO, 0), -EINVAL);
    CHECK_EQ(set_scheduler(SCHED_FIFO, 100), -EINVAL);
    CHECK_EQ(set_scheduler(SCHED_FIFO, -1000), -EINVAL);
    CHECK_EQ(set_scheduler(SCHED_RR, -1), -EINVAL);
    CHECK_EQ(set_scheduler(3, 1), -EINVAL);
    // The refused calls must have left the policy untouched.
    CHECK_EQ(current->sched_policy, SCHED_OTHER);
    CHECK_EQ(set_scheduler(SCHED_FIFO, 7), 0);
    CHECK_EQ(sys_sched_getscheduler(0), SCHED_FIFO);
    sched_param param = {};
    CHECK_EQ(sys_sched_getparam(0, as_user_ptr(&param)), 0);
    CHECK_EQ(param.sched_priority, 7);
    // Back to the ordinary policy, which takes only priority 0, so that the later checks don't run
    // as a real-time thread.
    CHECK_EQ(set_scheduler(SCHED_OTHER, 0), 0);

    // A negative pid is an invalid argument, while a valid number without a task is -ESRCH; the
    // second check relies on pid 30000 being unused.
    CHECK_EQ(sys_sched_getscheduler(-1), -EINVAL);
    CHECK_EQ(sys_sched_getscheduler(30000), -ESRCH);
    CHECK_EQ(sys_sched_getparam(0, nullptr), -EINVAL);
    CHECK_EQ(sys_sched_setscheduler(0, SCHED_FIFO, nullptr), -EINVAL);
    CHECK_EQ(sys_sched_get_priority_max(SCHED_OTHER), 0);
    CHECK_EQ(sys_sched_get_priority_max(SCHED_RR), 99);
    CHECK_EQ(sys_sched_get_priority_min(SCHED_FIFO), 1);
    CHECK_EQ(sys_sched_get_priority_min(5), -EINVAL);
    timespec interval = {};
    // An arbitrary pid is answered with a fixed interval here, not with -ESRCH.
    CHECK_EQ(sys_sched_rr_get_interval(12345, as_user_ptr(&interval)), 0);
    CHECK_EQ(interval.tv_sec, 0);
    CHECK_EQ(interval.tv_nsec, 150000);

    // Saved because both nice calls run into a limit, 40 at the top and 1 at the bottom, and an
    // opposite increment could not undo that.
    int quantum = current->quantum;
    CHECK_EQ(sys_nice(-50), 0);
    CHECK_EQ(current->quantum, 40);
    CHECK_EQ(sys_nice(100), 0);
    CHECK_EQ(current->quantum, 1);
    current->quantum = quantum;
}

void timed_sleeps()
{
    // Still running: back at once with the ticks unspent.
    CHECK_GE(schedule_timeout(5), 4);
    CHECK_EQ(schedule_timeout(-1), 0);
    u32 before = jiffies;
    CHECK_EQ(sleep_ticks(3), 0);
    // The unsigned difference stays right when `jiffies` wraps. One tick more than asked is
    // allowed for a late wake-up.
    CHECK_GE(jiffies - before, 3u);
    CHECK_LE(jiffies - before, 4u);
}

// Past the last pid the count starts again from 300, and numbers in use as a group skip.
void pid_allocation()
{
    pid_t saved_pgrp = current->pgrp;
    pid_t saved_last = last_pid;
    // With the count at its last pid, the first call wraps to 300. The next candidate, 301, is now
    // this thread's group, so the second call gives 302.
    current->pgrp = 301;
    last_pid = 32767;
    CHECK_EQ(allocate_pid(0), 300);
    CHECK_EQ(allocate_pid(0), 302);
    // With CLONE_PID the caller's own pid is the answer.
    CHECK_EQ(allocate_pid(CLONE_PID), current->pid);
    current->pgrp = saved_pgrp;
    last_pid = saved_last;

    CHECK_EQ(thread_limit, 1024);
    CHECK_EQ(idle_task.rlimits[RLIMIT_NPROC].rlim_cur, 512u);
    CHECK_EQ(idle_task.rlimits[RLIMIT_NPROC].rlim_max, 512u);
}

// The thread receives a pointer to `body`, not a copy, so the caller must keep it alive until the
// thread is done with it. The result of the body is dropped and the thread returns 0.
template <typename Body>
pid_t start_thread(Body& body)
{
    return kernel_thread([](void* argument) { return (*static_cast<Body*>(argument))(), 0; }, &body, 0);
}

// A reader that meets a writer sleeps until the writer lets go; a waiting writer keeps new readers out.
void readers_and_writers()
{
    // Static, because the lambdas capture nothing and can reach only static variables.
    static rw_semaphore lock;
    // Starts at 0 and gets one unit from each finishing thread, so a `sem_down` per thread waits
    // for them all.
    static semaphore finished{.count = 0};
    static int readers_in, writer_in;
    auto reader = [] {
        rwsem_down_read(lock);
        readers_in++;
        sleep_ticks(2);
        readers_in--;
        rwsem_up_read(lock);
        sem_up(finished);
    };
    auto writer = [] {
        rwsem_down_write(lock);
        writer_in = 1;
        CHECK_EQ(readers_in, 0);
        sleep_ticks(2);
        writer_in = 0;
        rwsem_up_write(lock);
        sem_up(finished);
    };

    rwsem_down_write(lock);
    start_thread(reader);
    start_thread(reader);
    sleep_ticks(3);
    CHECK_EQ(readers_in, 0);
    rwsem_up_write(lock);
    // One tick is less than the two that a reader stays inside, so both are caught holding the
    // lock together.
    sleep_ticks(1);
    CHECK_EQ(readers_in, 2);
    for (int i = 0; i < 2; i++)
        sem_down(finished);

    rwsem_down_read(lock);
    // The writer must queue before the reader starts; the other way round, the reader would simply
    // share the lock that this thread holds for reading.
    start_thread(writer);
    sleep_ticks(2);
    start_thread(reader);
    sleep_ticks(2);
    CHECK_EQ(writer_in, 0);
    CHECK_EQ(readers_in, 0);
    rwsem_up_read(lock);
    for (int i = 0; i < 2; i++)
        sem_down(finished);
    // With every thread finished, a count other than zero would mean an unbalanced acquire or
    // release.
    CHECK_EQ(lock.readers, 0);
    CHECK_EQ(lock.writers, 0);
}

void run_scheduling_checks()
{
    scheduling_calls();
    timed_sleeps();
    pid_allocation();
    readers_and_writers();
    show_all_tasks();
    checks_done();
}
INITCALL(run_scheduling_checks);

} // namespace
