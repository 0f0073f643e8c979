// With every free page taken, allocations fail and say so: no page table is made up, no area half
// built; and once the pages are given back, everything merges as it was. A task that waits for a
// buffer while the pages are gone waits on when it is killed, and reads once they are back.
//
// The driver sleeps while the memory is gone only to let the waiting task run.
#include <asm/pgtable.h>
#include <asm/thread_state.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/task.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/memory/vmalloc.h>
#include <kavro/memory/zone.h>
#include <kavro/vfs/buffer.h>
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

taken_page* take_every_page()
{
    irq_guard guard;
    taken_page* taken = nullptr;
    while (void* memory = get_free_pages(MEM_ATOMIC, 0))
        taken = new (memory) taken_page{taken};
    return taken;
}

void give_back(taken_page* taken)
{
    while (taken) {
        taken_page* next = taken->next;
        free_pages(taken, 0);
        taken = next;
    }
}

// A block of a size that the cache has no free buffer of, on a device that no driver serves: the read
// must grow the cache first, and never gets to the device.
constexpr dev_t unserved_device = make_dev(60, 0);
constexpr u32 wanted_block = 7;
constexpr size_t wanted_size = 2048;

struct buffer_reader {
    volatile bool go = false;
    volatile bool done = false;
    volatile bool got_buffer = false;
};

int read_one_buffer(void* argument)
{
    auto& reader = *static_cast<buffer_reader*>(argument);
    while (!reader.go)
        sleep_ticks(1);
    reader.got_buffer = bread(unserved_device, wanted_block, wanted_size) != nullptr;
    reader.done = true;
    return 0;
}

// The reader finds no page for the buffer and waits for one. SIGKILL does not end the wait, since the
// callers would take a missing buffer for a failed read of their volume: the reader gets its buffer once
// the pages are back.
void a_killed_task_waits_for_its_buffer()
{
    static buffer_reader reader;
    pid_t pid = kernel_thread(read_one_buffer, &reader, 0);
    CHECK_GT(pid, 0);
    taken_page* taken = take_every_page();
    reader.go = true;
    sleep_ticks(10);
    CHECK(!reader.done);
    if (task* waiting = task_by_pid(pid))
        CHECK_EQ(send_sig(SIGKILL, *waiting, true), 0);
    sleep_ticks(10);
    CHECK(!reader.done);
    CHECK(!get_hash_table(unserved_device, wanted_block, wanted_size));
    give_back(taken);
    for (int tick = 0; tick < 50 && !reader.done; tick++)
        sleep_ticks(1);
    CHECK(reader.done);
    // The device has no driver, so the read itself fails; but the block was given its buffer.
    CHECK(!reader.got_buffer);
    CHECK(get_hash_table(unserved_device, wanted_block, wanted_size));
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
    a_killed_task_waits_for_its_buffer();
    checks_done();
}
INITCALL(run_exhaustion_checks);

} // namespace
