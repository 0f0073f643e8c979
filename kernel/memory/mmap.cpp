// Making and removing mappings: mmap, munmap, the heap, and the end of an address space.

#include "area.h"

#include <kavro/core/log.h>
#include <kavro/memory/page_cache.h>
#include <kavro/memory/swap.h>
#include <kavro/memory/syscalls.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/file_lock.h>

namespace {

// A third of the way up, which leaves room to both the heap and the stack.
constexpr uintptr_t unmapped_area_base = user_space_end / 3;

// Compares by subtraction because `address + length` could wrap around. The first test keeps the
// subtraction itself from going below zero.
bool fits_user_space(uintptr_t address, size_t length)
{
    return length <= user_space_end && address <= user_space_end - length;
}

// Matters only after mlockall with MCL_FUTURE, when a new mapping is locked from the start and its
// whole length counts against the limit.
bool exceeds_future_lock_limit(const mm_struct& mm, size_t length)
{
    return mm.default_area_flags.has(area_flag::locked) &&
           exceeds_limit(mm.locked_pages, length, RLIMIT_MEMLOCK);
}

// A shared mapping without a file falls through to the second branch and is refused, as its type
// is not MAP_PRIVATE. A file must be open for reading whatever protection is asked for.
int check_mapping_type(file* file, unsigned protection, unsigned map_flags)
{
    unsigned type = map_flags & MAP_TYPE;
    if (file && type == MAP_SHARED) {
        inode& node = inode_of(*file);
        // A writable file may be mapped shared unless it is append-only, since stores could change
        // its old contents. One that is not writable may be, as long as PROT_WRITE is not
        // requested.
        if (is_writable(*file) ? is_append_only(node) : (protection & PROT_WRITE) != 0)
            return -EACCES;
        if (check_mandatory_any(node))
            return -EAGAIN;
    } else if (type != MAP_PRIVATE) {
        return -EINVAL;
    }
    return file && !is_readable(*file) ? -EACCES : 0;
}

area_flags flags_for_mapping(const mm_struct& mm, const file* file, unsigned protection, unsigned map_flags)
{
    area_flags kind = (area_flags::from_raw(protection) & area_all_access) | area_may_all;
    kind.assign(area_flag::grows_down, map_flags & MAP_GROWSDOWN);
    kind.assign(area_flag::deny_write, map_flags & MAP_DENYWRITE);
    kind.assign(area_flag::executable, map_flags & MAP_EXECUTABLE);
    kind.set(mm.default_area_flags);
    if (!file)
        return kind;

    kind.clear(area_flag::sequential | area_flag::random);
    if (map_flags & MAP_SHARED) {
        // Through a file that cannot be written, it is a private mapping that can never become writable.
        kind.set(area_flag::may_share);
        kind.assign(area_flag::shared | area_flag::may_write, is_writable(*file));
    }
    return kind;
}

void describe_area(vm_area_struct& area, mm_struct& mm, uintptr_t address, size_t length, area_flags kind)
{
    area.owner = &mm;
    area.start = address;
    area.end = address + length;
    area.flags = kind;
    area.page_prot = area_page_protection(kind);
}

// Lets the file take the area. Its operation may sleep, and writers are kept out meanwhile.
int attach_file(vm_area_struct& area, file& file)
{
    inode& node = inode_of(file);
    bool denies_writers = area.flags.has(area_flag::deny_write);
    // A positive count means that somebody has the file open for writing.
    if (denies_writers && node.i_writecount > 0)
        return -ETXTBSY;

    ref<struct file> held = share_ref(&file);
    area.file = &file;
    // Lowering the count keeps writers out during the driver's call. The same amount is added back
    // afterwards, whether or not the call succeeded.
    node.i_writecount -= denies_writers;
    int error = file.f_op->mmap(file, area);
    node.i_writecount += denies_writers;

    if (error)
        unmap_page_range(*area.owner, area.start, area.end); // a driver may have filled a part
    else
        area.file = held.detach();
    return error;
}

uintptr_t install_area(vm_area_struct& area)
{
    // Merging may free the record.
    mm_struct& mm = *area.owner;
    uintptr_t start = area.start;
    uintptr_t end = area.end;
    area_flags kind = area.flags;
    // The area must be in place before charge_new_range, which may fault its pages in. That call
    // uses the saved values, not the record.
    insert_vm_struct(mm, area);
    merge_adjacent_areas(mm, start, end);
    charge_new_range(mm, kind, start, end);
    return start;
}

void announce_unmap(vm_area_struct& area, uintptr_t start, uintptr_t end)
{
    if (area.ops && area.ops->unmap)
        area.ops->unmap(area, start, end - start);
}

// Takes the range out of one area. `spare` is needed only for a hole in its middle.
void trim_unmapped_area(vm_area_struct& area, vm_area_struct* previous, uintptr_t start, uintptr_t end,
                        spare_area& spare)
{
    mm_struct& mm = *area.owner;
    u32 pages = (end - start) >> PAGE_SHIFT;
    mm.total_pages -= pages;
    if (area.locked())
        mm.locked_pages -= pages;

    // A hole in the middle leaves the head in the old record and puts the tail in the spare one.
    // Taking 0x3000 to 0x5000 out of 0x1000 to 0x9000 leaves 0x1000 to 0x3000 and 0x5000 to
    // 0x9000.
    if (start > area.start) {
        uintptr_t old_end = exchange(area.end, start);
        if (end < old_end)
            insert_area_like(spare, area, end, end, old_end);
    } else if (end < area.end) {
        // The file offset moves along with the start, so the remaining addresses still show the
        // same file pages: an area at offset 10 that loses its first 2 pages continues at 12.
        area.file_pgoff += pages;
        area.start = end;
    } else {
        unlink_area(area, previous);
        destroy_area(area);
    }
}

// Frees the tables of a range without areas, except those that it shares with its neighbours.
void free_unused_page_tables(mm_struct& mm, uintptr_t start, uintptr_t end)
{
    vm_area_struct* below;
    vm_area_struct* above = find_vma_prev(mm, start, below);
    // The slots are first rounded outwards, then cut back to those no neighbour reaches into. If a
    // table spanned 4 MB, the range from 5 to 9 MB would give slots 1 and 2; an area below that
    // ends at 4.5 MB would take slot 1 out again.
    size_t first = start / page_table_span;
    size_t limit = divide_round_up(end, page_table_span);
    if (below)
        first = max<size_t>(first, divide_round_up(below->end, page_table_span));
    if (above)
        limit = min<size_t>(limit, above->start / page_table_span);
    if (first < limit)
        release_page_tables(mm, first, limit - first);
}

bool grow_heap(mm_struct& mm, uintptr_t wanted)
{
    // The limit covers everything from `data_start` to the new break, not just the growth.
    u32 limit = current_limit(RLIMIT_DATA);
    if (limit != RLIM_INFINITY && wanted - mm.data_start > limit)
        return false;

    // One free page stays between the heap and whatever follows.
    uintptr_t old_end = page_round_up(mm.heap_end);
    uintptr_t new_end = page_round_up(wanted);
    vm_area_struct* following = find_vma(&mm, old_end);
    // This test also protects existing mappings, because do_brk unmaps whatever lies in its range.
    if (following && following->start < new_end + PAGE_SIZE)
        return false;
    return !is_error_value(do_brk(old_end, new_end - old_end));
}

bool move_break(mm_struct& mm, uintptr_t wanted)
{
    if (wanted < mm.code_end || wanted > user_space_end)
        return false;
    // Mappings change only when the break crosses a page boundary. With pages of 4096 bytes, a
    // move from 0x5100 to 0x5f00 rounds to 0x6000 both times and succeeds without further work.
    uintptr_t old_end = page_round_up(mm.heap_end);
    uintptr_t new_end = page_round_up(wanted);
    if (new_end < old_end)
        return do_munmap(new_end, old_end - new_end) == 0;
    return new_end == old_end || grow_heap(mm, wanted);
}

} // namespace

