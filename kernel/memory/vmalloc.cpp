// Kernel virtual areas: single pages mapped in a row, with a guard page behind each area.
//
// The TLB is refilled from whichever directory is running, so all of them share the kernel's tables for
// this range. A table, once made, stays. Nothing sleeps while it changes the list.

#include "page_walk.h"

#include <asm/cache.h>
#include <asm/tlb.h>
#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/vmalloc.h>

constinit slist<kernel_vm_area, &kernel_vm_area::next> vmlist;

namespace {

constexpr size_t guard_size = PAGE_SIZE;

void share_kernel_slot(uintptr_t address)
{
    page_dir_slot slot = kernel_page_dir.slot(address);
    for (task& each : all_tasks) {
        if (each.mm)
            each.mm->pgd->slot(address) = slot;
    }
    current_page_dir->slot(address) = slot; // it may be a borrowed one, whose tasks are gone
    set_slot_in_cached_dirs(address, slot);
}

pte* kernel_entry_for(uintptr_t address)
{
    page_dir_slot& slot = kernel_page_dir.slot(address);
    pte* old_table = slot.table;
    pte* entry = pte_alloc_kernel(slot, address);
    if (slot.table != old_table)
        share_kernel_slot(address);
    return entry;
}

// The first gap that is large enough; 0 when there is none.
uintptr_t find_room(size_t size)
{
    uintptr_t address = vmalloc_start;
    for (kernel_vm_area& area : vmlist) {
        if (size < area.addr - address)
            break;
        address = area.addr + area.size;
    }
    return address <= vmalloc_end && size <= vmalloc_end - address ? address : 0;
}

// The first area with memory at or above the address.
kernel_vm_area* area_ending_above(uintptr_t address)
{
    return vmlist.find([&](kernel_vm_area& area) { return address < area.addr + area.size - guard_size; });
}

} // namespace

kernel_vm_area* get_vm_area(size_t size, flags<vmarea_flag> kind)
{
    owned<kernel_vm_area> area(kmalloc_object<kernel_vm_area>(MEM_KERNEL));
    uintptr_t address = area ? find_room(size) : 0;
    if (!address)
        return nullptr;
    *area = {.flags = kind, .addr = address, .size = size + guard_size};
    vmlist.insert_before_first(*area, [&](kernel_vm_area& other) { return other.addr > address; });
    return area.detach();
}

int alloc_area_pte(uintptr_t address, size_t size, page_protection protection)
{
    _flush_cache_all();
    scope_exit flush(tlb_flush_all);
    for (uintptr_t at = address; at - address < size; at += PAGE_SIZE) {
        pte* entry = kernel_entry_for(at);
        if (!entry)
            return -ENOMEM;
        if (!entry->empty())
            printk(KERN_ERR "alloc_area_pte: page already exists\n");
        page* fresh = alloc_pages(MEM_KERNEL, 0);
        if (!fresh)
            return -ENOMEM;
        // Its last user may have left lines under its other address while the allocation slept.
        _flush_page_to_ram(*fresh);
        *entry = pte::of_frame(frame_of(*fresh), protection);
    }
    return 0;
}

void vmfree_area_pages(uintptr_t address, size_t size)
{
    _flush_cache_all();
    walk_entries(kernel_page_dir, address, address + size, "vmalloc", [](pte& entry, uintptr_t) {
        pte old = exchange(entry, {});
        if (!old.present())
            printk(KERN_CRIT "Whee.. Swapped out page in kernel page table\n");
        else if (page* mapped = counted_page_of_frame(old.frame()))
            put_page(*mapped);
    });
    tlb_flush_all();
}

void* __vmalloc(size_t size, page_protection protection)
{
    size = page_round_up(size);
    if (size == 0 || size >> PAGE_SHIFT > num_physpages)
        return nullptr;
    kernel_vm_area* area = get_vm_area(size, VMAREA_ALLOC);
    if (!area)
        return nullptr;
    auto* memory = reinterpret_cast<void*>(area->addr);
    if (alloc_area_pte(area->addr, size, protection)) {
        vfree(memory);
        return nullptr;
    }
    return memory;
}

void* vmalloc(size_t size)
{
    return __vmalloc(size, protection_kernel);
}

void vfree(const void* memory)
{
    uintptr_t address = address_of(memory);
    if (!address)
        return;
    if (offset_in_page(address)) {
        printk(KERN_ERR "Trying to vfree() bad address (%p)\n", memory);
        return;
    }
    owned<kernel_vm_area> area(
        vmlist.remove_first([&](kernel_vm_area& each) { return each.addr == address; }));
    if (area)
        vmfree_area_pages(area->addr, area->size);
    else
        printk(KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", memory);
}

// A store may sleep, and an area go meanwhile: so each piece is looked up afresh, and read with a copy
// that survives a fault on either side.
long vmalloc_read(user_ptr<char> buffer, uintptr_t address, size_t count)
{
    size_t done = 0;
    while (done < count) {
        uintptr_t at = address + done;
        kernel_vm_area* area = area_ending_above(at);
        if (!area)
            break;
        bool in_gap = at < area->addr;
        size_t piece = min<size_t>(count - done, in_gap ? area->addr - at : PAGE_SIZE - offset_in_page(at));
        size_t missed = in_gap ? clear_user(buffer + done, piece)
                               : copy_to_user(buffer + done, reinterpret_cast<void*>(at), piece);
        done += piece - missed;
        if (missed)
            return done ? static_cast<long>(done) : -EFAULT;
    }
    return done;
}
