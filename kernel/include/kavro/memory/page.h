// Physical pages: one record for each frame of RAM, in the array `mem_map`.
//
// I/O completions change a page's flags and interrupt handlers free pages, so flags and counts are
// changed with interrupts off: use the routines here. The links belong to process context.
#pragma once

#include <asm/irqflags.h>
#include <asm/page.h>
#include <kavro/core/wait_queue.h>
#include <kavro/lib/flags.h>
#include <kavro/lib/list.h>
#include <kavro/lib/ref.h>

struct buffer_head;
struct kmem_cache;
struct page_mapping;
struct slab;
struct zone;

enum class page_flag : u32 {
    locked = 1u << 0,
    error = 1u << 1,      // its last I/O failed
    referenced = 1u << 2, // since reclaim last looked
    uptodate = 1u << 3,
    async_swap = 1u << 5, // counted in `nr_async_pages` until its I/O ends
    slab = 1u << 8,
    swap_cache = 1u << 9,       // `index` is its swap entry
    swap_remembered = 1u << 11, // `index` still names the slot that it was read from
    reserved = 1u << 31,        // never allocated or freed
};
FLAG_ENUM(page_flag);

struct page {
    union {
        ::list_link list_link = {}; // on a free list, or on the list of its mapping
        struct {
            kmem_cache* cache;
            slab* record;
        } slab_owner;
    };
    page_mapping* mapping = nullptr;
    u32 index = 0; // in pages, within the mapping
    hash_link hash;
    int count = 0; // 0 while free; only the first page of a block is counted
    ::flags<page_flag> flags;
    ::list_link lru_link;
    wait_queue wait; // for the lock
    buffer_head* buffers = nullptr;
    char* vaddr = nullptr;
    struct zone* zone = nullptr;

    bool locked() const { return flags.has(page_flag::locked); }
    bool uptodate() const { return flags.has(page_flag::uptodate); }
    bool reserved() const { return flags.has(page_flag::reserved); }
    bool in_swap_cache() const { return flags.has(page_flag::swap_cache); }
};

extern page* mem_map;
extern u32 max_mapnr; // the length of `mem_map`
extern u32 max_low_pfn;
extern u32 num_physpages;
extern u32 totalram_pages;    // those that the page allocator was given
extern uintptr_t high_memory; // the kernel address behind the last page

// Pages of zeros, one for each colour of the cache.
extern uintptr_t empty_zero_page;
extern uintptr_t zero_page_mask;

inline page& virt_to_page(uintptr_t address)
{
    return mem_map[(address - cached_segment) >> PAGE_SHIFT];
}

inline page& virt_to_page(const void* pointer)
{
    return virt_to_page(address_of(pointer));
}

inline u32 frame_of(const page& page)
{
    return (address_of(page.vaddr) - cached_segment) >> PAGE_SHIFT;
}

// Null for a frame beyond RAM.
inline page* page_of_frame(u32 frame)
{
    return frame < max_mapnr ? &mem_map[frame] : nullptr;
}

// Null also for a reserved page, whose users are never counted.
inline page* counted_page_of_frame(u32 frame)
{
    return frame < max_mapnr && !mem_map[frame].reserved() ? &mem_map[frame] : nullptr;
}

inline page& zero_page_for(uintptr_t user_address)
{
    return virt_to_page(empty_zero_page + (user_address & zero_page_mask));
}

// These two tell whether any of the bits was set before.
inline bool set_page_flags(page& page, flags<page_flag> bits)
{
    irq_guard guard;
    return exchange(page.flags, page.flags | bits).has_any(bits);
}

inline bool clear_page_flags(page& page, flags<page_flag> bits)
{
    irq_guard guard;
    return exchange(page.flags, page.flags.without(bits)).has_any(bits);
}

// Takes back a block whose count has reached 0. A reserved page is left alone.
void __free_pages_ok(page& first, unsigned order);

inline void get_page(page& page)
{
    irq_guard guard;
    page.count++;
}

// Drops one reference to a block; the last frees it. For any context.
void __free_pages(page& first, unsigned order);

inline void put_page(page& page)
{
    __free_pages(page, 0);
}

inline void ref_acquire(page& page)
{
    get_page(page);
}

inline void ref_release(page& page)
{
    put_page(page);
}

// The page lock is held during I/O, and by whoever fills the page or takes it out of its cache. Those who
// wait for it hold a reference. Any context may unlock.
[[nodiscard]] inline bool page_try_lock(page& page)
{
    return !set_page_flags(page, page_flag::locked);
}

void page_lock(page& page);
void page_unlock(page& page);
void ___wait_on_page(page& page);

inline void wait_on_page(page& page)
{
    if (page.locked())
        ___wait_on_page(page);
}

class [[nodiscard]] page_guard : pinned {
public:
    struct adopt {};

    explicit page_guard(page& page) : page_(page) { page_lock(page); }
    page_guard(page& locked, adopt) : page_(locked) {}
    ~page_guard() { page_unlock(page_); }

private:
    page& page_;
};

// Start-up: the first lays out the map and the zones; the second hands them the boot allocator's pages.
void arch_paging_init();
void arch_memory_init();
