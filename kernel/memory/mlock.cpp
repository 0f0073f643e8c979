// Locking mappings in memory: their pages are brought in at once, and page-out passes them by.

#include "area.h"

#include <kavro/core/capability.h>
#include <kavro/memory/syscalls.h>

namespace {

// Locks and unlocks either a range or the whole address space. Both ways end in one helper, which
// isolates the part concerned, flips its flag, adjusts `locked_pages` and, when locking, faults
// the pages in. Limits are checked under `map_sem`, before the first area changes, and neighbours
// that have become alike are merged at the end.
bool may_lock(u32 pages)
{
    return pages <= current_limit(RLIMIT_MEMLOCK) >> PAGE_SHIFT && pages <= num_physpages / 2;
}

int lock_area_range(vm_area_struct& area, uintptr_t start, uintptr_t end, bool lock)
{
    // Leaving early avoids a needless split and keeps pages from being counted twice.
    if (area.locked() == lock)
        return 0;
    vm_area_struct* changed = isolate_range(area, start, end);
    if (!changed)
        return -EAGAIN;

    mm_struct& mm = *area.owner;
    changed->flags.assign(area_flag::locked, lock);
    if (lock) {
        mm.locked_pages += changed->page_count();
        fault_in_range(mm, start, end);
    } else {
        mm.locked_pages -= changed->page_count();
    }
    return 0;
}

int lock_range(uintptr_t address, size_t length, bool lock)
{
    uintptr_t start = page_start(address);
    // The length grows by what lies before `address` in its page. With pages of 4096 bytes,
    // address 0x1ff0 and length 0x20 become start 0x1000 and length 0x2000, the two pages touched.
    // A sum that overflows is refused.
    if (!checked_add(length, offset_in_page(address), length) || !checked_round_up(length, PAGE_SIZE, length))
        return -EINVAL;

    mm_struct& mm = *current->mm;
    sem_guard guard(mm.map_sem);
    if (lock && !may_lock(mm.locked_pages + (length >> PAGE_SHIFT)))
        return -ENOMEM;
    if (lock && !capable(capability::ipc_lock))
        return -EPERM;
    uintptr_t end;
    if (!page_range_end(start, length, end))
        return -EINVAL;

    int error = walk_areas(mm, start, end, at_hole::stop, -ENOMEM, [&](auto& area, auto from, auto to) {
        return lock_area_range(area, from, to, lock);
    });
    // Runs after an error too, since areas visited before it may have been split.
    merge_adjacent_areas(mm, start, end);
    return error;
}

int lock_all_areas(unsigned which)
{
    mm_struct& mm = *current->mm;
    sem_guard guard(mm.map_sem);
    if (which && !may_lock(mm.total_pages))
        return -ENOMEM;
    if (!capable(capability::ipc_lock))
        return -EPERM;

    // Replaces the earlier setting, so a call without MCL_FUTURE ends the locking of new mappings.
    mm.default_area_flags = which & MCL_FUTURE ? area_flag::locked : area_flags();
    for (vm_area_struct& area : mm.areas())
        lock_area_range(area, area.start, area.end, which & MCL_CURRENT); // whole areas cannot fail
    // Merging may free records, so it waits until the loop over the areas is done.
    merge_adjacent_areas(mm, 0, user_space_end);
    return 0;
}

} // namespace

long sys_mlock(uintptr_t start, size_t length)
{
    return lock_range(start, length, true);
}

long sys_munlock(uintptr_t start, size_t length)
{
    return lock_range(start, length, false);
}

long sys_mlockall(unsigned which)
{
    return which == 0 || which & ~(MCL_CURRENT | MCL_FUTURE) ? -EINVAL : lock_all_areas(which);
}

long sys_munlockall()
{
    return lock_all_areas(0);
}
