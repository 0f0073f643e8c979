// With every free page taken, allocations fail and say so: no page table is made up, no area half
// built; and once the pages are given back, everything merges as it was.
//
// The driver does not sleep while the memory is gone, so no other task runs short meanwhile.
#include <asm/pgtable.h>
#include <kavro/core/initcall.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/memory/vmalloc.h>
#include <kavro/memory/zone.h>
#include <support/check.h>

namespace {

struct taken_page {
    taken_page* next;
};

u32 free_in_zones()
{
    u32 total = 0;
    for (const zone& each : contig_page_data.zones)
        total += each.free_pages;
    return total;
}

u32 blocks_of_order(unsigned order)
{
    u32 total = 0;
    for (const zone& each : contig_page_data.zones)
        total += each.free_area[order].free_list.count();
    return total;
}

void run_exhaustion_checks()
{
    trim_pgtable_cache(0, 0);
    u32 before = free_in_zones();
    u32 largest_before = blocks_of_order(order_count - 1);
    size_t areas_before = 0;
    for ([[maybe_unused]] kernel_vm_area& area : vmlist)
        areas_before++;

    taken_page* taken = nullptr;
    u32 count = 0;
    {
        irq_guard guard; // nothing else allocates while the pages are gone
        while (void* memory = get_free_pages(MEM_ATOMIC, 0)) {
            taken = new (memory) taken_page{taken};
            count++;
        }
        CHECK_EQ(count, before);
        CHECK_EQ(free_in_zones(), 0u);

        // No table for the slot: it stays empty, and nothing is mapped in its place.
        page_dir_slot slot;
        slot.clear();
        CHECK(pte_alloc(slot, 0x10000000) == nullptr);
        CHECK(slot.empty());
        CHECK(pte_alloc_kernel(slot, 0x10000000) == nullptr);
        CHECK(slot.empty());
        CHECK_EQ(pgtable_cache_count, 0);

        CHECK(kmalloc(64 * KB, MEM_ATOMIC) == nullptr);
        CHECK(get_free_pages(MEM_ATOMIC, 3) == nullptr);
    }
    CHECK(vmalloc(4 * PAGE_SIZE) == nullptr);
    size_t areas_after = 0;
    for ([[maybe_unused]] kernel_vm_area& area : vmlist)
        areas_after++;
    CHECK_EQ(areas_after, areas_before);

    while (taken) {
        taken_page* next = taken->next;
        free_pages(taken, 0);
        taken = next;
    }
    CHECK_EQ(free_in_zones(), before);
    CHECK_EQ(blocks_of_order(order_count - 1), largest_before);
    checks_done();
}
INITCALL(run_exhaustion_checks);

} // namespace
