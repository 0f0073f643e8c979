// Taking pages away from address spaces: the choice of a victim, and the scan of its page tables.
//
// The scan runs in kswapd or in a task that is short of memory. It holds a reference to the victim's map
// but not its `map_sem`, so it only ever takes entries away; a fault that slept looks at its entry again.

#include "page_tables.h"
#include "reclaim.h"
#include "swap_area.h"
#include "swap_cache.h"

#include <asm/cache.h>
#include <asm/tlb.h>
#include <kavro/core/signal.h>
#include <kavro/core/task.h>
#include <kavro/vfs/file.h>

namespace {

// 0 when nothing was freed here; otherwise stop: a page was freed, or the negative error of a swapout.
int swap_out_page(vm_area_struct& area, uintptr_t address, pte& entry, mem_flags how)
{
    pte value = entry;
    if (!value.present())
        return 0;
    page* frame = counted_page_of(value);
    if (!frame)
        return 0;
    page& victim = *frame;
    mm_struct& mm = *area.owner;

    if (value.accessed()) {
        entry = value.as_old();
        set_page_flags(victim, page_flag::referenced);
        return 0;
    }
    if (victim.locked())
        return 0;

    auto drop_mapping = [&](pte replacement) {
        entry = replacement;
        lose_resident_page(mm);
        tlb_flush_page(area, address);
        put_page(victim);
        return 0;
    };

    if (victim.in_swap_cache()) {
        swap_entry slot = entry_of(victim);
        swap_dup(slot);
        return drop_mapping(slot.as_pte());
    }
    if (!value.modified()) {
        _flush_cache_page(area, address);
        return drop_mapping({0});
    }
    if (!how.has(MEM_IO))
        return 0;
    _flush_cache_page(area, address);

    if (area.ops && area.ops->swapout) {
        ref<file> held = share_ref(area.file);
        entry = {0};
        lose_resident_page(mm);
        tlb_flush_page(area, address);
        int error = area.ops->swapout(victim, *held);
        held.reset();
        put_page(victim);
        return error ? error : 1;
    }

    // A page that left the swap cache while somebody held a buffer of its I/O keeps those buffers until
    // the LRU scan takes them back; only then may it enter the cache again.
    if (victim.buffers)
        return 0;
    swap_entry slot = acquire_swap_entry(victim);
    if (!slot)
        return 0;
    swap_dup(slot); // one for the page table, one for the swap cache
    add_to_swap_cache(victim, slot);
    lose_resident_page(mm);
    entry = slot.as_pte();
    tlb_flush_page(area, address);
    rw_swap_page(io_command::write, victim, swap_wait::no);
    put_page(victim);
    return 1;
}

int swap_out_area(vm_area_struct& area, uintptr_t address, mem_flags how)
{
    if (area.locked())
        return 0;
    bug_on(address >= area.end);
    mm_struct& mm = *area.owner;
    return walk_tables(*mm.pgd, address, area.end, walker("vmscan"), [&](span<pte> entries, uintptr_t at) {
        for (pte& entry : entries) {
            mm.swap_cursor = at + PAGE_SIZE;
            if (int stop = swap_out_page(area, at, entry, how))
                return stop;
            at += PAGE_SIZE;
        }
        return 0;
    });
}

int swap_out_map(mm_struct& mm, mem_flags how)
{
    uintptr_t cursor = mm.swap_cursor;
    for (vm_area_struct* area = find_vma(&mm, cursor); area; area = area->next) {
        if (int stop = swap_out_area(*area, max(cursor, area->start), how))
            return stop;
        cursor = 0;
    }
    mm.swap_budget = 0;
    mm.swap_cursor = 0;
    return 0;
}

enum class budgets { as_they_are, refill, refilled };

// The address space with the largest budget, and its owner.
mm_struct* pick_victim(budgets& mode, pid_t& owner)
{
    for (;;) {
        mm_struct* best = nullptr;
        u32 best_budget = 0;
        for (task& candidate : all_tasks) {
            if (&candidate == &idle_task || !candidate.swappable)
                continue;
            mm_struct* mm = candidate.mm;
            if (!mm || mm->resident_pages == 0)
                continue;
            if (mode == budgets::refill)
                mm->swap_budget = mm->resident_pages;
            if (mm->swap_budget > best_budget) {
                best_budget = mm->swap_budget;
                best = mm;
                owner = candidate.pid;
            }
        }
        if (mode == budgets::refill)
            mode = budgets::refilled;
        if (best || mode == budgets::refilled)
            return best;
        mode = budgets::refill;
    }
}

} // namespace

bool swap_out_victim(int priority, mem_flags how)
{
    budgets mode = budgets::as_they_are;
    for (int tries = max(thread_count / (priority + 1), 1); tries >= 0; tries--) {
        pid_t owner = 0;
        mm_struct* mm = pick_victim(mode, owner);
        if (!mm)
            return false;
        mm->ref_count++;
        int outcome = swap_out_map(*mm, how);
        drop_mm_reference(*mm);
        if (outcome < 0)
            kill_proc(owner, SIGBUS, true);
        if (outcome)
            return true;
    }
    return false;
}
