// Keeping the TLB true to the page tables.
//
// An address space's context is an 8-bit identifier under the generation in which it was handed out. No
// identifier is given twice in a generation, and each generation begins with an empty TLB. So the quick
// way to flush a whole address space is to give it a new context.
#include "boot.h"
#include "cp0.h"
#include <asm/tlb.h>
#include <kavro/core/task.h>
#include <kavro/memory/mm.h>

namespace {

constexpr unsigned tlb_entries = 32;
constexpr u32 asid_bits = 0xff;
constexpr u32 first_generation = 0x100;
constexpr size_t pair_size = 2 * PAGE_SIZE;
constexpr size_t max_pairs_flushed_singly = 16;
constexpr u32 page_mask_4k = 0x1800;

// No lookup asks for an address of the unmapped segment.
constexpr u32 never_matches = cached_segment;

// Interrupts are off while it lives, and afterwards EntryHi holds the running identifier again.
class [[nodiscard]] tlb_access : irq_guard {
public:
    ~tlb_access() { cp0::entry_hi::write(asid); }

    const u32 asid = cp0::entry_hi::read() & asid_bits;
};

void write_indexed()
{
    asm volatile("nop; nop; tlbwi; nop; nop" ::: "memory");
}

void write_random()
{
    asm volatile("nop; nop; tlbwr; nop; nop" ::: "memory");
}

// Leaves the entry that it finds in Index.
bool probe(uintptr_t address, u32 asid)
{
    cp0::entry_hi::write(round_down(address, pair_size) | asid);
    asm volatile("nop; nop; tlbp; nop; nop" ::: "memory");
    return static_cast<s32>(cp0::index::read()) >= 0;
}

void load_nothing()
{
    cp0::entry_hi::write(never_matches);
    cp0::entry_lo0::write(0);
    cp0::entry_lo1::write(0);
}

void invalidate_pair(const mm_struct& mm, uintptr_t address)
{
    if (probe(address, mm.context & asid_bits)) {
        load_nothing();
        write_indexed();
    }
}

void renew_context(mm_struct& mm)
{
    if ((++asid_counter & asid_bits) == 0) {
        tlb_flush_all();
        if (asid_counter == 0)
            asid_counter = first_generation;
    }
    mm.context = asid_counter;
}

} // namespace

u32 asid_counter = first_generation;

void tlb_flush_all()
{
    tlb_access access;
    load_nothing();
    for (unsigned entry = cp0::wired::read(); entry < tlb_entries; entry++) {
        cp0::index::write(entry);
        write_indexed();
    }
}

// The running address space is loaded again even when it is another one: if a generation has just ended,
// it must not go on making entries under an identifier that will be handed out anew.
void tlb_flush_mm(mm_struct& mm)
{
    if (mm.context == 0)
        return;
    irq_guard guard;
    renew_context(mm);
    switch_address_space(*current->running_mm);
}

void tlb_flush_range(mm_struct& mm, uintptr_t start, uintptr_t end)
{
    if (mm.context == 0)
        return;
    if (end - start > max_pairs_flushed_singly * pair_size)
        return tlb_flush_mm(mm);
    tlb_access access;
    for (uintptr_t pair = round_down(start, pair_size); pair < end; pair += pair_size)
        invalidate_pair(mm, pair);
}

void tlb_flush_page(vm_area_struct& area, uintptr_t address)
{
    if (area.owner->context == 0)
        return;
    tlb_access access;
    invalidate_pair(*area.owner, address);
}

void tlb_update_entry(vm_area_struct& area, uintptr_t address, pte)
{
    if (area.owner != current->running_mm)
        return;
    tlb_access access;
    const pte* pair = area.owner->pgd->slot(address).entry(round_down(address, pair_size));
    bool loaded = probe(address, access.asid);
    cp0::entry_lo0::write(pair[0].raw >> pte::entry_lo_shift);
    cp0::entry_lo1::write(pair[1].raw >> pte::entry_lo_shift);
    loaded ? write_indexed() : write_random();
}

void tlb_add_wired_entry(u32 entry_lo0, u32 entry_lo1, u32 entry_hi, u32 page_mask)
{
    tlb_access access;
    u32 usual_mask = cp0::page_mask::read();
    u32 wired = cp0::wired::read();
    cp0::wired::write(wired + 1);
    cp0::index::write(wired);
    cp0::page_mask::write(page_mask);
    cp0::entry_hi::write(entry_hi);
    cp0::entry_lo0::write(entry_lo0);
    cp0::entry_lo1::write(entry_lo1);
    write_indexed();
    cp0::page_mask::write(usual_mask);
    tlb_flush_all();
}

void switch_address_space(mm_struct& next)
{
    irq_guard guard;
    if ((next.context ^ asid_counter) & ~asid_bits)
        renew_context(next);
    current_page_dir = next.pgd;
    cp0::entry_hi::write(next.context & asid_bits);
}

void activate_address_space(mm_struct& next)
{
    irq_guard guard;
    renew_context(next);
    switch_address_space(next);
}

BOOT_CODE void tlb_init()
{
    cp0::wired::write(0);
    cp0::page_mask::write(page_mask_4k);
    tlb_flush_all();
}
