// Changing what a program may do with its mappings.

#include "area.h"
#include "page_walk.h"

#include <asm/cache.h>
#include <asm/tlb.h>
#include <kavro/memory/syscalls.h>

namespace {

// Changes the access rights of a range, area by area, under `map_sem`. Each part is checked
// against what its area may ever allow, isolated, given new flags and protection, and then has its
// page-table entries rewritten.
area_flags allowed_access(const vm_area_struct& area)
{
    // The permission bits lie four places above the access bits they govern, so 0x30 among them
    // allows access 0x3.
    constexpr unsigned may_shift = 4;
    return area_flags::from_raw((area.flags & area_may_all).raw() >> may_shift);
}

void set_range_protection(vm_area_struct& area)
{
    mm_struct& mm = *area.owner;
    // The cache is flushed while the old entries still stand, the TLB once the new ones are
    // written.
    _flush_cache_range(mm, area.start, area.end);
    walk_entries(*mm.pgd, area.start, area.end, "mprotect", [&](pte& entry, uintptr_t) {
        if (entry.present())
            entry = entry.with_protection(area.page_prot);
    });
    tlb_flush_range(mm, area.start, area.end);
}

int protect_area_range(vm_area_struct& area, uintptr_t start, uintptr_t end, area_flags access)
{
    if (!allowed_access(area).has_all(access))
        return -EACCES;
    area_flags kind = area.flags.without(area_all_access) | access;
    // Unchanged flags need neither a split nor a flush.
    if (kind == area.flags)
        return 0;
    vm_area_struct* changed = isolate_range(area, start, end);
    if (!changed)
        return -ENOMEM;
    changed->flags = kind;
    changed->page_prot = area_page_protection(kind);
    set_range_protection(*changed);
    return 0;
}

} // namespace

long sys_mprotect(uintptr_t start, size_t length, unsigned protection)
{
    area_flags access = area_flags::from_raw(protection);
    uintptr_t end;
    if (!page_range_end(start, length, end) || !area_all_access.has_all(access))
        return -EINVAL;

    mm_struct& mm = *current->mm;
    sem_guard guard(mm.map_sem);
    int error = walk_areas(mm, start, end, at_hole::stop, -EFAULT, [&](auto& area, auto from, auto to) {
        return protect_area_range(area, from, to, access);
    });
    // Also needed after an error: parts before the failure keep their new protection and may now
    // match their neighbours.
    merge_adjacent_areas(mm, start, end);
    return error;
}
