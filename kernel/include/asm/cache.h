// The caches are virtually indexed and know nothing of the TLB, of DMA or of each other, so whoever
// changes a mapping, writes code or hands memory to a device says so here.
//
// The hooks are filled once, early in start-up, to suit the processor. None of them sleeps.
#pragma once

#include <kavro/lib/types.h>

struct mm_struct;
struct page;
struct vm_area_struct;

// Before user mappings change.
extern void (*_flush_cache_all)();
extern void (*_flush_cache_mm)(mm_struct& mm);
extern void (*_flush_cache_range)(mm_struct& mm, uintptr_t start, uintptr_t end);
extern void (*_flush_cache_page)(vm_area_struct& area, uintptr_t address);

// After the kernel has written a page that a program will see at another address.
extern void (*_flush_page_to_ram)(page& written);

// After a signal trampoline has been stored at this user address.
extern void (*_flush_cache_sigtramp)(uintptr_t address);

// Whole pages at kernel addresses.
extern void (*_clear_page)(void* to);
extern void (*_copy_page)(void* to, const void* from);

// Before a device reads the memory, and before it writes it. The third is not for this machine.
extern void (*_dma_cache_wback_inv)(uintptr_t address, size_t size);
extern void (*_dma_cache_inv)(uintptr_t address, size_t size);
extern void (*_dma_cache_wback)(uintptr_t address, size_t size);

// In bytes; `scache_size` is 0 without a secondary cache.
extern size_t icache_size, icache_line;
extern size_t dcache_size, dcache_line;
extern size_t scache_size, scache_line;
