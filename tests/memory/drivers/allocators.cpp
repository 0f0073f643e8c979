// The allocators against shadow models: seeded runs of allocations and frees on the boot-time allocator
// (on a pool of its own), the page allocator, a slab cache, kmalloc and the kernel virtual areas. Nothing
// may overlap or be misaligned, what is written stays, and everything merges back.
//
// The driver does not sleep while it runs, so no other task allocates between its looks at the zones.
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <kavro/core/initcall.h>
#include <kavro/lib/string.h>
#include <kavro/memory/bootmem.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/memory/vmalloc.h>
#include <kavro/memory/zone.h>
#include <support/check.h>
#include <support/seeded.h>

namespace {

using random_source = seeded::xorshift;

struct free_counts {
    u32 pages;
    u32 blocks[zone_count][order_count];
};

free_counts count_free()
{
    free_counts counts = {};
    for (unsigned z = 0; z < zone_count; z++) {
        zone& each = contig_page_data.zones[z];
        counts.pages += each.free_pages;
        for (unsigned order = 0; order < order_count; order++)
            counts.blocks[z][order] = each.free_area[order].free_list.count();
    }
    return counts;
}

bool same_counts(const free_counts& a, const free_counts& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

bool overlaps(uintptr_t a, size_t a_size, uintptr_t b, size_t b_size)
{
    return a < b + b_size && b < a + a_size;
}

// A byte that says which allocation owns each word of a region; 0 for none.
u8 stamp_of(size_t index)
{
    return static_cast<u8>(index * 37 + 1) | 1;
}

struct live_block {
    uintptr_t address = 0;
    size_t size = 0;
};

constexpr size_t max_live = 64;
live_block live[max_live];

// Boot-time allocations on a pool of 32 pages that the page allocator gave: aligned, inside the free
// ranges, cleared, and never on one another.
void boot_pool_allocations(random_source& random)
{
    constexpr unsigned pool_order = 5;
    constexpr u32 pool_pages = 1 << pool_order;
    char* block = static_cast<char*>(get_free_pages(MEM_KERNEL, pool_order));
    CHECK(block != nullptr);
    u32 first_frame = virt_to_phys(block) >> PAGE_SHIFT;
    memset(block, 0xee, pool_pages * PAGE_SIZE);

    static bootmem_data pool;
    size_t bitmap_bytes = bootmem_init_core(pool, first_frame, first_frame, first_frame + pool_pages);
    CHECK_EQ(bitmap_bytes, 4u);
    // The bitmap's page and page 9 stay taken.
    uintptr_t start = first_frame * PAGE_SIZE;
    bootmem_free_core(pool, start + PAGE_SIZE, 8 * PAGE_SIZE);
    bootmem_free_core(pool, start + 10 * PAGE_SIZE, (pool_pages - 10) * PAGE_SIZE);
    bootmem_reserve_core(pool, start + 20 * PAGE_SIZE + 100, 10);

    // Which pages the model holds taken: the allocator cannot fail, so the driver asks only for what fits.
    bool taken[pool_pages] = {};
    taken[0] = taken[9] = taken[20] = true;
    auto fits = [&](size_t pages) {
        for (u32 first = 0, run = 0; first < pool_pages; first++) {
            run = taken[first] ? 0 : run + 1;
            if (run >= pages)
                return true;
        }
        return false;
    };

    size_t count = 0;
    int wrong = 0;
    while (count < max_live) {
        size_t size = 1 + random.below(random.below(4) == 0 ? 2 * PAGE_SIZE : 600);
        if (!fits(divide_round_up(size, PAGE_SIZE) + 1))
            break;
        size_t alignment = 4u << random.below(11);
        uintptr_t goal = start + random.below(pool_pages) * PAGE_SIZE;
        auto* memory = static_cast<char*>(bootmem_alloc_core(pool, size, alignment, goal));
        uintptr_t at = virt_to_phys(memory);
        wrong += at % min<size_t>(alignment, PAGE_SIZE) != 0 && alignment <= PAGE_SIZE;
        wrong += alignment > PAGE_SIZE && (at - start) % alignment != 0;
        wrong += at < start + PAGE_SIZE || at + size > start + pool_pages * PAGE_SIZE;
        wrong += overlaps(at, size, start + 9 * PAGE_SIZE, PAGE_SIZE);
        wrong += overlaps(at, size, start + 20 * PAGE_SIZE, PAGE_SIZE);
        for (size_t i = 0; i < size; i++)
            wrong += memory[i] != 0;
        for (size_t i = 0; i < count; i++)
            wrong += overlaps(at, size, live[i].address, live[i].size);
        memset(memory, stamp_of(count), size);
        live[count++] = {at, size};
        for (uintptr_t page = page_start(at); page < at + size; page += PAGE_SIZE)
            taken[(page - start) / PAGE_SIZE] = true;
    }
    for (size_t i = 0; i < count; i++) {
        const char* memory = static_cast<const char*>(phys_to_virt(live[i].address));
        for (size_t j = 0; j < live[i].size; j++)
            wrong += static_cast<u8>(memory[j]) != stamp_of(i);
    }
    CHECK_GT(count, 10u);
    CHECK_EQ(wrong, 0);
    free_pages(block, pool_order);
}

// Blocks of every order up to 6: aligned to their size, apart from each other, and merged back when all
// are freed.
void page_allocations(random_source& random)
{
    free_counts before = count_free();
    struct held {
        char* memory;
        unsigned order;
    };
    static held blocks[max_live];
    int wrong = 0;
    for (int step = 0; step < 2000; step++) {
        held& slot = blocks[random.below(max_live)];
        if (slot.memory) {
            for (size_t i = 0; i < (PAGE_SIZE << slot.order); i += 512)
                wrong += slot.memory[i] != static_cast<char>(slot.order + 1);
            free_pages(slot.memory, slot.order);
            slot = {};
            continue;
        }
        unsigned order = random.below(7);
        slot = {static_cast<char*>(get_free_pages(MEM_KERNEL, order)), order};
        if (!slot.memory)
            continue;
        uintptr_t at = virt_to_phys(slot.memory);
        wrong += at % (PAGE_SIZE << order) != 0;
        for (const held& other : blocks) {
            if (&other != &slot && other.memory)
                wrong += overlaps(address_of(slot.memory), PAGE_SIZE << order, address_of(other.memory),
                                  PAGE_SIZE << other.order);
        }
        for (size_t i = 0; i < (PAGE_SIZE << order); i += 512)
            slot.memory[i] = static_cast<char>(order + 1);
    }
    for (held& slot : blocks) {
        if (slot.memory)
            free_pages(slot.memory, slot.order);
    }
    CHECK_EQ(wrong, 0);
    CHECK(same_counts(before, count_free()));
}

int constructed;

void construct_object(void* object, kmem_cache&, flags<ctor_flag>)
{
    constructed++;
    memset(object, 0x5a, 8);
}

// Objects of one cache: apart, aligned, constructed once per slab slot, and all gone once it is destroyed.
void slab_objects(random_source& random, size_t size, cache_flags options)
{
    free_counts before = count_free();
    kmem_cache* cache = kmem_cache_create("checked", size, 0, options, construct_object);
    CHECK(cache != nullptr);
    static char* objects[max_live];
    for (char*& object : objects)
        object = nullptr;
    int wrong = 0;
    size_t alignment = options.has(CACHE_LINE_ALIGN) ? 16 : sizeof(u32);
    for (int step = 0; step < 1500; step++) {
        char*& slot = objects[random.below(max_live)];
        if (slot) {
            wrong += slot[size - 1] != static_cast<char>(size);
            memset(slot, 0x5a, 8);
            kmem_cache_free(cache, slot);
            slot = nullptr;
            continue;
        }
        slot = static_cast<char*>(kmem_cache_alloc(cache, MEM_KERNEL));
        if (!slot)
            continue;
        wrong += address_of(slot) % alignment != 0;
        for (size_t i = 0; i < 8; i++)
            wrong += slot[i] != 0x5a;
        for (char* other : objects) {
            if (other && other != slot)
                wrong += overlaps(address_of(slot), size, address_of(other), size);
        }
        slot[size - 1] = static_cast<char>(size);
    }
    for (char* object : objects) {
        if (object) {
            memset(object, 0x5a, 8);
            kmem_cache_free(cache, object);
        }
    }
    CHECK_EQ(wrong, 0);
    CHECK_GT(constructed, 0);
    CHECK(!kmem_cache_shrink(cache));
    CHECK_EQ(kmem_cache_destroy(cache), 0);
    CHECK(same_counts(before, count_free()));
}

void general_allocations(random_source& random)
{
    for (live_block& slot : live)
        slot = {};
    int wrong = 0;
    for (int step = 0; step < 1500; step++) {
        live_block& slot = live[random.below(max_live)];
        if (slot.address) {
            wrong += *reinterpret_cast<u8*>(slot.address + slot.size - 1) != stamp_of(slot.size);
            kfree(reinterpret_cast<void*>(slot.address));
            slot = {};
            continue;
        }
        size_t size = 1 + random.below(random.below(8) == 0 ? kmalloc_max_size : 300);
        void* memory = kmalloc(size, MEM_KERNEL);
        if (!memory)
            continue;
        slot = {address_of(memory), size};
        wrong += slot.address % sizeof(u32) != 0;
        for (const live_block& other : live) {
            if (&other != &slot && other.address)
                wrong += overlaps(slot.address, size, other.address, other.size);
        }
        *reinterpret_cast<u8*>(slot.address + size - 1) = stamp_of(size);
    }
    for (live_block& slot : live) {
        kfree(reinterpret_cast<void*>(slot.address));
        slot = {};
    }
    CHECK_EQ(wrong, 0);
    CHECK(kmalloc(kmalloc_max_size + 1, MEM_KERNEL) == nullptr);

    // An uncached object is reached through the uncached segment and seen through the cached one.
    auto* uncached = static_cast<volatile u32*>(kmalloc(64, MEM_KERNEL | MEM_UNCACHED));
    CHECK(uncached != nullptr);
    CHECK_GE(address_of(const_cast<u32*>(uncached)), uncached_segment);
    CHECK_LT(address_of(const_cast<u32*>(uncached)), vmalloc_start);
    uncached[0] = 0x1234abcd;
    kfree(const_cast<u32*>(uncached));
}

// Areas lie in their range, page-aligned, with a guard page between neighbours, and all go back.
void virtual_areas(random_source& random)
{
    free_counts before = count_free();
    size_t areas_before = 0;
    for ([[maybe_unused]] kernel_vm_area& area : vmlist)
        areas_before++;
    int wrong = 0;
    for (int step = 0; step < 300; step++) {
        live_block& slot = live[random.below(16)];
        if (slot.address) {
            for (size_t at = 0; at < slot.size; at += PAGE_SIZE)
                wrong += *reinterpret_cast<u32*>(slot.address + at) != slot.address + at;
            vfree(reinterpret_cast<void*>(slot.address));
            slot = {};
            continue;
        }
        size_t size = 1 + random.below(16 * PAGE_SIZE);
        void* memory = vmalloc(size);
        if (!memory)
            continue;
        slot = {address_of(memory), page_round_up(size)};
        wrong += slot.address < vmalloc_start || slot.address + slot.size > vmalloc_end;
        wrong += offset_in_page(slot.address) != 0;
        for (const live_block& other : live) {
            if (&other != &slot && other.address)
                wrong += overlaps(slot.address, slot.size + PAGE_SIZE, other.address, other.size + PAGE_SIZE);
        }
        for (size_t at = 0; at < slot.size; at += PAGE_SIZE)
            *reinterpret_cast<u32*>(slot.address + at) = slot.address + at;
    }
    for (live_block& slot : live) {
        vfree(reinterpret_cast<void*>(slot.address));
        slot = {};
    }
    CHECK_EQ(wrong, 0);
    size_t areas_after = 0;
    for ([[maybe_unused]] kernel_vm_area& area : vmlist)
        areas_after++;
    CHECK_EQ(areas_after, areas_before);
    CHECK(vmalloc(0) == nullptr);

    // The pages come back; the page tables made for the areas stay, as kernel tables do.
    free_counts after = count_free();
    CHECK_LE(after.pages, before.pages);
    CHECK_GE(after.pages + 8, before.pages);
}

// A page table made for a new area at once reaches every directory, the cached ones too.
void new_tables_reach_every_directory()
{
    page_directory* waiting = alloc_page_dir();
    CHECK(waiting != nullptr);
    free_page_dir(waiting);
    // Addresses without pages, so that the next area lies where no table exists yet.
    kernel_vm_area* filler = get_vm_area(6 * MB, {});
    void* far = vmalloc(PAGE_SIZE);
    CHECK(filler != nullptr);
    CHECK(far != nullptr);
    uintptr_t at = address_of(far);
    CHECK(kernel_page_dir.slot(at).table != nullptr);
    CHECK_EQ(waiting->slot(at).table, kernel_page_dir.slot(at).table);
    CHECK_EQ(current_page_dir->slot(at).table, kernel_page_dir.slot(at).table);
    page_directory* fresh = alloc_page_dir();
    CHECK_EQ(fresh, waiting);
    CHECK_EQ(fresh->slot(at).table, kernel_page_dir.slot(at).table);
    free_page_dir(fresh);
    vfree(far);
    vmlist.remove(*filler);
    kfree(filler);
}

// Reading areas stops at the first byte that cannot be stored, and tells how many were.
void reading_areas_stops_at_a_fault()
{
    char* area = static_cast<char*>(vmalloc(2 * PAGE_SIZE));
    char* target = static_cast<char*>(vmalloc(PAGE_SIZE));
    CHECK(area != nullptr && target != nullptr);
    for (size_t i = 0; i < 2 * PAGE_SIZE; i++)
        area[i] = static_cast<char>(i * 7);
    int wrong = 0;
    for (size_t room = 0; room < 12; room++) {
        char* to = target + PAGE_SIZE - room;
        long read = vmalloc_read(as_user_ptr(to), address_of(area) + 100, 20);
        wrong += read != (room == 0 ? -EFAULT : static_cast<long>(room));
        for (size_t i = 0; i < room; i++)
            wrong += to[i] != area[100 + i];
    }
    CHECK_EQ(wrong, 0);
    CHECK_EQ(vmalloc_read(as_user_ptr(target), address_of(area) + 10, 30), 30);
    vfree(target);
    vfree(area);
}

// The zones' watermarks and the zone lists, as the memory size makes them.
void zones_and_watermarks()
{
    u32 total = num_physpages;
    u32 sizes[zone_count] = {min<u32>(total, 4096), total > 4096 ? total - 4096 : 0, 0};
    for (unsigned z = 0; z < zone_count; z++) {
        const zone& each = contig_page_data.zones[z];
        CHECK_EQ(each.size, sizes[z]);
        if (sizes[z] == 0)
            continue;
        u32 unit = clamp<u32>(sizes[z] / 128, 10, 255);
        CHECK_EQ(each.pages_min, unit);
        CHECK_EQ(each.pages_low, 2 * unit);
        CHECK_EQ(each.pages_high, 3 * unit);
    }
    u32 unit = clamp<u32>(total >> 7, 10, 256);
    CHECK_EQ(freepages.min, unit);
    CHECK_EQ(freepages.low, 2 * unit);
    CHECK_EQ(freepages.high, 3 * unit);

    zone* dma = &contig_page_data.zones[zone_dma];
    zone* normal = sizes[zone_normal] ? &contig_page_data.zones[zone_normal] : nullptr;
    const zonelist& plain = zonelists[to_underlying(mem_flag::wait)];
    const zonelist& for_dma = zonelists[to_underlying(mem_flag::dma)];
    CHECK(plain.zones[0] == (normal ? normal : dma));
    CHECK(plain.zones[1] == (normal ? dma : nullptr));
    CHECK(for_dma.zones[0] == dma);
    CHECK(for_dma.zones[1] == nullptr);
}

void run_allocator_checks()
{
    zones_and_watermarks();
    random_source random{0x6b8b4567};
    boot_pool_allocations(random);
    page_allocations(random);
    slab_objects(random, 24, {});
    slab_objects(random, 200, CACHE_LINE_ALIGN);
    slab_objects(random, 1500, {});
    slab_objects(random, 5000, CACHE_LINE_ALIGN);
    general_allocations(random);
    virtual_areas(random);
    new_tables_reach_every_directory();
    reading_areas_stops_at_a_fault();
    checks_done();
}
INITCALL(run_allocator_checks);

} // namespace
