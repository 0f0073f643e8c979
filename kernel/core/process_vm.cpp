// Reading and writing another task's memory, for the tracer and for /proc.
//
// The copy walks the target's page tables itself and faults pages in on its behalf, so a write reaches
// read-only program text through copy-on-write. A `user_count` reference keeps the address space from
// being torn down by an exit or exec of the target while the copy sleeps; `map_sem` keeps its areas still.
#include "process.h"
#include <asm/cache.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/page.h>

namespace {

constexpr size_t transfer_chunk = 128;

bool is_zero_page(const page& found)
{
    uintptr_t address = address_of(found.vaddr);
    return address >= empty_zero_page && address < empty_zero_page + zero_page_mask + PAGE_SIZE;
}

// The entry of a page that allows the access, or null when the page must be faulted in first.
pte* usable_entry(mm_struct& mm, uintptr_t address, bool write, bool& broken)
{
    page_dir_slot& slot = mm.pgd->slot(address);
    if (slot.empty())
        return nullptr;
    if (slot.bad()) {
        report_bad_pmd(slot);
        broken = true;
        return nullptr;
    }
    pte* entry = slot.entry(address);
    if (!entry->present())
        return nullptr;
    if (write && !(entry->writable() && entry->modified()))
        return nullptr;
    return entry;
}

size_t copy_one_target_page(task& target, vm_area_struct& area, uintptr_t address, void* buffer, size_t count,
                            bool write)
{
    mm_struct& mm = *area.owner;
    for (;;) {
        bool broken = false;
        pte* entry = usable_entry(mm, address, write, broken);
        if (broken)
            return 0;
        if (!entry) {
            if (handle_area_fault(target, area, address, write) != fault_result::resolved)
                return 0;
            continue;
        }
        page* found = page_of_frame(entry->frame());
        if (!found)
            return 0;
        if (found->reserved()) {
            // Untouched anonymous memory maps the zero page, which reads as what it is.
            if (write || !is_zero_page(*found))
                return 0;
            memset(buffer, 0, count);
            return count;
        }
        _flush_cache_page(area, address);
        char* at = static_cast<char*>(found->vaddr) + offset_in_page(address);
        if (write)
            memcpy(at, buffer, count);
        else
            memcpy(buffer, at, count);
        _flush_page_to_ram(*found);
        return count;
    }
}

// A user of the target's address space, for as long as the copy lasts.
mm_struct* hold_address_space(task& target)
{
    irq_guard guard;
    mm_struct* mm = target.mm;
    if (mm)
        mm->user_count++;
    return mm;
}

} // namespace

size_t process_vm_access(task& target, uintptr_t address, void* buffer, size_t length, bool write)
{
    mm_struct* mm = hold_address_space(target);
    if (!mm)
        return 0;
    size_t total = 0;
    {
        sem_guard guard(mm->map_sem);
        vm_area_struct* area = target.mm == mm ? find_vma_grow_stack(target, address) : find_vma(mm, address);
        if (area && !area->contains(address))
            area = nullptr;
        auto* bytes = static_cast<char*>(buffer);
        while (area && length) {
            size_t count = min(length, PAGE_SIZE - offset_in_page(address));
            size_t copied = copy_one_target_page(target, *area, address, bytes, count, write);
            total += copied;
            if (copied != count)
                break;
            length -= copied;
            address += copied;
            bytes += copied;
            if (address == area->end)
                area = area->next && area->next->start == address ? area->next : nullptr;
        }
    }
    drop_mm_user(*mm);
    return total;
}

long tracee_read_into_user(task& target, uintptr_t from, user_ptr<void> to, size_t length)
{
    char chunk[transfer_chunk];
    long copied = 0;
    while (length) {
        size_t count = min(length, transfer_chunk);
        size_t got = process_vm_access(target, from, chunk, count, false);
        if (got == 0)
            break;
        if (copy_to_user(to.as<char>() + copied, chunk, got))
            return -EFAULT;
        copied += got;
        from += got;
        length -= got;
    }
    return copied ? copied : -EIO;
}

long tracee_write_from_user(task& target, user_ptr<const void> from, uintptr_t to, size_t length)
{
    char chunk[transfer_chunk];
    long copied = 0;
    while (length) {
        size_t count = min(length, transfer_chunk);
        if (copy_from_user(chunk, from.as<const char>() + copied, count))
            return -EFAULT;
        size_t put = process_vm_access(target, to, chunk, count, true);
        if (put == 0)
            break;
        copied += put;
        to += put;
        length -= put;
    }
    return copied ? copied : -EIO;
}
