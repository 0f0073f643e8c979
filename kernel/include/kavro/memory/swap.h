// Swap areas, and the cache of pages on their way to and from them.
//
// Each slot of an area has a use count: one for every page-table entry that names it, and one while its
// page is in the swap cache. All of it belongs to process context, except `nr_async_pages`.
#pragma once

#include <asm/pgtable.h>
#include <kavro/memory/page_alloc.h>

struct system_info;

// A slot of an area, in the form of a page-table entry that is not present. 0 is none.
struct swap_entry {
    static constexpr unsigned slot_shift = 8;
    static constexpr u32 area_mask = 0x3f;

    u32 raw = 0;

    static constexpr swap_entry of(unsigned area, u32 slot) { return {slot << slot_shift | area << 1}; }
    static constexpr swap_entry in(pte entry) { return {entry.raw}; }

    constexpr unsigned area() const { return raw >> 1 & area_mask; }
    constexpr u32 slot() const { return raw >> slot_shift; }
    constexpr pte as_pte() const { return {raw}; }
    constexpr explicit operator bool() const { return raw != 0; }
};

extern int free_swap_pages;

// Swap I/O that nobody waits for. The completion of a page marked `async_swap` counts it down, through
// `async_swap_ended`, which may run in an interrupt.
extern int nr_async_pages;
void async_swap_ended();

// Sleeps until as much of that I/O has ended as was under way, starting the disks first. False at once
// when there was none.
bool wait_for_async_swap();

// Adds a use; false, with a report, for an entry that is not in use.
bool swap_dup(swap_entry entry);
void swap_free(swap_entry entry, unsigned uses = 1);

// Drops a mapping's reference, and with the last one the page's place in the swap cache.
void free_page_and_swap_cache(page& page);

bool is_swap_device(dev_t device);

// Fills the swap fields, in pages.
void count_swap_pages(system_info& info);

// Writes /proc/swaps into a page, and gives its length or -ENOMEM.
int get_swaps_text(char* page);
