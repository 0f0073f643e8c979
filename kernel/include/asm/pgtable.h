// Page tables: a directory of 1024 slots, each pointing at a table of 1024 entries.
//
// The TLB handlers read them directly, so a slot is never null: an empty one points at
// `invalid_pte_table`. They change only in process context.
#pragma once

#include <asm/page.h>
#include <kavro/lib/flags.h>

// The TLB sees the bits from `global` upwards. The kernel's own bits below lead and those two follow:
// `valid` needs `readable` and `accessed`, `dirty` needs `writable` and `modified`.
enum class pte_bit : u32 {
    present = 0x1,
    readable = 0x2,
    writable = 0x4,
    accessed = 0x8,
    modified = 0x10,
    global = 0x40,
    valid = 0x80,
    dirty = 0x100,
    uncached = 0x400, // two values of the field
    cached = 0x600,
    cache_mode = 0xe00,
};
FLAG_ENUM(pte_bit);

using page_protection = flags<pte_bit>;

inline constexpr page_protection protection_none = pte_bit::present | pte_bit::cached;
inline constexpr page_protection protection_read = protection_none | pte_bit::readable;
inline constexpr page_protection protection_shared = protection_read | pte_bit::writable;
inline constexpr page_protection protection_written = protection_shared | pte_bit::modified | pte_bit::dirty;
inline constexpr page_protection protection_kernel = protection_written | pte_bit::accessed | pte_bit::valid;

constexpr page_protection without_caching(page_protection protection)
{
    return protection.without(pte_bit::cache_mode) | pte_bit::uncached;
}

// One entry: empty, a present page, or else a swap entry. A value: the `as_` methods give changed copies.
struct pte {
    // Frame numbers lie two bits higher than in an address, because this TLB counts in kilobytes.
    static constexpr unsigned frame_shift = PAGE_SHIFT + 2;
    static constexpr unsigned entry_lo_shift = 6; // drops the bits that the TLB does not see

    u32 raw;

    static constexpr pte of_frame(u32 frame, page_protection protection)
    {
        return {frame << frame_shift | protection.raw()};
    }

    constexpr u32 frame() const { return raw >> frame_shift; }
    constexpr page_protection bits() const { return page_protection::from_raw(offset_in_page(raw)); }
    constexpr bool operator==(const pte&) const = default;

    constexpr bool empty() const { return raw == 0; }
    constexpr bool present() const { return bits().has(pte_bit::present); }
    constexpr bool readable() const { return bits().has(pte_bit::readable); }
    constexpr bool writable() const { return bits().has(pte_bit::writable); }
    constexpr bool accessed() const { return bits().has(pte_bit::accessed); }
    constexpr bool modified() const { return bits().has(pte_bit::modified); }
    constexpr bool valid() const { return bits().has(pte_bit::valid); }

    constexpr pte with(page_protection more) const { return {raw | more.raw()}; }
    constexpr pte without(page_protection unwanted) const { return {raw & ~unwanted.raw()}; }

    constexpr pte as_write_protected() const { return without(pte_bit::writable | pte_bit::dirty); }
    constexpr pte as_clean() const { return without(pte_bit::modified | pte_bit::dirty); }
    constexpr pte as_old() const { return without(pte_bit::accessed | pte_bit::valid); }
    constexpr pte as_writable() const { return with(pte_bit::writable).with_if(modified(), pte_bit::dirty); }
    constexpr pte as_modified() const { return with(pte_bit::modified).with_if(writable(), pte_bit::dirty); }
    constexpr pte as_accessed() const { return with(pte_bit::accessed).with_if(readable(), pte_bit::valid); }

    // Keeps the frame, its history and its cache mode. The next access sets the TLB's bits again.
    constexpr pte with_protection(page_protection wanted) const
    {
        page_protection kept = bits() & (pte_bit::accessed | pte_bit::modified | pte_bit::cache_mode);
        return of_frame(frame(), kept | wanted.without(pte_bit::cache_mode));
    }

private:
    constexpr pte with_if(bool condition, pte_bit bit) const { return condition ? with(bit) : *this; }
};

inline constexpr size_t entries_per_table = 1024;
inline constexpr unsigned page_dir_shift = 22;
inline constexpr size_t page_table_span = 1u << page_dir_shift; // the addresses under one slot
inline constexpr size_t user_dir_slots = user_space_end >> page_dir_shift;

extern "C" pte invalid_pte_table[entries_per_table];

struct page_dir_slot {
    pte* table;

    bool empty() const { return table == invalid_pte_table; }
    void clear() { table = invalid_pte_table; }

    // Neither empty nor a table in RAM.
    bool bad() const;

    pte* entry(uintptr_t address) const { return table + (address >> PAGE_SHIFT) % entries_per_table; }
};

struct page_directory {
    page_dir_slot slots[entries_per_table];

    page_dir_slot& slot(uintptr_t address) { return slots[address >> page_dir_shift]; }
};

extern page_directory kernel_page_dir;

// That of the address space now running.
extern "C" page_directory* current_page_dir;

// Empties half a directory's worth of slots.
void init_user_page_dir(page_dir_slot* slots);

// The entry for the address, after giving the slot a table if it has none. Null without memory or for a
// bad slot. May sleep.
pte* pte_alloc(page_dir_slot& slot, uintptr_t address);
pte* pte_alloc_kernel(page_dir_slot& slot, uintptr_t address);

// An empty user half and the kernel's other half; null without memory. May sleep.
page_directory* alloc_page_dir();

// Both go to the page-table cache, so the user half, or the table, must be empty again. A directory takes
// the kernel's half afresh on its way there.
void free_page_dir(page_directory* directory);
void free_page_table(pte* table);

// Gives a new slot of the kernel's half to every directory that waits in the cache.
void set_slot_in_cached_dirs(uintptr_t address, page_dir_slot slot);

// Gives the directory the kernel's half as it is now. A new slot reaches only the directories of the tasks
// on the task list, the running one and those in the cache; one that was out of sight meanwhile, as a
// child's while its creation sleeps, takes the slots here before it is used.
void take_kernel_slots(page_directory& directory);

struct pgtable_cache_limits {
    int low;
    int high;
};

extern pgtable_cache_limits pgtable_cache_marks;
extern int pgtable_cache_count;

// When the cache holds more than `high` pages, frees it down to `low`. Returns the pages freed.
int trim_pgtable_cache(int low, int high);

// What a damaged slot is given, so that accesses through it end in one harmless page.
pte scratch_page_entry();
pte* scratch_page_table();
void report_bad_pmd(page_dir_slot& slot);
void report_bad_kernel_pmd(page_dir_slot& slot);
