// The table of swap areas, and the use counts of their slots.
//
// All of it is changed in process context, between sleeps. An area that is being switched on or off is in
// use but not active, so nobody takes its place in the table or a slot in it.
#pragma once

#include <kavro/lib/span.h>
#include <kavro/memory/swap.h>

struct dentry;

// Use counts with a meaning of their own.
inline constexpr u16 swap_slot_permanent = 0x7fff; // it has overflowed, and stays until swapoff
inline constexpr u16 swap_slot_bad = 0x8000;       // also the header

enum class swap_state : u8 { unused, in_use, active };

struct swap_area {
    swap_state state = swap_state::unused;
    dev_t device = 0;       // 0 for a file
    dentry* file = nullptr; // the file, or the device's node
    u16* map = nullptr;     // `max` counts
    // Of a file: the device block behind each of its blocks, 0 for a hole. Read once at swapon, since
    // page-out cannot wait for the file system to read its block map when memory is short.
    u32* file_blocks = nullptr;
    u32 max = 1;
    u32 pages = 0;  // the usable slots
    u32 lowest = 0; // no slot outside these two is free
    u32 highest = 0;
    // Slots are handed out in runs, so that what goes out together lies together.
    u32 cluster_next = 0;
    u32 cluster_left = 0;
    int priority = 0;
    swap_area* next = nullptr; // among the active ones, by falling priority

    bool active() const { return state == swap_state::active; }
    bool slot_used(u32 slot) const { return map[slot] != 0 && map[slot] != swap_slot_bad; }
    u32 used_slots() const;
    unsigned number() const;
};

inline constexpr size_t max_swap_areas = 8;
extern swap_area swap_areas[max_swap_areas];

// They make the area's slots available, and no longer so.
void activate_swap_area(swap_area& area);
void deactivate_swap_area(swap_area& area);

// A free slot, given so many uses; none when all are taken.
swap_entry get_swap_page(unsigned uses);

// For page-out: the slot that the page came from if that is still free, or else any.
swap_entry acquire_swap_entry(const page& page);

// The uses of a cached page's slot.
int swap_count(const page& cached);

// Adds a use to the slots at the start of the entry's cluster, up to one that has none. Gives their number.
u32 hold_swap_cluster(swap_entry entry, u32& first_slot);

// The area, if I/O may be done on the slot; otherwise null, after a report.
const swap_area* swap_entry_location(swap_entry entry);

// Brings every page of an area that is no longer active back into memory: 0, -ENOMEM or -EIO.
int unuse_swap_area(swap_area& area);
