// General allocation: a slab cache for each power of two.

#include "slab_records.h"

#include <asm/cache.h>
#include <kavro/core/log.h>
#include <kavro/lib/bug.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>

// Serves each request from the slab cache of the next power of two. `kmem_cache_sizes_init` fills
// the table from the smallest size up and marks its caches as general, and has to run before the
// first allocation. Freeing goes the other way, from the address through its page to the cache,
// and accepts only caches with that mark. Uncached memory is an ordinary object seen through
// another address, which `kfree` turns back.
kmem_cache* slab_record_cache;

namespace {

constexpr size_t smallest_size = 32;
// One place for each doubling, both ends included: a largest size of 131072 would give log2(4096)
// + 1, or 13 caches.
kmem_cache* general_cache_sizes[log2_floor(kmalloc_max_size / smallest_size) + 1];

// Null unless the address lies in a slab of a general cache.
kmem_cache* general_cache_at(uintptr_t address)
{
    page* page = page_of_frame((address - cached_segment) >> PAGE_SHIFT);
    if (!page || !page->flags.has(page_flag::slab))
        return nullptr;
    kmem_cache* cache = page->slab_owner.cache;
    return cache->flags.has(cache_flag::general) ? cache : nullptr;
}

[[gnu::noinline]] void* alloc_uncached(kmem_cache& cache, mem_flags how)
{
    void* memory = kmem_cache_alloc(&cache, how);
    if (!memory)
        return nullptr;
    // Lines still in the cache for this object could be written back later, over what was stored
    // through the uncached address.
    _flush_cache_all();
    return phys_to_uncached(virt_to_phys(memory));
}

BOOT_CODE kmem_cache* create_or_panic(const char* name, size_t size)
{
    kmem_cache* cache = kmem_cache_create(name, size, 0, CACHE_LINE_ALIGN);
    if (!cache)
        panic("kmem_cache_sizes_init: Error creating caches");
    return cache;
}

} // namespace

kmem_cache* kmem_find_general_cachep(size_t size)
{
    if (size > kmalloc_max_size)
        return nullptr;
    kmem_cache** place = general_cache_sizes;
    // For 100 bytes this passes 32 and 64 and stops at 128, the third place. A size of 0 gets the
    // smallest cache.
    for (size_t fits = smallest_size; fits < size; fits *= 2)
        place++;
    return *place;
}

void* kmalloc(size_t size, mem_flags how)
{
    kmem_cache* cache = kmem_find_general_cachep(size);
    if (!cache) [[unlikely]] {
        printk(KERN_ERR "kmalloc: Size (%u) too large\n", size);
        return nullptr;
    }
    if (how.has(MEM_UNCACHED)) [[unlikely]]
        return alloc_uncached(*cache, how.without(MEM_UNCACHED));
    return kmem_cache_alloc(cache, how);
}

void* kmalloc_zeroed(size_t size, mem_flags how)
{
    void* memory = kmalloc(size, how);
    return memory ? memset(memory, 0, size) : nullptr;
}

void kfree(const void* memory)
{
    if (!memory)
        return;
    uintptr_t address = address_of(memory);
    // The slab knows the object only by its cached address, so an uncached one is moved by the
    // distance between the segments.
    if (address >= uncached_segment && address < vmalloc_start)
        address -= uncached_segment - cached_segment;
    kmem_cache* cache = general_cache_at(address);
    if (!cache) [[unlikely]] {
        printk(KERN_ERR "kfree: Bad obj %p\n", memory);
        kernel_bug_report();
    }
    kmem_cache_free(cache, reinterpret_cast<void*>(address));
}

void kfree_s(const void* memory, size_t size)
{
    kmem_cache* cache = general_cache_at(address_of(memory));
    // The size need only fit the object: for one from the 128-byte cache, 100 is accepted and 200
    // is refused.
    if (cache && cache->original_size >= size)
        kmem_cache_free(cache, const_cast<void*>(memory));
    else
        printk(KERN_ERR "kfree_s: Bad obj %p\n", memory);
}

BOOT_CODE void kmem_cache_sizes_init()
{
    slab_record_cache = create_or_panic("slab_cache", sizeof(slab));
    size_t size = smallest_size;
    for (kmem_cache*& cache : general_cache_sizes) {
        char name[sizeof(cache->name)];
        snprintf(name, sizeof(name), "size-%u", size);
        cache = create_or_panic(name, size);
        cache->flags.set(cache_flag::general);
        // Sizes rise, so the largest cache without an index has the last word. If that were 512
        // bytes with 4-byte words, the limit would be 128.
        if (!cache->has_index())
            off_slab_limit = size / sizeof(object_word);
        size *= 2;
    }
}
