// Zones: the ranges of RAM that keep their own free lists and are reclaimed on their own.
//
// Free lists, bitmaps and `free_pages` change with interrupts off. The LRU list belongs to process context.
#pragma once

#include <kavro/memory/page_alloc.h>

struct bootmem_data;
struct mem_node;

// The first 16 MB, the rest of RAM, and a third that is always empty on this machine.
enum zone_number : unsigned { zone_dma, zone_normal, zone_highmem, zone_count };

using lru_page_list = list<page, &page::lru_link>;

struct free_area {
    list<page, &page::list_link> free_list;
    u32* map = nullptr; // a bit for each pair of buddies, set while just one of them is free
};

struct zone {
    u32 first_page = 0; // in `mem_map`
    u32 free_pages = 0;
    // Set when an allocation finds it down to `pages_min` and `pages_low`; cleared above `pages_high`.
    bool low_on_memory = false;
    bool wake_kswapd = false;
    u32 pages_min = 0;
    u32 pages_low = 0;
    u32 pages_high = 0;
    lru_page_list lru_list; // the newest first
    struct free_area free_area[order_count];
    const char* name = nullptr;
    u32 size = 0;
    mem_node* node = nullptr;
    uintptr_t start_paddr = 0;
    page* zone_mem_map = nullptr;
};

// The zones to try for one value of the allocation flags, the best first, up to a null.
struct zonelist {
    zone* zones[zone_count + 1] = {};
    mem_flags gfp_mask;
};

struct mem_node {
    zone zones[zone_count];
    page* node_mem_map = nullptr;
    struct bootmem_data* bootmem_data = nullptr;
    uintptr_t start_paddr = 0;
    u32 size = 0;
    mem_node* next = nullptr;
};

// The only node.
extern mem_node contig_page_data;
extern slist<mem_node, &mem_node::next> node_list;

// The node's lists for each value of the allocation flags, built at start-up. They lie apart from the node,
// whose list heads put it in the image's data, so that the table takes no room there.
inline constexpr unsigned zonelist_count = 256;
extern zonelist zonelists[zonelist_count];

// Start-up. The sizes are in pages.
using zone_sizes = u32[zone_count];
void init_zones(const zone_sizes& sizes);
void init_zones_node(int node_id, mem_node* node, const zone_sizes& sizes, uintptr_t start_paddr);
