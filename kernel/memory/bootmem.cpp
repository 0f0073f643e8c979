// The boot allocator. It runs alone, before anything can interrupt it to allocate.

#include <kavro/core/log.h>
#include <kavro/lib/bitmap.h>
#include <kavro/lib/bug.h>
#include <kavro/lib/string.h>
#include <kavro/memory/bootmem.h>
#include <kavro/memory/zone.h>

namespace {

// Manages memory by a bitmap with one bit per page, set while the page is taken. The calls have an
// order: initialising marks all pages taken, freeing opens the usable ranges, reserving closes
// parts of them again, and then allocations can be served. At the end bootmem_free_all() hands the
// pages still free, and the bitmap's own, to the page allocator. The calls without a pool argument
// share this one pool, and bit numbers count from the pool's start.
BOOT_DATA constinit bootmem_data machine_pool;

BOOT_CODE u32 page_count(const bootmem_data& pool)
{
    return pool.low_pfn - pool.boot_start / PAGE_SIZE;
}

// The first of `pages` free pages in a row, trying every `step`th from `first`; the pool's size if none.
BOOT_CODE u32 find_free_run(const bootmem_data& pool, u32 first, u32 pages, u32 step)
{
    u32 limit = page_count(pool);
    for (u32 start = first; start + pages <= limit; start += step) {
        // With no set bit in the run, the search returns its own limit, start + pages.
        if (find_next_set_bit(pool.bitmap, start + pages, start) == start + pages)
            return start;
    }
    return limit;
}

BOOT_CODE u32 find_room(const bootmem_data& pool, size_t size, size_t alignment, uintptr_t goal)
{
    bool goal_in_pool = goal >= pool.boot_start && goal / PAGE_SIZE < pool.low_pfn;
    // The offset in the pool is what gets aligned, so an address is only as aligned as boot_start.
    // A goal outside the pool, such as 0 in a pool that starts higher, means searching from the
    // beginning.
    u32 preferred = goal_in_pool ? round_up(goal - pool.boot_start, alignment) / PAGE_SIZE : 0;
    u32 pages = divide_round_up(size, PAGE_SIZE);
    u32 step = max<u32>(alignment / PAGE_SIZE, 1);

    u32 start = find_free_run(pool, preferred, pages, step);
    // The goal is only a preference: the whole pool is tried before lack of room becomes fatal.
    if (start == page_count(pool))
        start = find_free_run(pool, 0, pages, step);
    bug_on(start == page_count(pool));
    return start;
}

BOOT_CODE void hand_over(page& page)
{
    // Dropping the only reference makes put_page() free the page, as if it had been in use until
    // now.
    clear_page_flags(page, page_flag::reserved);
    page.count = 1;
    put_page(page);
}

} // namespace

BOOT_CODE size_t bootmem_init_core(bootmem_data& pool, u32 bitmap_frame, u32 start_frame, u32 end_frame)
{
    pool = {
        .boot_start = start_frame * PAGE_SIZE,
        .low_pfn = end_frame,
        .bitmap = phys_to_virt<u32>(virt_to_phys(bitmap_frame * PAGE_SIZE)),
    };
    size_t bytes = words_for_bits(page_count(pool)) * sizeof(u32);
    memset(pool.bitmap, 0xff, bytes);
    return bytes;
}

BOOT_CODE void bootmem_reserve_core(bootmem_data& pool, uintptr_t address, size_t size)
{
    bug_on(size == 0 || divide_round_up(address + size, PAGE_SIZE) > pool.low_pfn);
    uintptr_t offset = address - pool.boot_start;
    // Reserving rounds outward and freeing rounds inward, so a partly used page stays taken. With
    // 4 KiB pages, 0x1800-0x2800 reserves pages 1 and 2, but frees neither.
    for (uintptr_t at = page_start(offset); at < offset + size; at += PAGE_SIZE) {
        if (test_and_set_bit(pool.bitmap, at / PAGE_SIZE))
            printk("hm, page %08lx reserved twice.\n", at);
    }
}

BOOT_CODE void bootmem_free_core(bootmem_data& pool, uintptr_t address, size_t size)
{
    bug_on(size == 0 || (address + size) / PAGE_SIZE > pool.low_pfn);
    uintptr_t offset = address - pool.boot_start;
    // Reserving a page twice is only logged, but freeing one that is already free is fatal. The
    // bit is cleared inside bug_on(), which must therefore evaluate its argument.
    for (uintptr_t at = page_round_up(offset); at + PAGE_SIZE <= offset + size; at += PAGE_SIZE)
        bug_on(!test_and_clear_bit(pool.bitmap, at / PAGE_SIZE));
}

