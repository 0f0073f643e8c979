// poll, and the registrations that select and poll make on the wait queues of files.
//
// The task marks itself asleep before each pass, so a wake-up that comes between asking a file and the
// sleep is not lost. Only the first pass registers; later passes just ask.

#include "poll_table.h"

#include <asm/uaccess.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/memory/vmalloc.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/syscalls.h>

namespace {

constexpr unsigned always_reported = POLLERR | POLLHUP;

unsigned poll_one(pollfd& record, poll_table*& table)
{
    // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult): copied in from the program
    if (record.fd < 0)
        return record.revents = 0;
    ref<file> opened = get_file_ref(static_cast<unsigned>(record.fd));
    if (!opened)
        return record.revents = POLLNVAL;
    auto poll = operation_of(*opened, &file_operations::poll);
    unsigned mask = poll ? poll(*opened, table) : always_ready;
    mask &= record.events | always_reported;
    if (mask)
        table = nullptr;
    return record.revents = static_cast<u16>(mask);
}

// Memory for the kernel's copy of the records.
class record_copy : pinned {
public:
    explicit record_copy(unsigned count) : bytes_(count * sizeof(pollfd))
    {
        memory_ = static_cast<pollfd*>(bytes_ <= PAGE_SIZE ? kmalloc(bytes_ ? bytes_ : 1, MEM_KERNEL)
                                                           : vmalloc(bytes_));
    }
    ~record_copy()
    {
        if (bytes_ <= PAGE_SIZE)
            kfree(memory_);
        else
            vfree(memory_);
    }
    pollfd* get() const { return memory_; }

private:
    size_t bytes_;
    pollfd* memory_;
};

long poll_timeout(long milliseconds)
{
    if (milliseconds == 0)
        return 0;
    constexpr u32 ms_per_tick = 1000 / HZ;
    u32 value = static_cast<u32>(milliseconds);
    if (value < MAX_SCHEDULE_TIMEOUT / HZ)
        return (value + ms_per_tick - 1) / ms_per_tick + 1;
    return MAX_SCHEDULE_TIMEOUT;
}

} // namespace

poll_table::~poll_table()
{
    free_poll_table();
}

void poll_table::free_poll_table()
{
    while (poll_page* page = first_) {
        first_ = page->next;
        for (unsigned i = 0; i < page->nr; i++) {
            poll_entry& entry = page->entries[i];
            wait_queue_remove(*entry.queue, entry.wait);
            drop_file_ref(*entry.filp);
        }
        free_pages(page, 0);
    }
}

poll_page* poll_table::add_page(bool may_sleep)
{
    void* memory = get_free_pages(may_sleep ? MEM_KERNEL : MEM_ATOMIC, 0);
    if (!memory)
        return nullptr;
    poll_page* page = construct<poll_page>(memory);
    page->next = first_;
    first_ = page;
    return page;
}

bool poll_table::alloc_poll_pages(unsigned descriptors)
{
    unsigned pages = max(1u, (descriptors + poll_entries_per_page - 1) / poll_entries_per_page);
    for (unsigned i = 0; i < pages; i++)
        if (!add_page(true))
            return false;
    return true;
}

void __pollwait(file& opened, wait_queue& queue, poll_table& table)
{
    poll_page* page = table.first_;
    while (page && page->nr >= poll_entries_per_page)
        page = page->next;
    if (!page)
        page = table.add_page(false);
    if (!page) {
        table.error_ = -ENOMEM;
        return;
    }
    poll_entry& entry = *construct<poll_entry>(&page->entries[page->nr]);
    ref_acquire(opened);
    entry.filp = &opened;
    entry.queue = &queue;
    entry.wait.sleeper = current;
    wait_queue_add(queue, entry.wait);
    page->nr++;
}

long saturated_ticks(u64 ticks)
{
    return ticks >= MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : static_cast<long>(ticks);
}

namespace {

long poll_one_page(pollfd* records, unsigned count, poll_table*& table)
{
    long ready = 0;
    for (unsigned i = 0; i < count; i++)
        // NOLINTNEXTLINE(clang-analyzer-security.ArrayBound): the copy holds count records
        if (poll_one(records[i], table))
            ready++;
    return ready;
}

} // namespace

long sys_poll(user_ptr<pollfd> records, unsigned count, long milliseconds)
{
    if (count > current->files->max_fds)
        return -EINVAL;
    long ticks = poll_timeout(milliseconds);
    poll_table registrations;
    poll_table* table = nullptr;
    if (ticks) {
        if (!registrations.alloc_poll_pages(count))
            return -ENOMEM;
        table = &registrations;
    }
    record_copy copy(count);
    pollfd* kernel_records = copy.get();
    if (!kernel_records)
        return -ENOMEM;
    if (copy_from_user(kernel_records, records, count * sizeof(pollfd)))
        return -EFAULT;

    long ready = poll_until_ready(registrations, table, ticks, [&](poll_table*& first_pass) {
        return poll_one_page(kernel_records, count, first_pass);
    });
    if (ready < 0)
        return ready;

    for (unsigned i = 0; i < count; i++)
        // NOLINTNEXTLINE(clang-analyzer-security.ArrayBound): the copy holds count records
        if (put_user(kernel_records[i].revents, (records + i).field(&pollfd::revents)))
            return -EFAULT;
    if (!ready && signal_pending())
        return -EINTR;
    return ready;
}
