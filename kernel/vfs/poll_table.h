// The registrations of one select or poll call: pages of entries, each a place on one wait queue.
//
// Enough pages for one registration a descriptor are allocated before the first pass. A file that
// registers more takes another page then, without sleeping; when there is none the call fails.
#pragma once

#include <asm/page.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/vfs/poll.h>

// What a file without a poll operation always is.
inline constexpr unsigned always_ready = POLLIN | POLLOUT | POLLRDNORM;

struct poll_entry {
    file* filp = nullptr; // with a reference
    wait_queue_entry wait;
    wait_queue* queue = nullptr;
};

struct poll_page {
    poll_page* next = nullptr;
    unsigned nr = 0;
    poll_entry* entries = entry;
    poll_entry entry[1];
};

inline constexpr unsigned poll_entries_per_page =
    (PAGE_SIZE - offsetof(poll_page, entry)) / sizeof(poll_entry);

class poll_table : pinned {
public:
    poll_table() = default;
    ~poll_table();

    // Room for registrations of that many descriptors; false without memory.
    [[nodiscard]] bool alloc_poll_pages(unsigned descriptors);

    // -ENOMEM once a registration found no room.
    int error() const { return error_; }

private:
    friend void __pollwait(file& file, wait_queue& queue, poll_table& table);
    poll_page* add_page(bool may_sleep);
    void free_poll_table();

    poll_page* first_ = nullptr;
    int error_ = 0;
};

// Passes over the descriptors until one is ready, a signal comes or the ticks run out; the ticks left stay
// in `ticks`. Only the first pass registers: `pass(table)` gives how many it found ready, and may clear the
// table once it has found one. The count of ready descriptors, or -ENOMEM.
template <typename Pass>
long poll_until_ready(poll_table& registrations, poll_table* table, long& ticks, Pass pass)
{
    long ready = 0;
    for (;;) {
        set_current_state(task_state::interruptible);
        ready += pass(table);
        table = nullptr;
        if (int error = registrations.error()) {
            set_current_state(task_state::running);
            return error;
        }
        if (ready || !ticks || signal_pending())
            break;
        ticks = schedule_timeout(ticks);
    }
    set_current_state(task_state::running);
    return ready;
}

// Ticks, saturated at the value that means no limit.
long saturated_ticks(u64 ticks);
