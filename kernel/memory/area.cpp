// The areas of an address space: finding, inserting, splitting, merging and growing them.

#include "area.h"

#include <kavro/core/log.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>

// Keeps the areas of an address space in a list ordered by address and, once there are
// areas_for_tree of them, in a tree as well. insert_vm_struct() and unlink_area() keep list, tree
// and count in step, and the other operations go through them. Splitting takes its records from
// spare_area before it changes anything, and merging lets an area absorb its successor. vma_init()
// must create the caches before a record can be allocated.
constinit object_cache<vm_area_struct> area_record_cache;
constinit object_cache<mm_struct> map_record_cache;

namespace {

constinit vm_area_struct kernel_segment_area = {
    .owner = &init_mm,
    .start = cached_segment,
    .end = uncached_segment,
    .page_prot = protection_shared,
    .flags = area_all_access,
};

// The last area that ends at or below the address, and the first that ends above it.
area_neighbours areas_around(const mm_struct& mm, uintptr_t address)
{
    area_neighbours found;
    if (!mm.area_tree) {
        for (found.after = mm.area_list; found.after && found.after->end <= address;)
            found.before = exchange(found.after, found.after->next);
    }
    // An area that ends above the address is the best `after` so far, and only a left descendant
    // can be nearer; `before` mirrors this. Ends are exclusive: between areas 0x1000-0x3000 and
    // 0x5000-0x6000, address 0x3000 has the first before it and the second after it.
    for (vm_area_struct* node = mm.area_tree; node;) {
        if (node->end > address)
            found.after = exchange(node, node->tree_left);
        else
            found.before = exchange(node, node->tree_right);
    }
    return found;
}

vm_area_struct*& link_behind(mm_struct& mm, vm_area_struct* previous)
{
    return previous ? previous->next : mm.area_list;
}

void join_file(vm_area_struct& area)
{
    inode& node = inode_of(*area.file);
    // leave_file() undoes this under the same flag, so deny_write must not change while the area
    // is joined.
    if (area.flags.has(area_flag::deny_write))
        node.i_writecount--;
    node.i_mapping->areas.push_front(area);
}

void leave_file(vm_area_struct& area)
{
    if (area.flags.has(area_flag::deny_write))
        inode_of(*area.file).i_writecount++;
    area.share_link.unlink();
}

// The area keeps what lies below the address; the result has the rest.
vm_area_struct& split_area(vm_area_struct& area, uintptr_t address, spare_area& spare)
{
    area.readahead_end = 0;
    // The exchange shortens the area before the new one is inserted. Otherwise both would have the
    // same end, by which the tree is ordered.
    return insert_area_like(spare, area, address, address, exchange(area.end, address));
}

bool continues(const vm_area_struct& lower, const vm_area_struct& upper)
{
    // Without a file or keeps_offset, the offsets need not match. With one, a two-page area at
    // file page 5 is continued only by an area at file page 7.
    bool offsets_matter = upper.file || upper.flags.has(area_flag::keeps_offset);
    return lower.end == upper.start && lower.flags == upper.flags && lower.file == upper.file &&
           lower.ops == upper.ops && lower.private_data == upper.private_data &&
           (!offsets_matter || lower.file_index(lower.end) == upper.file_pgoff);
}

void absorb_next(vm_area_struct& area)
{
    vm_area_struct& absorbed = *area.next;
    // The tree finds an area by its end, so the absorbed one has to leave before its neighbour
    // takes over that end.
    unlink_area(absorbed, &area);
    area.end = absorbed.end;
    // The record is emptied before it is closed, so that a close hook sees no pages in it; they
    // now belong to the surviving area.
    absorbed.file_pgoff += absorbed.page_count();
    absorbed.start = absorbed.end;
    destroy_area(absorbed);
}

} // namespace

constinit mm_struct init_mm = {
    .area_list = &kernel_segment_area,
    .pgd = &kernel_page_dir,
    .user_count = 2,
    .area_count = 1,
};

vm_area_struct* find_vma(mm_struct* mm, uintptr_t address)
{
    if (!mm)
        return nullptr;
    // The result is the first area that ends above the address, and it may begin above it too.
    // Hence the cached area counts only if it contains the address.
    if (mm->area_cache && mm->area_cache->contains(address))
        return mm->area_cache;
    vm_area_struct* found = areas_around(*mm, address).after;
    if (found)
        mm->area_cache = found;
    return found;
}

vm_area_struct* find_vma_prev(mm_struct& mm, uintptr_t address, vm_area_struct*& previous)
{
    area_neighbours found = areas_around(mm, address);
    if (link_behind(mm, found.before) != found.after)
        printk("find_vma_prev: tree inconsistent with list\n");
    previous = found.before;
    return found.after;
}

