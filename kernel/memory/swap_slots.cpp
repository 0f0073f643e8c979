// Handing out swap slots and counting their uses.
//
// The areas of the highest priority that has room are used in turn.

#include "swap_area.h"

#include <kavro/core/log.h>
#include <kavro/memory/page_cache.h>

// Keeps a use count for each slot in its area's map, where zero means free. get_swap_page starts
// at next_to_use and has take_any_slot continue the area's current run or begin another; swap_dup
// and swap_free then raise and lower the count. A count that reaches swap_slot_permanent no longer
// changes. free_swap_pages and the bounds lowest and highest must follow the map, so counts are to
// be changed through the functions here.
constinit swap_area swap_areas[max_swap_areas];
// Free slots of the active areas only: activation adds an area's, deactivation takes them off.
int free_swap_pages;

namespace {

constexpr u32 slots_per_run = 256;
constexpr u32 no_slot = 0; // it is the header's

constinit slist<swap_area, &swap_area::next> active_areas;
swap_area* next_to_use; // null only while none is active

u32 continue_run(swap_area& area)
{
    while (area.cluster_left && area.cluster_next <= area.highest) {
        u32 slot = area.cluster_next++;
        if (area.map[slot] == 0) {
            area.cluster_left--;
            return slot;
        }
    }
    return no_slot;
}

// The start of a whole free run, or failing that the first free slot.
u32 begin_run(swap_area& area)
{
    area.cluster_left = slots_per_run;
    u32 first_free = no_slot;
    u32 free_in_a_row = 0;
    for (u32 slot = area.lowest; slot <= area.highest; slot++) {
        free_in_a_row = area.map[slot] ? 0 : free_in_a_row + 1;
        // If slots 300 to 555 are free, the count reaches 256 at slot 555, and 555 + 1 - 256 gives
        // 300.
        if (free_in_a_row == slots_per_run)
            return slot + 1 - slots_per_run;
        if (free_in_a_row && first_free == no_slot)
            first_free = slot;
    }
    return first_free;
}

swap_entry take_slot(swap_area& area, u32 slot, unsigned uses)
{
    area.map[slot] = uses;
    free_swap_pages--;
    return swap_entry::of(area.number(), slot);
}

swap_entry take_any_slot(swap_area& area, unsigned uses)
{
    u32 slot = continue_run(area);
    if (slot == no_slot)
        slot = begin_run(area);
    if (slot == no_slot)
        return {};
    // Free slots lie between the bounds, though used ones may too. Taking slot 9 with both bounds
    // at 9 leaves 10 and 8, an empty range for either scan.
    area.lowest += slot == area.lowest;
    area.highest -= slot == area.highest;
    area.cluster_next = slot + 1;
    // Areas of equal priority take turns: with two at 5 and one at 1, a slot from the first points
    // to the second, and one from the second back to the first.
    next_to_use = area.next && area.next->priority == area.priority ? area.next : active_areas.first();
    return take_slot(area, slot, uses);
}

swap_area* area_of(swap_entry entry)
{
    return entry.area() < max_swap_areas ? &swap_areas[entry.area()] : nullptr;
}

// The count of a slot that is in use; otherwise null, after a report in the caller's name.
u16* count_in_use(swap_entry entry, const char* caller)
{
    swap_area* area = area_of(entry);
    if (!area || !area->map)
        printk("Bad swap file entry %08x\n", entry.raw);
    else if (entry.slot() >= area->max)
        printk("Bad swap offset entry %08x\n", entry.raw);
    else if (area->map[entry.slot()] == 0)
        printk("Unused swap offset entry in %s %08x\n", caller, entry.raw);
    else
        return &area->map[entry.slot()];
    return nullptr;
}

// At the ceiling the true number of uses is lost, so drop_uses leaves such a count alone and the
// slot stays taken.
void add_use(u16& count)
{
    static int overflow_reports_left = 5;
    if (count < swap_slot_permanent) {
        count++;
    } else if (overflow_reports_left) {
        overflow_reports_left--;
        printk("VM: swap entry overflow\n");
    }
}

void drop_uses(swap_area& area, u32 slot, unsigned uses)
{
    // Allocation may have moved to areas of lower priority while this one was full; a free here
    // brings it back.
    if (area.active() && area.priority > next_to_use->priority)
        next_to_use = &area;
    u16& count = area.map[slot];
    if (count >= swap_slot_permanent)
        return;
    if (count < uses) {
        printk(KERN_ERR "VM: Bad count %d current count %d\n", uses, count);
        return;
    }
    count -= uses;
    if (count == 0) {
        area.lowest = min(area.lowest, slot);
        area.highest = max(area.highest, slot);
        free_swap_pages += area.active();
    }
}

} // namespace

