// The machine's memory in figures, and the one time that the image gives some of its own back.
#include "boot.h"
#include <asm/memory_info.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <kavro/abi/system.h>
#include <kavro/core/log.h>
#include <kavro/lib/span.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/swap.h>
#include <kavro/vfs/buffer.h>

// Reports memory totals to callers and to the log, and returns the pages of the boot-only section
// to the allocator. The figures come from global counters, except that the log report also walks
// the page map and sorts each page into one class. Freeing the boot section raises the total that
// later queries see. It must run once, after the last use of anything in that section.
void si_meminfo(system_info& info)
{
    info.totalram = totalram_pages;
    // Shared pages are not counted for this query; print_memory_report does so by walking the page
    // map.
    info.sharedram = 0;
    info.freeram = count_free_pages();
    info.bufferram = buffer_pages;
}

void print_memory_report()
{
    printk("Mem-info:\n");
    show_free_memory();
    printk("Free swap:       %6dkB\n", free_swap_pages * page_kb);

    int reserved = 0, swap_cached = 0, shared = 0, free = 0;
    // The order of the tests decides the class, so a reserved page is never counted as shared or
    // free. A page with three users adds 2 to `shared` and one with a single user adds 0, so the
    // figures need not add up to max_mapnr.
    for (const page& counted : span(mem_map, max_mapnr)) {
        if (counted.reserved())
            reserved++;
        else if (counted.in_swap_cache())
            swap_cached++;
        else if (counted.count != 0)
            shared += counted.count - 1;
        else
            free++;
    }
    printk("%d pages of RAM\n", max_mapnr);
    printk("%d reserved pages\n", reserved);
    printk("%d pages shared\n", shared);
    printk("%d pages swap cached\n", swap_cached);
    printk("%d pages in page table cache\n", pgtable_cache_count);
    printk("%d free pages\n", free);
    show_buffer_memory();
}

void free_init_memory()
{
    free_firmware_memory();
    // The section must begin and end on page boundaries, since whole pages are given away.
    for (char* address = __init_begin; address < __init_end; address += PAGE_SIZE) {
        page& freed = virt_to_page(address);
        // The page must look like an ordinary allocated one before it is released: no longer
        // reserved, and with exactly one reference, which put_page then drops.
        clear_page_flags(freed, page_flag::reserved);
        freed.count = 1;
        put_page(freed);
        totalram_pages++;
    }
    // NOLINTNEXTLINE(clang-analyzer-security.PointerSub): both ends are the linker's marks of one section
    printk("Freeing unused kernel memory: %dk freed\n", (__init_end - __init_begin) / KB);
}