void insert_vm_struct(mm_struct& mm, vm_area_struct& area)
{
    area_neighbours place =
        mm.area_tree ? insert_vma_tree_node(area, mm.area_tree) : areas_around(mm, area.start);
    area.next = exchange(link_behind(mm, place.before), &area);
    if (area.next != place.after)
        printk("insert_vm_struct: tree inconsistent with list\n");
    // The new area is in the list by now, so a tree built here includes it.
    if (++mm.area_count >= areas_for_tree && !mm.area_tree)
        build_vma_tree(mm);
    if (area.file)
        join_file(area);
}

vm_area_struct& insert_area_like(spare_area& spare, const vm_area_struct& model, uintptr_t model_address,
                                 uintptr_t start, uintptr_t end)
{
    vm_area_struct& area = spare.detach() = model;
    area.start = start;
    area.end = end;
    area.file_pgoff = model.file_index(model_address);
    area.readahead_end = 0;
    // The copied link is the model's place among the file's areas; this area gets its own in
    // join_file().
    area.share_link = {};
    if (area.file)
        ref_acquire(*area.file);
    if (area.ops && area.ops->open)
        area.ops->open(area);
    insert_vm_struct(*area.owner, area);
    return area;
}

vm_area_struct* isolate_range(vm_area_struct& area, uintptr_t start, uintptr_t end)
{
    bool cut_below = start > area.start;
    bool cut_above = end < area.end;
    spare_area for_range(cut_below);
    spare_area for_rest(cut_above);
    // Both records are secured before the first cut, so a failure leaves the area whole; an unused
    // record frees itself.
    if ((cut_below && !for_range) || (cut_above && !for_rest))
        return nullptr;
    // The upper cut comes first, while the area still reaches `end`. For 0x3000-0x5000 out of
    // 0x1000-0x9000, it leaves 0x1000-0x5000, and the lower cut then returns exactly
    // 0x3000-0x5000.
    if (cut_above)
        split_area(area, end, for_rest);
    return cut_below ? &split_area(area, start, for_range) : &area;
}

void unlink_area(vm_area_struct& area, vm_area_struct* previous)
{
    mm_struct& mm = *area.owner;
    link_behind(mm, previous) = area.next;
    if (mm.area_tree)
        remove_vma_tree_node(area, mm.area_tree);
    // The cache may point to this very area, whose record may soon be freed.
    mm.area_cache = nullptr;
    mm.area_count--;
}

void destroy_area(vm_area_struct& area)
{
    if (area.file)
        leave_file(area);
    // The hook runs while the area still holds its file reference, which is dropped only
    // afterwards.
    if (area.ops && area.ops->close)
        area.ops->close(area);
    if (area.file)
        drop_file_ref(*area.file);
    area_record_cache.free(area);
}

void merge_adjacent_areas(mm_struct& mm, uintptr_t start, uintptr_t end)
{
    vm_area_struct* previous;
    vm_area_struct* first = find_vma_prev(mm, start, previous);
    // The walk begins one area early, so that the range can merge into what lies before it. After
    // a merge the same area is tried again with its new successor.
    for (vm_area_struct* area = previous ? previous : first; area && area->next && area->start < end;) {
        if (continues(*area, *area->next))
            absorb_next(*area);
        else
            area = area->next;
    }
}

int grow_stack_area(vm_area_struct& area, uintptr_t address)
{
    mm_struct& mm = *area.owner;
    uintptr_t start = page_start(address);
    size_t growth = area.start - start;
    if (area.end - start > current_limit(RLIMIT_STACK) || exceeds_limit(mm.total_pages, growth, RLIMIT_AS))
        return -ENOMEM;

    u32 pages = growth >> PAGE_SHIFT;
    area.start = start;
    // The offset moves down with the start, so the pages already present keep their file index.
    // The end, and with it the place in the tree, stays the same.
    area.file_pgoff -= pages;
    mm.total_pages += pages;
    if (area.locked())
        mm.locked_pages += pages;
    return 0;
}

vm_area_struct* find_vma_grow_stack(task& owner, uintptr_t address)
{
    vm_area_struct* area = find_vma(owner.mm, address);
    if (!area || area->contains(address))
        return area;
    uintptr_t old_start = area->start;
    // The address lies in the gap below the area, which only a stack may close; a nonzero result
    // from grow_stack_area() means that a limit forbids it.
    if (!area->flags.has(area_flag::grows_down) || grow_stack_area(*area, address))
        return nullptr;
    // The pages come in through the owner's own area, which need not be the running task's.
    if (area->locked()) {
        bool write = area->flags.has(area_flag::write);
        for (uintptr_t address = area->start; address < old_start; address += PAGE_SIZE) {
            if (handle_area_fault(owner, *area, address, write) == fault_result::out_of_memory)
                break;
        }
    }
    return area;
}

BOOT_CODE void vma_init()
{
    if (!area_record_cache.create("vm_area_struct"))
        panic("vma_init: Cannot alloc vm_area_struct cache.");
    if (!map_record_cache.create("mm_struct"))
        panic("vma_init: Cannot alloc mm_struct cache.");
}
