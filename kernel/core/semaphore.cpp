// Counting semaphores and the reader/writer semaphore.
//
// The count and the wake-up tokens change with interrupts off, since an interrupt handler may release a
// semaphore. `__up` wakes every sleeper; each takes a token or sleeps again.
#include "run_queue.h"
#include <kavro/core/sched.h>
#include <kavro/lib/bug.h>

namespace {

// Takes a token if one is there; otherwise marks the task asleep in the same breath, so that a token that
// an interrupt hands out before `schedule` wakes it again.
bool took_token(semaphore& sem, flags<task_state> state)
{
    irq_guard guard;
    if (sem.waking > 0) {
        sem.waking--;
        return true;
    }
    current->state = state;
    return false;
}

// Moves the count of a sound semaphore by one; the count it comes to.
int moved_count(semaphore& sem, int step)
{
    sem.magic.check();
    irq_guard guard;
    return sem.count += step;
}

} // namespace

void sem_init(semaphore& sem, int count)
{
    construct<semaphore>(&sem)->count = count;
}

void sem_down(semaphore& sem)
{
    if (moved_count(sem, -1) < 0)
        __down(sem);
}

int sem_down_interruptible(semaphore& sem)
{
    return moved_count(sem, -1) < 0 ? __down_interruptible(sem) : 0;
}

int sem_down_trylock(semaphore& sem)
{
    return moved_count(sem, -1) < 0 ? __down_trylock(sem) : 0;
}

void sem_up(semaphore& sem)
{
    if (moved_count(sem, +1) <= 0)
        __up(sem);
}

void __down(semaphore& sem)
{
    wait_queue_entry entry = {.sleeper = current};
    set_current_state(task_state::uninterruptible);
    wait_queue_add(sem.wait, entry);
    while (!took_token(sem, task_state::uninterruptible))
        schedule();
    set_current_state(task_state::running);
    wait_queue_remove(sem.wait, entry);
}

int __down_interruptible(semaphore& sem)
{
    wait_queue_entry entry = {.sleeper = current};
    set_current_state(task_state::interruptible);
    wait_queue_add(sem.wait, entry);
    int result = 0;
    while (!took_token(sem, task_state::interruptible)) {
        if (signal_pending()) {
            irq_guard guard;
            sem.count++;
            result = -EINTR;
            break;
        }
        schedule();
    }
    set_current_state(task_state::running);
    wait_queue_remove(sem.wait, entry);
    return result;
}

int __down_trylock(semaphore& sem)
{
    irq_guard guard;
    if (sem.waking > 0) {
        sem.waking--;
        return 0;
    }
    sem.count++;
    return 1;
}

void __up(semaphore& sem)
{
    {
        irq_guard guard;
        sem.waking++;
    }
    wake_queue(sem.wait);
}

// A reader that finds a writer holding or waiting sleeps until the writer's release wakes it.
void rwsem_down_read(rw_semaphore& sem)
{
    sem.magic.check();
    wait_until(sem.reader_wait, [&] { return sem.writers == 0 && sem.waiting_writers == 0; });
    bug_on(sem.writers != 0);
    sem.readers++;
}

void rwsem_up_read(rw_semaphore& sem)
{
    sem.magic.check();
    bug_on(sem.readers <= 0 || sem.writers != 0);
    if (--sem.readers == 0 && sem.waiting_writers > 0)
        wake_queue(sem.writer_wait);
}

void rwsem_down_write(rw_semaphore& sem)
{
    sem.magic.check();
    sem.waiting_writers++;
    {
        scoped_waiter waiter(sem.writer_wait, task_state::uninterruptible | task_state::exclusive);
        for (waiter.prepare(); sem.readers != 0 || sem.writers != 0; waiter.prepare())
            waiter.sleep();
    }
    sem.waiting_writers--;
    bug_on(sem.readers != 0 || sem.writers != 0);
    sem.writers = 1;
}

void rwsem_up_write(rw_semaphore& sem)
{
    sem.magic.check();
    bug_on(sem.readers != 0 || sem.writers != 1);
    sem.writers = 0;
    if (sem.waiting_writers > 0)
        wake_queue(sem.writer_wait);
    else
        wake_queue(sem.reader_wait);
}
