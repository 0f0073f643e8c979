// Page faults inside an area: demand paging, swap-in and copy-on-write.
//
// `map_sem` keeps other faults away, but while this one sleeps page-out may take its entry and swapoff
// may fill it. It then begins again. New entries are not marked accessed: the TLB handler does that.

#include "page_tables.h"
#include "swap_cache.h"

#include <asm/cache.h>
#include <asm/tlb.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>

namespace {

// Resolves a fault according to the page-table entry: an empty entry gets a new page, one that is
// not present is brought back from swap, a write to a protected one gets the page itself or a
// copy, and anything else only needs its marks set. `handle_area_fault` repeats `attempt` until
// the outcome is no longer `look_again`, the one value without a counterpart in `fault_result`, so
// the final cast is valid. The swap and copy paths compare the live entry with what they started
// from, and ask for another round if it changed.
enum class progress : int {
    out_of_memory = to_underlying(fault_result::out_of_memory),
    bus_error = to_underlying(fault_result::bus_error),
    resolved = to_underlying(fault_result::resolved),
    look_again,
};

struct fault {
    task& faulting;
    vm_area_struct& area;
    uintptr_t address;
    bool write;
    // The live entry, not a copy, so that each read shows what others did to it during a sleep.
    pte& entry;
};

progress install(const fault& fault, pte value)
{
    fault.entry = value;
    tlb_update_entry(fault.area, fault.address, value);
    return progress::resolved;
}

// For an entry that was present: the old translation has to leave the TLB, or the program would go
// on with the old frame or protection.
progress replace(const fault& fault, pte value)
{
    tlb_flush_page(fault.area, fault.address);
    return install(fault, value);
}

pte as_written(pte entry)
{
    return entry.as_writable().as_modified();
}

// The entry takes over the reference. The kernel may have filled the page, under its own address for it.
pte hand_to_program(const fault& fault, ref<page> given, bool written)
{
    _flush_page_to_ram(*given);
    pte value = entry_for(*given.detach(), fault.area.page_prot);
    return written ? as_written(value) : value;
}

progress fault_anonymous_page(const fault& fault)
{
    // A read of untouched memory costs no page and is not counted as resident. The first write
    // then finds a protected entry and gets a cleared page from `copy_on_write`.
    if (!fault.write)
        return install(fault,
                       entry_for(zero_page_for(fault.address), fault.area.page_prot).as_write_protected());

    ref<page> fresh = alloc_page(MEM_USER);
    if (!fresh)
        return progress::out_of_memory;
    _clear_page(fresh->vaddr);
    fault.area.owner->resident_pages++;
    fault.faulting.minor_faults++;
    return install(fault, hand_to_program(fault, move(fresh), true));
}

progress fault_missing_page(const fault& fault)
{
    vm_area_struct& area = fault.area;
    if (!area.ops || !area.ops->nopage)
        return fault_anonymous_page(fault);

    // A write to a private area asks for its own copy at once, which saves a second fault. An
    // error in the result means no memory, a null page that there is nothing to map.
    result<ref<page>> found =
        area.ops->nopage(area, page_start(fault.address), fault.write && !area.shared());
    if (!found)
        return progress::out_of_memory;
    if (!found.get())
        return progress::bus_error;
    fault.faulting.major_faults++;
    area.owner->resident_pages++;
    // Has to be worked out before `take` empties `found`. A page that is both in the cache and
    // handed to us has a count of at least 2, so a private reader gets it write-protected and a
    // later write copies it.
    bool copy_on_write = !fault.write && !area.shared() && found->count > 1;
    pte value = hand_to_program(fault, found.take(), fault.write);
    return install(fault, copy_on_write ? value.as_write_protected() : value);
}

progress fault_swapped_page(const fault& fault)
{
    pte stored = fault.entry;
    swap_entry slot = swap_entry::in(stored);
    ref<page> found = lookup_swap_cache(slot);
    // The slot is known to be ours only while the entry still names it, so the entry is compared
    // again before each read.
    if (!found && fault.entry == stored) {
        swap_in_cluster(slot);
        if (fault.entry == stored)
            found = read_swap_cache(slot, swap_wait::yes);
    }
    if (!found)
        return fault.entry == stored ? progress::out_of_memory : progress::look_again;

    page_guard lock(*found);
    // While the lock was awaited, the fault may have been settled elsewhere or the page may have
    // left the swap cache. Nothing has been counted or freed yet, so starting again is harmless.
    if (fault.entry != stored || !found->in_swap_cache())
        return progress::look_again;
    if (!found->uptodate()) {
        delete_from_swap_cache_locked(*found); // so that a later access tries the disk again
        return progress::bus_error;
    }

    fault.area.owner->resident_pages++;
    fault.faulting.minor_faults++;
    set_page_flags(*found, page_flag::swap_remembered);
    swap_free(slot);
    // Only a write that finds no other user takes the page over. The page then leaves the swap
    // cache, because its contents are about to differ from the slot's.
    bool takes_over = fault.write && has_single_user(*found);
    if (takes_over)
        delete_from_swap_cache_locked(*found);
    install(fault, hand_to_program(fault, move(found), takes_over));
    // A write that could not take over has only mapped the page. The next round finds the entry
    // present and, if it is not writable, goes to `do_wp_page` for the copy.
    return fault.write && !takes_over ? progress::look_again : progress::resolved;
}

// Tells whether the page is this mapping's alone, if need be by taking it out of the swap cache.
bool claim_page(page& page)
{
    if (page.reserved())
        return false;
    return page.count == 1 || try_leave_swap_cache(page);
}

progress copy_on_write(const fault& fault, page& old)
{
    ref<page> copy = alloc_page(MEM_USER);
    if (!copy)
        return progress::out_of_memory;
    // The allocation may have slept. If the entry no longer maps the old page, that page may hold
    // something else by now; the unused copy is released on return.
    if (!maps_page(fault.entry, old))
        return progress::look_again;

    // The cache may hold the program's data under its own address, where a read through the
    // kernel's address would miss it.
    _flush_cache_page(fault.area, fault.address);
    if (&old == &zero_page_for(fault.address))
        _clear_page(copy->vaddr);
    else
        _copy_page(copy->vaddr, old.vaddr);
    replace(fault, hand_to_program(fault, move(copy), true));
    // A reserved page was not counted as resident, so its copy adds one. Otherwise one page takes
    // the place of another, and the entry's reference to the old one is dropped, after `replace`
    // has removed the last use of it.
    if (old.reserved())
        fault.area.owner->resident_pages++;
    else
        put_page(old);
    return progress::resolved;
}

progress do_wp_page(const fault& fault)
{
    page* old = page_of_frame(fault.entry.frame());
    if (!old) {
        printk("do_wp_page: bogus page at address %08lx (nr %d)\n", fault.address, fault.entry.frame());
        return progress::out_of_memory;
    }
    fault.faulting.minor_faults++;
    if (!claim_page(*old))
        return copy_on_write(fault, *old);
    _flush_cache_page(fault.area, fault.address);
    return replace(fault, as_written(fault.entry).as_accessed());
}

progress attempt(const fault& fault)
{
    pte entry = fault.entry;
    // Tested first, because an empty entry is not present either and would pass for a swapped one.
    if (entry.empty())
        return fault_missing_page(fault);
    if (!entry.present())
        return fault_swapped_page(fault);
    if (fault.write && !entry.writable())
        return do_wp_page(fault);
    // The page is there and the access is allowed, so the fault came only for the accessed or
    // modified mark.
    return replace(fault, (fault.write ? entry.as_modified() : entry).as_accessed());
}

} // namespace

fault_result handle_area_fault(task& faulting, vm_area_struct& area, uintptr_t address, bool write)
{
    pte* entry = pte_alloc(area.owner->pgd->slot(address), address);
    if (!entry)
        return fault_result::out_of_memory;
    progress outcome;
    do
        outcome = attempt({faulting, area, address, write, *entry});
    while (outcome == progress::look_again);
    return static_cast<fault_result>(outcome);
}

// The area is looked up once, so the whole range must lie in it. A writable area is faulted for
// writing, which makes private copies now rather than later. Only lack of memory stops the loop; a
// bus error does not.
int fault_in_range(mm_struct& mm, uintptr_t start, uintptr_t end)
{
    bug_on(start >= end);
    vm_area_struct& area = *find_vma(&mm, start);
    bool write = area.flags.has(area_flag::write);
    for (uintptr_t address = start; address < end; address += PAGE_SIZE) {
        if (handle_area_fault(*current, area, address, write) == fault_result::out_of_memory)
            return -ENOMEM;
    }
    return 0;
}
