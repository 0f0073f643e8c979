// The LRU lists of cached pages, and the scan that frees the oldest page that nobody needs.
//
// The scan never sleeps, so the pages that it has set aside are back before anybody misses them.

#include "reclaim.h"
#include "swap_cache.h"

#include <kavro/core/log.h>
#include <kavro/memory/page_cache.h>
#include <kavro/vfs/buffer.h>

int nr_lru_pages;

namespace {

// File pages are left alone while they are less than this share of memory.
constexpr u32 page_cache_min_percent = 2;

enum class verdict { freed, kept, stranger };

// The page is locked, and the scan holds a reference to it.
verdict try_to_evict(page& page, int priority)
{
    if (page.buffers) {
        if (!try_release_page_buffers(page))
            return verdict::kept;
        if (!page.mapping) {
            buffer_pages--;
            return verdict::freed;
        }
    }
    constexpr int cache_and_scan = 2;
    if (page.count != cache_and_scan || static_cast<u32>(nr_lru_pages) < freepages.min * priority)
        return verdict::kept;

    if (page.in_swap_cache()) {
        if (is_only_copy(page))
            return verdict::kept;
        remove_from_swap_cache(page);
    } else if (page.mapping) {
        if (page_cache_size * 100u < page_cache_min_percent * num_physpages)
            return verdict::kept;
        remove_inode_page(page);
    } else {
        printk(KERN_ERR "shrink_mmap: unknown LRU page!\n");
        return verdict::stranger;
    }
    put_page(page);
    return verdict::freed;
}

verdict examine(page& page, int priority)
{
    if ((!page.buffers && page.count > 1) || !page_try_lock(page))
        return verdict::kept;
    ref<struct page> held = share_ref(&page);
    page_guard lock(page, page_guard::adopt());
    return try_to_evict(page, priority);
}

} // namespace

void lru_add_page(page& page)
{
    page.zone->lru_list.push_front(page);
    nr_lru_pages++;
}

void lru_remove_page(page& page)
{
    page.lru_link.unlink();
    nr_lru_pages--;
}

bool shrink_mmap(int priority, zone& short_zone)
{
    lru_page_list& pages = short_zone.lru_list;
    lru_page_list kept;
    bool freed = false;
    for (int budget = nr_lru_pages / (priority + 1); budget > 0 && !freed && !pages.empty();) {
        page& oldest = *pages.pop_back();
        if (clear_page_flags(oldest, page_flag::referenced)) {
            pages.push_front(oldest);
            continue;
        }
        budget--;
        verdict outcome = examine(oldest, priority);
        if (outcome == verdict::kept)
            kept.push_front(oldest);
        freed = outcome == verdict::freed;
    }
    nr_lru_pages -= freed;

    // Those that were kept count as the newest.
    kept.splice_back(pages);
    pages.splice_back(kept);
    return freed;
}
