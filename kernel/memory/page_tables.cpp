// Ranges of user page tables: copying them for fork, emptying them, and filling them for devices.

#include "page_tables.h"

#include <asm/cache.h>
#include <asm/tlb.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/memory/page_cache.h>
#include <kavro/memory/swap.h>
#include <kavro/vfs/inode.h>

namespace {

// Gives the child's entry, and takes a private page's write permission from the parent's.
pte share_entry(pte& parent, area_flags kind)
{
    if (!parent.present()) {
        swap_dup(swap_entry::in(parent));
        return parent;
    }
    page* mapped = counted_page_of(parent);
    if (!mapped)
        return parent;

    get_page(*mapped);
    if (kind.has(area_flag::shared))
        return parent.as_clean().as_old();
    parent = parent.as_write_protected();
    return parent.as_old();
}

// Sets every entry of a range of the current address space to `make(address)`.
template <typename EntryMaker>
int fill_range(uintptr_t start, size_t size, EntryMaker make)
{
    bug_on(size == 0);
    mm_struct& mm = *current->mm;
    uintptr_t end = start + size;
    _flush_cache_range(mm, start, end);
    scope_exit flush([&] { tlb_flush_range(mm, start, end); });
    for (uintptr_t address = start; address < end; address += PAGE_SIZE) {
        pte* entry = pte_alloc(mm.pgd->slot(address), address);
        if (!entry)
            return -ENOMEM;
        if (pte old = exchange(*entry, make(address)); !old.empty()) {
            printk("forget_pte: old mapping existed!\n");
            release_entry(mm, old);
        }
    }
    return 0;
}

void unmap_beyond(page_mapping& mapping, u64 first_index)
{
    for (vm_area_struct& area : mapping.areas) {
        u64 kept_pages = first_index > area.file_pgoff ? first_index - area.file_pgoff : 0;
        if (kept_pages < area.page_count())
            unmap_page_range(*area.owner, area.start + kept_pages * PAGE_SIZE, area.end);
    }
}

} // namespace

void discard_bad_slot(page_dir_slot& slot, walker who)
{
    printk("%s:%d: bad pmd %016lx.\n", who.source, who.line, address_of(slot.table));
    slot.clear();
}

void release_entry(mm_struct& mm, pte old)
{
    if (!old.present()) {
        swap_free(swap_entry::in(old));
    } else if (page* mapped = counted_page_of(old)) {
        lose_resident_page(mm);
        free_page_and_swap_cache(*mapped);
    }
}

int copy_area_page_tables(mm_struct& child, mm_struct& parent, const vm_area_struct& area)
{
    return walk_tables(*parent.pgd, area.start, area.end, "memory",
                       [&](span<pte> entries, uintptr_t address) {
                           pte* copy = pte_alloc(child.pgd->slot(address), address);
                           if (!copy)
                               return -ENOMEM;
                           for (pte& entry : entries)
                               *copy++ = entry.empty() ? entry : share_entry(entry, area.flags);
                           return 0;
                       });
}

void release_page_range(mm_struct& mm, uintptr_t address, size_t size)
{
    bug_on(size == 0);
    walk_entries(*mm.pgd, address, address + size, "memory",
                 [&](pte& entry, uintptr_t) { release_entry(mm, exchange(entry, {})); });
}

void unmap_page_range(mm_struct& mm, uintptr_t start, uintptr_t end)
{
    _flush_cache_range(mm, start, end);
    release_page_range(mm, start, end - start);
    tlb_flush_range(mm, start, end);
}

void release_page_tables(mm_struct& mm, size_t first_slot, size_t count)
{
    for (page_dir_slot& slot : span(mm.pgd->slots + first_slot, count)) {
        if (has_table(slot, "memory")) [[unlikely]]
            free_page_table(exchange(slot.table, invalid_pte_table));
    }
    check_pgtable_cache();
}

void check_pgtable_cache()
{
    trim_pgtable_cache(pgtable_cache_marks.low, pgtable_cache_marks.high);
}

int map_zero_pages(uintptr_t address, size_t size, page_protection protection)
{
    return fill_range(address, size, [&](uintptr_t at) {
        return entry_for(zero_page_for(at), protection).as_write_protected();
    });
}

int remap_page_range(uintptr_t address, uintptr_t physical, size_t size, page_protection protection)
{
    return fill_range(address, size, [&](uintptr_t at) {
        u32 frame = (physical + (at - address)) >> PAGE_SHIFT;
        return counted_page_of_frame(frame) ? pte{} : pte::of_frame(frame, protection);
    });
}

page* user_page_of(uintptr_t address)
{
    pte entry = entry_at(*current->mm, address);
    return entry.present() ? page_of_frame(entry.frame()) : nullptr;
}

void vmtruncate(inode& node, loff_t size)
{
    if (size <= exchange(node.i_size, size)) {
        // The mappings go last: dropping the pages sleeps, and a fault under way may map one meanwhile.
        truncate_inode_pages(*node.i_mapping, size);
        unmap_beyond(*node.i_mapping, (size + (PAGE_SIZE - 1)) >> PAGE_SHIFT);
    }
    if (node.i_op->truncate)
        node.i_op->truncate(node);
}
