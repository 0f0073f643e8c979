// Memory start-up: the map of pages, the zones with their watermarks, and the hand-over from the boot
// allocator.

#include <asm/machine.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <kavro/core/boot_option.h>
#include <kavro/core/log.h>
#include <kavro/lib/bitmap.h>
#include <kavro/lib/string.h>
#include <kavro/memory/bootmem.h>
#include <kavro/memory/zone.h>

page* mem_map;
u32 max_mapnr;
u32 max_low_pfn;
u32 num_physpages;
u32 totalram_pages;
uintptr_t high_memory;
uintptr_t empty_zero_page;
uintptr_t zero_page_mask;
constinit free_page_limits freepages;
constinit mem_node contig_page_data;
constinit zonelist zonelists[zonelist_count];
constinit slist<mem_node, &mem_node::next> node_list;

namespace {

constexpr u32 dma_zone_pages = 16 * MB / PAGE_SIZE;
constexpr const char* zone_names[zone_count] = {"DMA", "Normal", "HighMem"};

// A zone's lowest watermark is its size over its ratio, within these bounds.
int zone_balance_ratio[zone_count] = {128, 128, 128};
constexpr u32 zone_balance_min = 10;
constexpr u32 zone_balance_max = 255;

BOOT_CODE void add_system_limits(u32 pages)
{
    u32 unit = clamp(pages / 128, 10, 256);
    freepages.min += unit;
    freepages.low += 2 * unit;
    freepages.high += 3 * unit;
}

// Every page is reserved until the boot allocator hands it over.
BOOT_CODE page* make_memory_map(u32 pages)
{
    auto* map = static_cast<page*>(bootmem_alloc(pages * sizeof(page)));
    for (u32 i = 0; i < pages; i++)
        construct<page>(&map[i])->flags = page_flag::reserved;
    return map;
}

BOOT_CODE void populate_zone(zone& zone, u32 first_page, int balance_ratio)
{
    zone.first_page = first_page;
    zone.zone_mem_map = mem_map + first_page;
    zone.start_paddr = zone.node->start_paddr + first_page * PAGE_SIZE;

    u32 unit = clamp(zone.size / balance_ratio, zone_balance_min, zone_balance_max);
    zone.pages_min = unit;
    zone.pages_low = 2 * unit;
    zone.pages_high = 3 * unit;

    for (u32 i = 0; i < zone.size; i++) {
        zone.zone_mem_map[i].zone = &zone;
        zone.zone_mem_map[i].vaddr = phys_to_virt<char>(zone.start_paddr + i * PAGE_SIZE);
    }
    for (unsigned order = 0; order < order_count; order++) {
        u32 pairs = divide_round_up(zone.size, 2u << order);
        zone.free_area[order].map = static_cast<u32*>(bootmem_alloc(words_for_bits(pairs) * sizeof(u32)));
    }
}

BOOT_CODE void build_zone_lists(mem_node& node)
{
    for (u32 mask = 0; mask < zonelist_count; mask++) {
        zonelist& candidates = zonelists[mask];
        candidates.gfp_mask = mem_flags::from_raw(mask);
        zone** place = candidates.zones;
        if (!candidates.gfp_mask.has(MEM_DMA) && node.zones[zone_normal].size)
            *place++ = &node.zones[zone_normal];
        if (node.zones[zone_dma].size)
            *place = &node.zones[zone_dma];
    }
}

BOOT_CODE void init_node_zones(int node_id, mem_node& node, const zone_sizes& sizes, uintptr_t start_paddr)
{
    node_list.push_front(node);
    node.start_paddr = start_paddr;
    for (u32 size : sizes)
        node.size += size;
    printk("On node %d totalpages: %u\n", node_id, node.size);
    add_system_limits(node.size);
    mem_map = node.node_mem_map = make_memory_map(node.size);

    u32 first_page = 0;
    for (unsigned number = 0; number < zone_count; number++) {
        printk("zone(%u): %u pages.\n", number, sizes[number]);
        zone& zone = node.zones[number];
        zone.size = sizes[number];
        zone.name = zone_names[number];
        zone.node = &node;
        if (zone.size)
            populate_zone(zone, first_page, zone_balance_ratio[number]);
        first_page += zone.size;
    }
    build_zone_lists(node);
}

BOOT_CODE void set_up_zero_pages()
{
    constexpr unsigned all_colours_order = 3;
    unsigned order = cpu_checks_virtual_coherency() ? all_colours_order : 0;
    page* first = alloc_pages(MEM_KERNEL, order);
    if (!first)
        panic("Oh boy, that early out of memory?");

    u32 pages = 1u << order;
    for (u32 i = 0; i < pages; i++) {
        first[i].flags.set(page_flag::reserved);
        first[i].count = 0;
    }
    memset(first->vaddr, 0, pages * PAGE_SIZE);
    empty_zero_page = address_of(first->vaddr);
    zero_page_mask = (pages - 1) * PAGE_SIZE;
    totalram_pages -= pages;
}

BOOT_CODE void print_memory_line()
{
    u32 ram = 0;
    u32 reserved = 0;
    for (u32 frame = 0; frame < max_low_pfn; frame++) {
        if (vr41xx_page_is_ram(frame)) {
            ram++;
            reserved += mem_map[frame].reserved();
        }
    }
    // NOLINTBEGIN(clang-analyzer-security.PointerSub): each pair is the linker's marks of one section
    printk("Memory: %uk/%uk available (%uk kernel code, %uk reserved, %uk data, %uk init)\n",
           count_free_pages() * page_kb, ram * page_kb, (_etext - _stext) / KB, reserved * page_kb,
           (_edata - _sdata) / KB, (__init_end - __init_begin) / KB);
    // NOLINTEND(clang-analyzer-security.PointerSub)
}

// The watermarks are set before any option is read, so this changes only the table.
BOOT_CODE bool setup_mem_frac(char* text)
{
    constexpr int more_follow = 2;
    for (int& ratio : zone_balance_ratio) {
        if (get_option(&text, &ratio) != more_follow)
            break;
    }
    printk("setup_mem_frac: ");
    for (int ratio : zone_balance_ratio)
        printk("%d  ", ratio);
    printk("\n");
    return true;
}
BOOT_OPTION("memfrac=", setup_mem_frac);

} // namespace

BOOT_CODE void init_zones(const zone_sizes& sizes)
{
    init_node_zones(0, contig_page_data, sizes, 0);
}

BOOT_CODE void init_zones_node(int, mem_node*, const zone_sizes& sizes, uintptr_t start_paddr)
{
    init_node_zones(0, contig_page_data, sizes, start_paddr);
}

BOOT_CODE void arch_paging_init()
{
    init_user_page_dir(kernel_page_dir.slots);
    init_user_page_dir(kernel_page_dir.slots + user_dir_slots);
    u32 dma_pages = min(max_low_pfn, dma_zone_pages);
    init_zones({dma_pages, max_low_pfn - dma_pages, 0});
}

BOOT_CODE void arch_memory_init()
{
    max_mapnr = num_physpages = max_low_pfn;
    high_memory = cached_segment + max_low_pfn * PAGE_SIZE;
    totalram_pages += bootmem_free_all();
    set_up_zero_pages();
    print_memory_line();
}
