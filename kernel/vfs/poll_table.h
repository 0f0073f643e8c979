// The registrations of one select or poll call: pages of entries, each a place on one wait queue.
//
// Enough pages for one registration a descriptor are allocated before the first pass. A file that
// registers more takes another page then, without sleeping; when there is none the call fails.
#pragma once

#include <asm/page.h>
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

// Ticks, saturated at the value that means no limit.
long saturated_ticks(u64 ticks);
