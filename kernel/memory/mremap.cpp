// Shrinking, growing and moving a mapping. A move carries the page-table entries along, not the data.

#include "area.h"
#include "page_walk.h"

#include <asm/cache.h>
#include <asm/exception_frame.h>
#include <asm/tlb.h>
#include <asm/uaccess.h>
#include <kavro/abi/calls.h>
#include <kavro/memory/syscalls.h>

namespace {

// Resizes a mapping in place if it can, and otherwise moves it if the caller allows. The request
// is validated and rounded to pages before `map_sem` is taken; then a fixed destination is
// cleared, a surplus tail is cut off, and what remains is growth or a move. A move transfers the
// entries, inserts a new area and unmaps the old range.
struct remap_request {
    uintptr_t address;
    size_t old_length;
    size_t new_length;
    bool may_move;
    bool fixed;
    uintptr_t new_address;

    // Valid only while `new_length` is not below `old_length`; remap_area cuts the old length down
    // before it asks.
    size_t growth() const { return new_length - old_length; }
};

// The new tables are made first. After that nothing sleeps or fails, so there is never a half to undo.
int move_range_entries(mm_struct& mm, uintptr_t to, uintptr_t from, size_t length)
{
    auto destination = [&](uintptr_t source) {
        uintptr_t address = to + (source - from);
        return pte_alloc(mm.pgd->slot(address), address);
    };
    // This pass only allocates the destination tables. If one fails, the source entries are still
    // untouched.
    if (int error = walk_entries(*mm.pgd, from, from + length, "mremap",
                                 [&](pte&, uintptr_t source) { return destination(source) ? 0 : -ENOMEM; }))
        return error;

    _flush_cache_range(mm, from, from + length);
    // The tables exist by now, so the result of `destination` is used unchecked. Each source entry
    // is emptied as it is copied, which keeps the later do_munmap from releasing the moved pages.
    walk_entries(*mm.pgd, from, from + length, "mremap",
                 [&](pte& entry, uintptr_t source) { *destination(source) = exchange(entry, {}); });
    tlb_flush_range(mm, from, from + length);
    tlb_flush_range(mm, to, to + length);
    return 0;
}

long move_area(vm_area_struct& area, const remap_request& request)
{
    mm_struct& mm = *area.owner;
    uintptr_t start = request.fixed ? request.new_address : get_unmapped_area(0, request.new_length);
    if (!request.fixed && !start)
        return -ENOMEM;
    spare_area spare;
    if (!spare || move_range_entries(mm, start, request.address, request.old_length))
        return -ENOMEM;

    uintptr_t end = start + request.new_length;
    // Saved because merging or unmapping may free the old record.
    area_flags kind = area.flags;
    insert_area_like(spare, area, request.address, start, end);
    merge_adjacent_areas(mm, start, end);
    do_munmap(request.address, request.old_length); // at worst an empty range stays mapped
    // The whole new length is charged, since do_munmap has taken off the old one: going from 4
    // pages to 6 is 4 less and 6 more.
    charge_new_range(mm, kind, start, end);
    return start;
}

bool can_grow_in_place(const vm_area_struct& area, const remap_request& request)
{
    uintptr_t limit = area.next ? area.next->start : user_space_end;
    // The old range must end exactly where its area ends, and the new length must fit below the
    // next area. Subtracting from `limit` avoids a sum that could overflow.
    return !request.fixed && request.address + request.old_length == area.end &&
           request.new_length <= limit - request.address;
}

int check_growth(const vm_area_struct& area, size_t growth)
{
    const mm_struct& mm = *area.owner;
    if (area.locked() && exceeds_limit(mm.locked_pages, growth, RLIMIT_MEMLOCK))
        return -EAGAIN;
    if (exceeds_limit(mm.total_pages, growth, RLIMIT_AS) ||
        (needs_commitment(area.flags) && !may_commit_pages(growth >> PAGE_SHIFT)))
        return -ENOMEM;
    return 0;
}

int clear_destination(const remap_request& request)
{
    uintptr_t target = request.new_address;
    // The lower of the two ranges must end before the other begins. Moving 0x4000 to 0x3000 with a
    // new length of 0x2000 overlaps, as the distance is only 0x1000.
    bool overlaps = target <= request.address ? request.address - target < request.new_length
                                              : target - request.address < request.old_length;
    if (!request.may_move || overlaps)
        return -EINVAL;
    return do_munmap(target, request.new_length); // refuses what is empty, misaligned or out of bounds
}

long remap_area(remap_request request)
{
    if (int error = request.fixed ? clear_destination(request) : 0)
        return error;
    if (request.old_length > request.new_length) {
        uintptr_t tail;
        if (!checked_add(request.address, request.new_length, tail))
            return -EINVAL;
        if (int error = do_munmap(tail, request.old_length - request.new_length))
            return error;
        request.old_length = request.new_length;
    }
    if (request.growth() == 0 && !request.fixed)
        return request.address;

    // Looked up only now, because the unmapping above may have changed or freed areas. The old
    // range has to lie within a single one.
    vm_area_struct* area = find_vma(current->mm, request.address);
    if (!area || area->start > request.address || request.old_length > area->end - request.address)
        return -EFAULT;
    if (int error = check_growth(*area, request.growth()))
        return error;
    if (!can_grow_in_place(*area, request))
        return request.may_move ? move_area(*area, request) : -ENOMEM;

    // The old end of the area marks where the charged pages begin. Growing 0x2000 bytes at 0x10000
    // to 0x5000 charges 0x12000 to 0x15000.
    uintptr_t old_end = exchange(area->end, request.address + request.new_length);
    charge_new_range(*area->owner, area->flags, old_end, area->end);
    return request.address;
}

// The indirect call has its number in front of the arguments.
int fetch_fifth_argument(const exception_frame& frame, uintptr_t& value)
{
    user_ptr<const uintptr_t> arguments(frame.regs[reg::sp]);
    // Four arguments travel in registers, but have slots on the stack, so the fifth is at index 4.
    // An indirect call shifts it to 5.
    return get_user(value,
                    arguments + (frame.regs[reg::v0] == static_cast<unsigned>(call_number::syscall) ? 5 : 4));
}

} // namespace

long sys_mremap(exception_frame& frame, uintptr_t address, size_t old_length, size_t new_length,
                unsigned remap_flags)
{
    remap_request request = {};
    request.address = address;
    request.may_move = remap_flags & MREMAP_MAYMOVE;
    request.fixed = remap_flags & MREMAP_FIXED;
    if (remap_flags & ~(MREMAP_MAYMOVE | MREMAP_FIXED) || offset_in_page(address) ||
        !checked_round_up(old_length, PAGE_SIZE, request.old_length) ||
        !checked_round_up(new_length, PAGE_SIZE, request.new_length))
        return -EINVAL;
    // Reads user memory, which may fault and need `map_sem`, so it comes before the guard.
    if (int error = request.fixed ? fetch_fifth_argument(frame, request.new_address) : 0)
        return error;

    sem_guard guard(current->mm->map_sem);
    return remap_area(request);
}
