// Locks that sleep. Only tasks take them; an interrupt handler may try one, or release one.
#pragma once

#include <asm/irqflags.h>
#include <kavro/core/wait_queue.h>

// A fresh one is a free mutual-exclusion lock; `semaphore done{.count = 0}` starts held.
struct semaphore {
    int waking = 0; // units released to sleepers and not yet picked up
    int count = 1;  // negative while tasks wait
    wait_queue wait = {};
    magic_word magic = {};
};

void sem_init(semaphore& sem, int count = 1);
void sem_down(semaphore& sem);
void sem_up(semaphore& sem);

// 0, or -EINTR with nothing taken.
[[nodiscard]] int sem_down_interruptible(semaphore& sem);

// 0 when it was taken, 1 when somebody else holds it.
[[nodiscard]] int sem_down_trylock(semaphore& sem);

// The slow halves, for a caller that has changed the count itself.
void __down(semaphore& sem);
int __down_interruptible(semaphore& sem);
int __down_trylock(semaphore& sem);
void __up(semaphore& sem);

// Holds a semaphore to the end of the scope.
class [[nodiscard]] sem_guard : pinned {
public:
    struct adopt {};

    explicit sem_guard(semaphore& sem) : sem_(sem) { sem_down(sem); }

    // For one that is held already, after `sem_down_interruptible`.
    sem_guard(semaphore& sem, adopt) : sem_(sem) {}

    ~sem_guard() { sem_up(sem_); }

private:
    semaphore& sem_;
};

// Many readers or one writer. A waiting writer keeps new readers out, so it cannot be starved.
struct rw_semaphore {
    int readers = 0;
    int writers = 0;
    int waiting_writers = 0;
    wait_queue reader_wait = {};
    wait_queue writer_wait = {};
    magic_word magic = {};
};

void rwsem_down_read(rw_semaphore& sem);
void rwsem_up_read(rw_semaphore& sem);
void rwsem_down_write(rw_semaphore& sem);
void rwsem_up_write(rw_semaphore& sem);

template <void Down(rw_semaphore&), void Up(rw_semaphore&)>
class [[nodiscard]] rwsem_guard : pinned {
public:
    explicit rwsem_guard(rw_semaphore& sem) : sem_(sem) { Down(sem); }
    ~rwsem_guard() { Up(sem_); }

private:
    rw_semaphore& sem_;
};

using read_guard = rwsem_guard<rwsem_down_read, rwsem_up_read>;
using write_guard = rwsem_guard<rwsem_down_write, rwsem_up_write>;
