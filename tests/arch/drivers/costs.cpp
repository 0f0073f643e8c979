// Marks out the hot paths whose instructions the board counts: an aligned 4 KB copy, the same through
// the fault-tolerant copy, the checksum of 4 KB, and TLB refills on fresh virtual pages. Interrupts are
// off within each span, so nothing else is counted. The machine powers off at the end.
#include <asm/checksum.h>
#include <asm/machine.h>
#include <asm/tlb.h>
#include <asm/uaccess.h>
#include <kavro/core/initcall.h>
#include <kavro/lib/string.h>
#include <kavro/memory/vmalloc.h>

extern "C" {
[[gnu::noinline]] void cost_mark_begin()
{
    asm volatile("" ::: "memory");
}

[[gnu::noinline]] void cost_mark_end()
{
    asm volatile("" ::: "memory");
}
}

namespace {

alignas(PAGE_SIZE) u8 from[PAGE_SIZE];
alignas(PAGE_SIZE) u8 to[PAGE_SIZE];
volatile u32 sink;

// Called through these, so that the compiler neither inlines nor drops them.
void* (*volatile copy_routine)(void*, const void*, size_t) = memcpy;
size_t (*volatile user_copy_routine)(void*, const void*, size_t) = __copy_user;
u32 (*volatile checksum_routine)(const void*, size_t, u32) = csum_partial;

void measure_costs()
{
    for (size_t i = 0; i < PAGE_SIZE; i++)
        from[i] = static_cast<u8>(i * 13);
    {
        irq_guard guard;
        cost_mark_begin();
        cost_mark_end();
    }
    {
        irq_guard guard;
        cost_mark_begin();
        copy_routine(to, from, PAGE_SIZE);
        cost_mark_end();
    }
    {
        irq_guard guard;
        cost_mark_begin();
        user_copy_routine(to, from, PAGE_SIZE);
        cost_mark_end();
    }
    {
        irq_guard guard;
        cost_mark_begin();
        sink = checksum_routine(from, PAGE_SIZE, 0);
        cost_mark_end();
    }

    constexpr size_t touched = 16;
    auto* area = static_cast<volatile u32*>(vmalloc(touched * PAGE_SIZE));
    if (area) {
        tlb_flush_all();
        for (size_t page = 0; page < touched; page += 2)
            sink = area[page * PAGE_SIZE / sizeof(u32)];
    }
    machine_power_off();
}
INITCALL(measure_costs);

} // namespace
