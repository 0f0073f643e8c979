// Pinning a program's pages, so that a device can transfer to and from them directly.

#include "page_tables.h"

#include <asm/cache.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/vfs/kiobuf.h>

namespace {

// Pins the pages under a range of user addresses in a kiobuf, and locks them for I/O.
// map_user_kiobuf fills the page list through pin_page, lock_kiovec and unlock_kiovec work on
// vectors of such buffers, and unmap_kiobuf gives up both locks and pins. page_count bounds the
// valid entries, some of which may be null. The locked flag tells whether a buffer holds its page
// locks, so unlocking twice does nothing.
span<page*> pages_of(kiobuf& transfer)
{
    return {transfer.pages, static_cast<size_t>(transfer.page_count)};
}

int pin_page(kiobuf& transfer, uintptr_t address, bool into_memory)
{
    vm_area_struct* area = find_vma_grow_stack(*current, address);
    if (!area)
        return -EFAULT;
    if (!area->flags.has(area_flag::read) || (into_memory && !area->flags.has(area_flag::write)))
        return -EACCES;
    if (handle_area_fault(*current, *area, address, into_memory) != fault_result::resolved ||
        !entry_at(*area->owner, address).present())
        return -EFAULT;

    page* pinned = user_page_of(address);
    if (!pinned) {
        printk(KERN_INFO "Mapped page missing [%d]\n", transfer.page_count);
    } else if (!pinned->reserved()) {
        // The driver will use the kernel's address for the page.
        _flush_cache_page(*area, address);
        _flush_page_to_ram(*pinned);
        get_page(*pinned);
    }
    // A missing page is stored as null, so that entries keep matching their place in the range.
    // Neither it nor a reserved page has a reference here, and unmap_kiobuf drops none for them.
    transfer.pages[transfer.page_count++] = pinned;
    return 0;
}

void unlock_pages(span<page*> pages)
{
    for (page* each : pages) {
        if (each)
            page_unlock(*each);
    }
}

void unlock_kiobuf(kiobuf& transfer)
{
    if (exchange(transfer.locked, false))
        unlock_pages(pages_of(transfer));
}

// Locks all its pages, or none and gives the one that was in the way.
page* lock_kiobuf(kiobuf& transfer)
{
    span<page*> pages = pages_of(transfer);
    for (size_t i = 0; i < pages.size(); i++) {
        if (pages[i] && !page_try_lock(*pages[i])) {
            // If page 2 is busy, pages 0 and 1 are unlocked. A page listed twice is busy at its
            // second place, through this buffer's own lock.
            unlock_pages(pages.first(i));
            return pages[i];
        }
    }
    transfer.locked = true;
    return nullptr;
}

// The same for a vector. Those that are locked already stay so, whatever happens.
page* lock_kiobufs(span<kiobuf*> vector)
{
    for (size_t i = 0; i < vector.size(); i++) {
        if (vector[i]->locked)
            continue;
        page* busy = lock_kiobuf(*vector[i]);
        if (!busy) {
            // Marks what this call locked, so that a failure further on undoes just that.
            vector[i]->lock_pending = true;
            continue;
        }
        for (kiobuf* earlier : vector.first(i)) {
            if (exchange(earlier->lock_pending, false))
                unlock_kiobuf(*earlier);
        }
        return busy;
    }
    for (kiobuf* each : vector)
        each->lock_pending = false;
    return nullptr;
}

} // namespace

int map_user_kiobuf(bool into_memory, kiobuf& transfer, uintptr_t address, size_t length)
{
    if (transfer.page_count)
        return -EINVAL;
    uintptr_t end;
    if (!checked_add(address, length, end) || end > user_space_end)
        return -EFAULT;
    // pin_page stores without checking for room. With 4 KiB pages, address 0x1f00 and length 0x200
    // end at 0x2100, so 0x3000 - 0x1000 gives two pages.
    if (int error = expand_kiobuf(transfer, (page_round_up(end) - page_start(address)) >> PAGE_SHIFT))
        return error;

    sem_guard guard(current->mm->map_sem);
    transfer.offset = offset_in_page(address);
    transfer.length = length;
    // Cleared before pinning, since a failure calls unmap_kiobuf, which would otherwise unlock
    // pages that were not locked here.
    transfer.locked = false;
    for (uintptr_t at = page_start(address); at < end; at += PAGE_SIZE) {
        if (int error = pin_page(transfer, at, into_memory)) {
            unmap_kiobuf(transfer);
            return error;
        }
    }
    return 0;
}

void unmap_kiobuf(kiobuf& transfer)
{
    unlock_kiobuf(transfer);
    for (page* each : pages_of(transfer)) {
        if (each && !each->reserved()) {
            // Unlocking and flushing come before the reference is dropped, as the page may be
            // freed with it.
            _flush_page_to_ram(*each);
            put_page(*each);
        }
    }
    transfer.page_count = 0;
}

int lock_kiovec(int count, kiobuf** vector, bool wait)
{
    constexpr int max_repeats = 15;
    constexpr int max_doubles = 2;

    int repeats = 0;
    int doubles = 0;
    // Without wait, the first failure gives -EAGAIN. With it, a page listed twice ends in -EINVAL
    // at the third failure, and a page that stays locked in -EAGAIN at the sixteenth.
    while (page* busy = lock_kiobufs(span(vector, count))) {
        // A page that is free now was held by this very vector, unless its I/O has just ended.
        if (wait && !busy->locked() && ++doubles > max_doubles)
            return -EINVAL;
        if (!wait || ++repeats > max_repeats)
            return -EAGAIN;
    }
    return 0;
}

int unlock_kiovec(int count, kiobuf** vector)
{
    for (kiobuf* transfer : span(vector, count))
        unlock_kiobuf(*transfer);
    return 0;
}
