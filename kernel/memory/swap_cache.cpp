// The swap cache.

#include "swap_cache.h"

#include "swap_area.h"

#include <kavro/core/log.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/memory/page_cache.h>

namespace {

// Files pages under their raw swap entry in swapper_space and ties each page's stay there to one
// use of its slot. read_swap_cache holds the slot, looks the entry up twice and adds a new page
// only when both lookups fail. remove_from_swap_cache goes the other way and gives that use back
// once the page is out of the mapping.
constinit page_mapping swapper_space;

struct {
    u32 added;
    u32 deleted;
    u32 lookups;
    u32 found;
} statistics;

} // namespace

void add_to_swap_cache(page& page, swap_entry entry)
{
    statistics.added++;
    bug_on(set_page_flags(page, page_flag::swap_cache) || page.mapping);
    add_to_page_cache(page, swapper_space, entry.raw);
}

ref<page> lookup_swap_cache(swap_entry entry)
{
    statistics.lookups++;
    ref<page> found = __find_get_page(swapper_space, entry.raw);
    if (!found)
        return nullptr;
    if (!found->in_swap_cache()) {
        printk(KERN_ERR "VM: Found a non-swapper swap page!\n");
        return nullptr;
    }
    statistics.found++;
    return found;
}

ref<page> read_swap_cache(swap_entry entry, swap_wait wait)
{
    // This use keeps the slot from being freed and handed out again while alloc_page sleeps. Each
    // later return without a new page drops it; a new page inherits it, hence the dismiss.
    if (!swap_dup(entry))
        return nullptr;
    scope_exit drop_hold([&] { swap_free(entry); });
    if (ref<page> found = lookup_swap_cache(entry))
        return found;

    ref<page> fresh = alloc_page(MEM_USER);
    if (ref<page> found = lookup_swap_cache(entry)) // the allocation may have slept
        return found;
    if (!fresh)
        return nullptr;
    drop_hold.dismiss();
    add_to_swap_cache(*fresh, entry);
    rw_swap_page(io_command::read, *fresh, wait);
    return fresh;
}

void swap_in_cluster(swap_entry entry)
{
    u32 first;
    u32 held = hold_swap_cluster(entry, first);
    for (u32 slot = first; slot < first + held; slot++) {
        swap_entry neighbour = swap_entry::of(entry.area(), slot);
        // A cached neighbour is skipped without a lookup, which could wait for its I/O. The hold
        // is dropped either way, as a page that was read in has its own use.
        if (nr_async_pages < swap_cluster && !find_page_in_hash(swapper_space, neighbour.raw))
            read_swap_cache(neighbour, swap_wait::no).reset();
        swap_free(neighbour);
    }
}

void remove_from_swap_cache(page& locked)
{
    statistics.deleted++;
    bug_on(locked.mapping != &swapper_space || !clear_page_flags(locked, page_flag::swap_cache));
    remove_inode_page(locked);
    // Comes last, because a freed slot may be handed out again and its entry must not find the old
    // page. The entry is read from the index, which remove_inode_page must leave alone.
    swap_free(entry_of(locked));
}

void delete_from_swap_cache_locked(page& locked)
{
    if (page_discard_buffers(locked, 0))
        lru_remove_page(locked);
    remove_from_swap_cache(locked);
    put_page(locked);
}

void delete_from_swap_cache(page& page)
{
    page_guard lock(page);
    if (page.in_swap_cache())
        delete_from_swap_cache_locked(page);
}

bool has_single_user(const page& cached)
{
    // The cache counts once on the page and once on the slot, and the buffers of past I/O on the page.
    int own_references = cached.buffers ? 3 : 2;
    // Without buffers, a page count of 2 and one use of the slot give 2 + 1 - 2 = 1, just the
    // caller. A page table that still names the slot makes it 2, so the page is shared.
    return !cached.reserved() && cached.count + swap_count(cached) - own_references <= 1;
}

bool try_leave_swap_cache(page& page)
{
    if (!page.in_swap_cache() || !page_try_lock(page))
        return false;
    page_guard lock(page, page_guard::adopt());
    if (!has_single_user(page))
        return false;
    delete_from_swap_cache_locked(page);
    return true;
}

bool is_only_copy(const page& cached)
{
    return cached.flags.has_all(page_flag::error | page_flag::uptodate) && swap_count(cached) > 1;
}

void free_page_and_swap_cache(page& page)
{
    try_leave_swap_cache(page);
    if (page.flags.has(page_flag::swap_remembered))
        clear_page_flags(page, page_flag::swap_remembered);
    put_page(page);
}

void show_swap_cache_stats()
{
    printk("Swap cache: add %d, delete %d, find %d/%d\n", statistics.added, statistics.deleted,
           statistics.found, statistics.lookups);
}