// The range must be mapped already, because the pages of a locked one are faulted in here.
void charge_new_range(mm_struct& mm, area_flags kind, uintptr_t start, uintptr_t end)
{
    u32 pages = (end - start) >> PAGE_SHIFT;
    mm.total_pages += pages;
    if (kind.has(area_flag::locked) && pages) {
        mm.locked_pages += pages;
        fault_in_range(mm, start, end);
    }
}

// An estimate that takes buffers, page cache, free pages and free swap as available. Nothing is
// set aside, so the answer holds for the moment of the call.
bool may_commit_pages(long pages)
{
    return pages < buffer_pages + page_cache_size + static_cast<long>(count_free_pages()) + free_swap_pages;
}

// First fit, upwards from the hint or from the default base; gaps below the starting point are not
// considered. Zero means that no gap was found.
uintptr_t get_unmapped_area(uintptr_t hint, size_t length)
{
    if (!fits_user_space(hint, length))
        return 0;
    uintptr_t address = page_round_up(hint ? hint : unmapped_area_base);
    for (vm_area_struct* area = find_vma(current->mm, address); fits_user_space(address, length);
         area = area->next) {
        if (!area || address + length <= area->start)
            return address;
        address = area->end;
    }
    return 0;
}

long do_mmap_pgoff(file* file, uintptr_t address, size_t length, unsigned protection, unsigned map_flags,
                   u32 page_offset)
{
    mm_struct& mm = *current->mm;
    if (file && !operation_of(*file, &file_operations::mmap))
        return -ENODEV;
    if (length == 0)
        return address;
    u32 end_offset;
    // `end_offset` serves only to detect a file offset that would overflow.
    if (!checked_round_up(length, PAGE_SIZE, length) || !fits_user_space(address, length) ||
        !checked_add(page_offset, length >> PAGE_SHIFT, end_offset))
        return -EINVAL;
    if (mm.area_count > max_area_count)
        return -ENOMEM;
    if (exceeds_future_lock_limit(mm, length))
        return -EAGAIN;
    if (int error = check_mapping_type(file, protection, map_flags))
        return error;

    if (!(map_flags & MAP_FIXED)) {
        address = get_unmapped_area(address, length);
        if (!address)
            return -ENOMEM;
    } else if (offset_in_page(address)) {
        return -EINVAL;
    }

    spare_area area;
    // The order counts: the record is allocated while the old mappings are still intact, and the
    // limit is checked once their pages are no longer in `total_pages`. A failure after do_munmap
    // leaves the range unmapped.
    if (!area || do_munmap(address, length) || exceeds_limit(mm.total_pages, length, RLIMIT_AS))
        return -ENOMEM;
    describe_area(*area, mm, address, length, flags_for_mapping(mm, file, protection, map_flags));
    area->file_pgoff = page_offset;
    if (needs_commitment(area->flags) && !(map_flags & MAP_NORESERVE) &&
        !may_commit_pages(area->page_count()))
        return -ENOMEM;
    if (int error = file ? attach_file(*area, *file) : 0)
        return error;
    return install_area(area.detach());
}

