// The page allocator: a buddy system in each zone.
//
// A block's buddy is the block of the same size with which it would make the next larger one. Lists,
// bitmaps and `free_pages` change with interrupts off; the choice of a zone reads them without.

#include "reclaim.h"
#include "swap_cache.h"

#include <asm/cache.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/lib/bitmap.h>
#include <kavro/lib/bug.h>
#include <kavro/memory/page_cache.h>

namespace {

constexpr unsigned max_order = order_count - 1;

u32 index_in_zone(const zone& zone, const page& page)
{
    u32 index = frame_of(page) - zone.first_page;
    bug_on(index >= zone.size);
    return index;
}

// Records that the block has joined or left its free list. When it joins, the result tells whether its
// buddy is there already.
bool flip_pair(zone& zone, u32 index, unsigned order)
{
    return test_and_flip_bit(zone.free_area[order].map, index >> (order + 1));
}

page* zone_alloc_block(zone& zone, unsigned order)
{
    irq_guard guard;
    unsigned found = order;
    while (found < order_count && zone.free_area[found].free_list.empty())
        found++;
    if (found >= order_count)
        return nullptr;

    page* block = zone.free_area[found].free_list.pop_front();
    u32 index = index_in_zone(zone, *block);
    flip_pair(zone, index, found);
    zone.free_pages -= 1u << order;

    // What is too much goes back, always the lower half.
    while (found-- > order) {
        zone.free_area[found].free_list.push_front(*block);
        flip_pair(zone, index, found);
        index += 1u << found;
        block += 1u << found;
    }
    block->count = 1;
    return block;
}

template <typename Test>
page* alloc_from_first(const zonelist& candidates, unsigned order, Test may_use)
{
    for (zone* const* place = candidates.zones; zone* zone = *place; place++) {
        bug_on(zone->size == 0);
        if (page* block = may_use(*zone) ? zone_alloc_block(*zone, order) : nullptr)
            return block;
    }
    return nullptr;
}

bool has_plenty(const zone& zone)
{
    return !zone.wake_kswapd && zone.free_pages > zone.pages_low;
}

// Sets kswapd to work on the zones that are low, and helps with those that are exhausted. Tells whether
// the caller may go on to the reserves.
bool balance_zones(const zonelist& candidates)
{
    bool exhausted = false;
    bool freed = false;
    for (zone* const* place = candidates.zones; zone* zone = *place; place++) {
        if (zone->free_pages > zone->pages_low)
            continue;
        zone->wake_kswapd = true;
        wake_queue_interruptible(kswapd_wait);
        if (zone->free_pages <= zone->pages_min)
            zone->low_on_memory = true;
        if (zone->low_on_memory) {
            exhausted = true;
            freed |= reclaim_for_zone(candidates.gfp_mask, *zone);
        }
    }
    return !exhausted || freed || candidates.gfp_mask.has(MEM_HIGH);
}

// The caller has interrupts off.
void free_block(page& first, unsigned order)
{
    if (first.reserved())
        return;
    bug_on(first.buffers || first.flags.has_any(page_flag::swap_cache | page_flag::locked));
    zone& zone = *first.zone;
    u32 index = index_in_zone(zone, first);
    bug_on(!is_aligned(index, 1u << order));

    first.flags = {};
    zone.free_pages += 1u << order;
    for (; order < max_order && flip_pair(zone, index, order); order++) {
        u32 buddy = index ^ 1u << order;
        bug_on(buddy >= zone.size);
        zone.zone_mem_map[buddy].list_link.unlink();
        index &= buddy;
    }
    zone.free_area[order].free_list.push_front(zone.zone_mem_map[index]);

    if (zone.free_pages > zone.pages_high)
        zone.wake_kswapd = zone.low_on_memory = false;
}

void show_zone(const zone& zone)
{
    printk("  %s: ", zone.name);
    u32 total = 0;
    if (zone.size) {
        irq_guard guard;
        for (unsigned order = 0; order < order_count; order++) {
            u32 blocks = zone.free_area[order].free_list.count();
            printk("%u*%ukB ", blocks, page_kb << order);
            total += blocks << order;
        }
    }
    printk("= %ukB)\n", total * page_kb);
}

} // namespace

page* __alloc_pages(const zonelist& candidates, unsigned order)
{
    if (!current->flags.has(task_flag::memory_reserves)) {
        if (page* block = alloc_from_first(candidates, order, has_plenty))
            return block;
        if (!balance_zones(candidates))
            return nullptr;
    }
    return alloc_from_first(candidates, order, [](const zone& zone) { return zone.free_pages != 0; });
}

page* alloc_pages(mem_flags how, unsigned order)
{
    bug_on(how.raw() >= zonelist_count || zonelists[how.raw()].gfp_mask != how);
    return order < order_count ? __alloc_pages(zonelists[how.raw()], order) : nullptr;
}

page* alloc_pages_node(int, mem_flags how, unsigned order)
{
    return alloc_pages(how, order);
}

void* get_free_pages(mem_flags how, unsigned order)
{
    page* block = alloc_pages(how, order);
    return block ? block->vaddr : nullptr;
}

void* get_zeroed_page(mem_flags how)
{
    void* memory = get_free_pages(how, 0);
    if (memory)
        _clear_page(memory);
    return memory;
}

void __free_pages_ok(page& first, unsigned order)
{
    irq_guard guard;
    free_block(first, order);
}

void __free_pages(page& first, unsigned order)
{
    irq_guard guard;
    if (--first.count == 0)
        free_block(first, order);
}

void free_pages(const void* block, unsigned order)
{
    if (page* first = page_of_frame((address_of(block) - cached_segment) >> PAGE_SHIFT))
        __free_pages(*first, order);
}

u32 count_free_pages()
{
    u32 total = 0;
    for (const zone& zone : contig_page_data.zones)
        total += zone.free_pages;
    return total;
}

u32 count_free_and_lru_pages()
{
    return count_free_pages() + nr_lru_pages;
}

void show_free_memory()
{
    u32 free = count_free_pages();
    printk("Free pages:      %6dkB (%6dkB HighMem)\n", free * page_kb, 0);
    printk("( Free: %d, lru_cache: %d (%d %d %d) )\n", free, nr_lru_pages, freepages.min, freepages.low,
           freepages.high);
    for (const zone& zone : contig_page_data.zones)
        show_zone(zone);
    show_swap_cache_stats();
}