unsigned swap_area::number() const
{
    return this - swap_areas;
}

u32 swap_area::used_slots() const
{
    u32 used = 0;
    for (u32 slot = 0; slot < max; slot++)
        used += slot_used(slot);
    return used;
}

void activate_swap_area(swap_area& area)
{
    area.state = swap_state::active;
    free_swap_pages += area.pages - area.used_slots();
    // Keeps priorities falling, with the newcomer ahead of its equals: a 3 added to 5, 3, 1 goes
    // right after the 5. get_swap_page needs equals to be adjacent.
    active_areas.insert_before_first(area, [&](swap_area& other) { return other.priority <= area.priority; });
    if (active_areas.first() == &area)
        next_to_use = &area;
}

void deactivate_swap_area(swap_area& area)
{
    area.state = swap_state::in_use;
    free_swap_pages -= area.pages - area.used_slots();
    active_areas.remove(area);
    if (next_to_use == &area)
        next_to_use = active_areas.first();
}

swap_entry get_swap_page(unsigned uses)
{
    if (uses >= swap_slot_permanent) {
        printk(KERN_ERR "get_swap_page: bad count %d from %p\n", uses, __builtin_return_address(0));
        return {};
    }
    // This also covers having no active area, when next_to_use is null and must not be read.
    if (free_swap_pages == 0)
        return {};

    int priority = next_to_use->priority;
    for (swap_area* area = next_to_use; area && area->priority == priority; area = area->next) {
        if (swap_entry entry = take_any_slot(*area, uses))
            return entry;
    }
    // The loop above misses equals that stand before next_to_use in the list, and all other
    // priorities; this one starts from the head.
    for (swap_area& area : active_areas) {
        if (swap_entry entry = take_any_slot(area, uses))
            return entry;
    }
    return {};
}

// A page marked swap_remembered still has its former entry in index. That slot is taken again if
// it is free and its area active; otherwise any slot will do.
swap_entry acquire_swap_entry(const page& page)
{
    swap_entry old = {page.index};
    swap_area* area = page.flags.has(page_flag::swap_remembered) ? area_of(old) : nullptr;
    if (area && area->active() && old.slot() < area->max && area->map[old.slot()] == 0)
        return take_slot(*area, old.slot(), 1);
    return get_swap_page(1);
}

bool swap_dup(swap_entry entry)
{
    u16* count = entry ? count_in_use(entry, "swap_dup") : nullptr;
    if (count)
        add_use(*count);
    return count;
}

void swap_free(swap_entry entry, unsigned uses)
{
    if (!entry)
        return;
    swap_area* area = area_of(entry);
    if (!area)
        printk("swap_free: Trying to free nonexistent swap-page\n");
    else if (!area->map)
        printk("swap_free: Trying to free swap from unused swap-device\n");
    else if (entry.slot() >= area->max)
        printk("swap_free: offset exceeds max\n");
    else if (area->map[entry.slot()] == 0)
        printk("VM: Bad swap entry %08x\n", entry.raw);
    else
        drop_uses(*area, entry.slot(), uses);
}

int swap_count(const page& cached)
{
    if (cached.index == 0) {
        printk(KERN_ERR "swap_count: null entry!\n");
        return 0;
    }
    u16* count = count_in_use({cached.index}, "swap_count");
    return count ? *count : 0;
}

// Adds one use to each slot it counts, which the caller has to free. With an order of 3, slot 18
// gives a start of 16; if slot 20 is unused, 16 to 19 are held and 4 is returned.
u32 hold_swap_cluster(swap_entry entry, u32& first_slot)
{
    u32 length = 1u << read_cluster_order;
    first_slot = round_down(entry.slot(), length);
    swap_area* area = area_of(entry);
    if (!area || !area->map)
        return 0;
    u32 slot = first_slot;
    for (; slot < min(first_slot + length, area->max) && area->slot_used(slot); slot++)
        add_use(area->map[slot]);
    return slot - first_slot;
}

// An area that was deactivated is in_use, not unused, and still passes, so its pages can be read
// back.
const swap_area* swap_entry_location(swap_entry entry)
{
    const swap_area* area = area_of(entry);
    if (!area)
        printk("Internal error: bad swap-device\n");
    else if (entry.slot() >= area->max)
        printk("rw_swap_page: weirdness\n");
    else if (area->map && area->map[entry.slot()] == 0) // the header is read before there is a map
        printk("VM: Bad swap entry %08x\n", entry.raw);
    else if (area->state == swap_state::unused)
        printk(KERN_ERR "rw_swap_page: Trying to swap to unused swap-device\n");
    else if (!area->file)
        printk(KERN_ERR "rw_swap_page: no swap file or device\n");
    else
        return area;
    return nullptr;
}
