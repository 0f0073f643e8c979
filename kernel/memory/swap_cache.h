// The swap cache: pages that have a slot, kept in the page cache under their swap entry.
//
// It lets all who share a swapped page find the same one. A cached page holds one use of its slot, and is
// never written to: whoever wants to write takes it out first, or copies it.
#pragma once

#include <kavro/memory/swap.h>
#include <kavro/vfs/buffer.h>

enum class swap_wait : bool { no, yes };

inline swap_entry entry_of(const page& cached)
{
    return {cached.index};
}

// Takes over one use of the slot. The page comes back locked.
void add_to_swap_cache(page& page, swap_entry entry);

// Null when it is not cached. Waits for any I/O.
ref<page> lookup_swap_cache(swap_entry entry);

// Reads it if it is not cached; the caller looks whether it is up to date. Null without memory.
ref<page> read_swap_cache(swap_entry entry, swap_wait wait);

// Starts the reads of the slot's neighbours, and its own.
void swap_in_cluster(swap_entry entry);

// The first leaves the LRU list and the cache's reference to its caller; the last locks the page itself.
void remove_from_swap_cache(page& locked);
void delete_from_swap_cache_locked(page& locked);
void delete_from_swap_cache(page& page);

// Whether the caller's reference to a cached page is all that needs its contents.
bool has_single_user(const page& cached);

// Takes the page out of the swap cache if it is there, idle, and the caller's alone.
bool try_leave_swap_cache(page& page);

// Whether its write failed, and page tables still name its slot.
bool is_only_copy(const page& cached);

void show_swap_cache_stats();

// I/O on a locked page, which is unlocked when that ends. The second is for a page outside the cache, and
// tells whether the I/O could be started at all: an area with no block for the slot starts none.
void rw_swap_page(io_command command, page& cached, swap_wait wait);
[[nodiscard]] bool rw_swap_page_nolock(io_command command, swap_entry entry, page& page, swap_wait wait);

// With more I/O than this under way, nobody starts more without waiting for it.
inline constexpr int swap_cluster = 32;