long do_brk(uintptr_t address, size_t length)
{
    mm_struct& mm = *current->mm;
    if (length == 0)
        return address;
    if (!checked_round_up(length, PAGE_SIZE, length))
        return -EINVAL;
    if (exceeds_future_lock_limit(mm, length))
        return -EAGAIN;
    if (int error = do_munmap(address, length))
        return error;
    // Checked after the unmapping, so that pages replaced by the heap do not count twice.
    if (exceeds_limit(mm.total_pages, length, RLIMIT_AS) || mm.area_count > max_area_count ||
        !may_commit_pages(length >> PAGE_SHIFT))
        return -ENOMEM;

    spare_area area;
    if (!area)
        return -ENOMEM;
    describe_area(*area, mm, address, length, mm.default_area_flags | area_all_access | area_may_all);
    return install_area(area.detach());
}

// Needs `map_sem` held by the caller. A range with nothing mapped in it is a success.
int do_munmap(uintptr_t address, size_t length)
{
    if (offset_in_page(address) || length == 0 || !fits_user_space(address, length))
        return -EINVAL;
    mm_struct& mm = *current->mm;
    uintptr_t end = address + page_round_up(length);
    vm_area_struct* previous;
    vm_area_struct* area = find_vma_prev(mm, address, previous);
    if (!area || area->start >= end)
        return 0;

    // Only a hole inside a single area adds a record. It is allocated before anything changes, so
    // this failure leaves the mapping whole.
    bool makes_hole = area->start < address && area->end > end;
    spare_area spare(makes_hole);
    if (makes_hole && (!spare || mm.area_count >= max_area_count))
        return -ENOMEM;

    // An area stays linked until its pages are gone, so that swapoff and truncation can find them.
    while (area && area->start < end) {
        // Read now, because trimming may destroy the area.
        vm_area_struct* following = area->next;
        uintptr_t from = max(address, area->start);
        uintptr_t to = min(end, area->end);
        bool keeps_head = from > area->start;
        announce_unmap(*area, from, to);
        unmap_page_range(mm, from, to);
        trim_unmapped_area(*area, previous, from, to, spare);
        // An area that kept its head is still linked and precedes the next one; one removed
        // entirely leaves `previous` as it was.
        if (keeps_head)
            previous = area;
        area = following;
    }
    free_unused_page_tables(mm, address, end);
    return 0;
}

void exit_mmap(mm_struct& mm)
{
    mm.area_tree = nullptr;
    mm.resident_pages = mm.total_pages = mm.locked_pages = 0;
    while (vm_area_struct* area = mm.area_list) {
        announce_unmap(*area, area->start, area->end);
        release_page_range(mm, area->start, area->size());
        // The area is the head of the list each time, so it has no predecessor.
        unlink_area(*area, nullptr);
        destroy_area(*area);
    }
    if (mm.area_count)
        printk("exit_mmap: map count is %d\n", mm.area_count);
    // The tables go last, since releasing the pages above still needs their entries.
    release_page_tables(mm, 0, user_dir_slots);
}

int shm_zero_mapping_setup(vm_area_struct&)
{
    return -EINVAL;
}

// Returns the break in force, moved or not, so a caller sees a failure by comparing it with what
// was asked for. `heap_end` keeps the exact address, not a rounded one.
long sys_brk(uintptr_t wanted)
{
    mm_struct& mm = *current->mm;
    sem_guard guard(mm.map_sem);
    if (move_break(mm, wanted))
        mm.heap_end = wanted;
    return mm.heap_end;
}

long sys_munmap(uintptr_t address, size_t length)
{
    sem_guard guard(current->mm->map_sem);
    return do_munmap(address, length);
}
