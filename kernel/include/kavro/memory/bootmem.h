// The allocator of early start-up: a bit for each page, set while it is taken.
//
// It begins with everything taken, and ends by handing what is free to the page allocator. All of it is
// boot code. Ranges are physical; allocations give kernel addresses, come cleared and cannot fail.
#pragma once

#include <kavro/lib/types.h>

struct mem_node;

// Where allocations should begin if there is that much RAM, so as to spare the memory that DMA can reach.
inline constexpr uintptr_t bootmem_default_goal = 16 * MB;
inline constexpr size_t bootmem_default_alignment = 32;

// Puts the bitmap at the given frame, and gives its size in bytes.
size_t bootmem_init(u32 bitmap_frame, u32 page_count);
size_t bootmem_bitmap_pages(u32 page_count);

// The first takes every page that the range touches; the second frees those wholly inside it.
void bootmem_reserve(uintptr_t address, size_t size);
void bootmem_free(uintptr_t address, size_t size);

void* bootmem_alloc(size_t size, size_t alignment = bootmem_default_alignment,
                    uintptr_t goal = bootmem_default_goal);

// Gives the number of pages handed over.
u32 bootmem_free_all();

// There is one node, whichever is named.
size_t bootmem_init_node(mem_node* node, u32 bitmap_frame, u32 start_frame, u32 end_frame);
void bootmem_reserve_node(mem_node* node, uintptr_t address, size_t size);
void bootmem_free_node(mem_node* node, uintptr_t address, size_t size);
void* bootmem_alloc_node(mem_node* node, size_t size, size_t alignment, uintptr_t goal);
u32 bootmem_free_all_node(mem_node* node);

// The allocator itself. The routines above apply these to the machine's one record.
struct bootmem_data {
    uintptr_t boot_start = 0; // the address of the first page covered
    u32 low_pfn = 0;          // the frame behind the last
    u32* bitmap = nullptr;    // null once the pages are handed over
    u32 last_offset = 0;      // bytes used in the last page of the latest allocation; 0 when it is full
    u32 last_pos = 0;         // that page, counted from `boot_start`
};

size_t bootmem_init_core(bootmem_data& pool, u32 bitmap_frame, u32 start_frame, u32 end_frame);
void bootmem_reserve_core(bootmem_data& pool, uintptr_t address, size_t size);
void bootmem_free_core(bootmem_data& pool, uintptr_t address, size_t size);
void* bootmem_alloc_core(bootmem_data& pool, size_t size, size_t alignment, uintptr_t goal);
u32 bootmem_free_all_core(bootmem_data& pool);