BOOT_CODE void* bootmem_alloc_core(bootmem_data& pool, size_t size, size_t alignment, uintptr_t goal)
{
    bug_on(size == 0);
    u32 first_new = find_room(pool, size, alignment, goal);

    // Right behind the previous allocation, this one begins in the page that it left unfinished.
    bool packs = alignment <= PAGE_SIZE && pool.last_offset != 0 && pool.last_pos + 1 == first_new;
    // With 4 KiB pages, let the last allocation have ended at 0x5300. A request for 0x200 bytes
    // aligned to 0x100 then finds page 6 free, but starts at 0x5300 and ends at 0x5500, so page 6
    // is not marked.
    size_t start =
        packs ? pool.last_pos * PAGE_SIZE + round_up(pool.last_offset, alignment) : first_new * PAGE_SIZE;
    size_t end = start + size;
    // An end on a page boundary belongs to the page before it; last_offset is then 0, and the next
    // allocation does not pack.
    pool.last_pos = (end - 1) / PAGE_SIZE;
    pool.last_offset = offset_in_page(end);

    for (u32 index = first_new; index <= pool.last_pos; index++)
        bug_on(test_and_set_bit(pool.bitmap, index));
    return memset(phys_to_virt(pool.boot_start + start), 0, size);
}

BOOT_CODE u32 bootmem_free_all_core(bootmem_data& pool)
{
    bug_on(!pool.bitmap);
    page* first = &mem_map[pool.boot_start / PAGE_SIZE];
    u32 pages = page_count(pool);
    u32 freed = 0;
    for (u32 index = 0; index < pages; index++) {
        if (!test_bit(pool.bitmap, index)) {
            hand_over(first[index]);
            freed++;
        }
    }

    // The bitmap's pages go last, since the loop above reads them, and they must be marked taken
    // in it or they would be handed over twice. The null pointer makes a second call fail at the
    // check.
    page* bitmap_pages = &virt_to_page(exchange(pool.bitmap, nullptr));
    u32 bitmap_length = bootmem_bitmap_pages(pages);
    for (u32 i = 0; i < bitmap_length; i++)
        hand_over(bitmap_pages[i]);
    return freed + bitmap_length;
}

BOOT_CODE size_t bootmem_bitmap_pages(u32 page_count)
{
    // For 100000 pages this is 12500 bytes, which take 4 pages of 4 KiB.
    return divide_round_up(divide_round_up(page_count, 8), PAGE_SIZE);
}

BOOT_CODE size_t bootmem_init(u32 bitmap_frame, u32 page_count)
{
    max_low_pfn = page_count;
    return bootmem_init_node(&contig_page_data, bitmap_frame, 0, page_count);
}

BOOT_CODE void bootmem_reserve(uintptr_t address, size_t size)
{
    bootmem_reserve_core(machine_pool, address, size);
}

BOOT_CODE void bootmem_free(uintptr_t address, size_t size)
{
    bootmem_free_core(machine_pool, address, size);
}

BOOT_CODE void* bootmem_alloc(size_t size, size_t alignment, uintptr_t goal)
{
    return bootmem_alloc_core(machine_pool, size, alignment, goal);
}

BOOT_CODE u32 bootmem_free_all()
{
    contig_page_data.bootmem_data = nullptr;
    return bootmem_free_all_core(machine_pool);
}

// There is one pool for all nodes, so the node argument of these variants is ignored.
BOOT_CODE size_t bootmem_init_node(mem_node*, u32 bitmap_frame, u32 start_frame, u32 end_frame)
{
    contig_page_data.bootmem_data = &machine_pool;
    return bootmem_init_core(machine_pool, bitmap_frame, start_frame, end_frame);
}

BOOT_CODE void bootmem_reserve_node(mem_node*, uintptr_t address, size_t size)
{
    bootmem_reserve(address, size);
}

BOOT_CODE void bootmem_free_node(mem_node*, uintptr_t address, size_t size)
{
    bootmem_free(address, size);
}

BOOT_CODE void* bootmem_alloc_node(mem_node*, size_t size, size_t alignment, uintptr_t goal)
{
    return bootmem_alloc(size, alignment, goal);
}

BOOT_CODE u32 bootmem_free_all_node(mem_node*)
{
    return bootmem_free_all();
}
