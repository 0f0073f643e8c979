// The chain of all slab caches: creating and destroying them, and the reaper that walks them.
//
// `cache_chain_sem` guards the chain and the reaper's place in it. Nothing is allocated under it.

#include "slab_records.h"

#include <kavro/core/log.h>
#include <kavro/core/semaphore.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/bug.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>

namespace {

// Cache descriptors are themselves objects of `cache_of_caches`, which heads the chain and must be
// described by slab_early_init before the first creation. Creation completes a descriptor before
// linking it in; destruction unlinks it first, frees its slabs, and links it back if objects are
// still out. The reaper goes round the chain from `reap_cursor`, looking at a few caches per call
// and freeing the unused slabs of one at most.
constinit kmem_cache cache_of_caches;
constinit semaphore cache_chain_sem;

// The cache of caches, and then the others, the newest first.
constinit slist<kmem_cache, &kmem_cache::next> cache_chain(&cache_of_caches);
// Must point at a cache on the chain whenever the semaphore is free; unchain moves it off a cache
// that is leaving.
kmem_cache* reap_cursor = &cache_of_caches;

kmem_cache* next_in_turn(const kmem_cache& cache)
{
    // Going from the last cache back to the head makes the chain a ring for the reaper.
    return cache.next ? cache.next : &cache_of_caches;
}

#define CREATE_ERROR KERN_ERR "kmem_create: "

// Mends what can be mended in the arguments; false when the cache cannot be made.
bool check_creation(const char* name, size_t& size, size_t& offset, cache_flags& options, bool lone_dtor)
{
    // Tested first, because the later messages print the name.
    if (!name) {
        printk(CREATE_ERROR "NULL ptr\n");
        return false;
    }
    // The terminator needs a place too: of the 20 bytes, 19 are left for the name.
    if (strlen(name) >= sizeof(kmem_cache::name)) {
        printk(CREATE_ERROR "name too long\n");
        return false;
    }
    if (in_interrupt()) {
        printk(CREATE_ERROR "Called during int - %s\n", name);
        return false;
    }
    // exchange stores the mended size and hands the old one to the message.
    if (size < sizeof(u32))
        printk(CREATE_ERROR "Size too small %d - %s\n", exchange(size, sizeof(u32)), name);
    if (size > kmalloc_max_size) {
        printk(CREATE_ERROR "Size too large %d - %s\n", size, name);
        return false;
    }
    if (lone_dtor) {
        printk(CREATE_ERROR "Decon but no con - %s\n", name);
        return false;
    }
    // An offset of 0 leaves the choice of colour step to lay_out_slabs.
    if (offset > size)
        printk(CREATE_ERROR "Offset weird %d - %s\n", exchange(offset, 0), name);
    if (cache_flags legal = CACHE_NO_REAP | CACHE_LINE_ALIGN; !legal.has_all(options)) {
        printk(CREATE_ERROR "Illgl flg %X - %s\n", options.raw(), name);
        options &= legal;
    }
    if (!is_aligned(size, sizeof(u32))) {
        printk(CREATE_ERROR "Forcing size word alignment - %s\n", name);
        size = round_up(size, sizeof(u32));
    }
    return true;
}

void describe_cache(kmem_cache& cache, const char* name, size_t size, size_t offset, cache_flags options)
{
    copy_string(cache.name, name);
    cache.original_size = size;
    cache.flags = options;
    // Comes last, since the layout reads the size and the options set above.
    lay_out_slabs(cache, offset);
}

bool is_chained(const kmem_cache& cache)
{
    sem_guard guard(cache_chain_sem);
    return cache_chain.contains(cache);
}

bool unchain(kmem_cache& cache)
{
    sem_guard guard(cache_chain_sem);
    // The cursor moves on while the cache is still linked, since its `next` is needed for that.
    if (reap_cursor == &cache)
        reap_cursor = next_in_turn(cache);
    return &cache != &cache_of_caches && cache_chain.remove(cache);
}

// The unused slabs that the reaper would find. A cache that has grown lately is spared once.
u32 reapable_slabs(kmem_cache& cache, bool dma_only)
{
    irq_guard guard;
    // The order matters: `grown` is cleared only if the first two tests let the cache through, so
    // one that is growing now keeps its mark for a later search.
    if (cache.flags.has(CACHE_NO_REAP) || cache.growing || exchange(cache.grown, false))
        return 0;
    if (cache.magic != slab_magic::cache) {
        printk(KERN_ERR "kmem_reap: Corrupted cache struct for %s\n", cache.name);
        return 0;
    }
    u32 unused = 0;
    bool any_dma = false;
    for (slab& slab : cache.slabs.reversed()) {
        if (slab.inuse)
            break;
        unused++;
        any_dma |= slab.dma;
    }
    // For DMA a single suitable slab is enough to make all the unused ones count: six unused with
    // one in DMA memory give 6, with none 0.
    return dma_only && !any_dma ? 0 : unused;
}

// The best of the next few caches, or the first that has plenty, where the next search will begin too.
kmem_cache* choose_cache_to_reap(bool dma_only)
{
    constexpr int caches_per_search = 10;
    constexpr u32 plenty = 10;

    kmem_cache* first = reap_cursor;
    kmem_cache* best = nullptr;
    // Starting from 1 keeps out caches with nothing to free. Among equals the later wins: counts
    // of 0, 3, 3 and 1 choose the third cache.
    u32 most = 1;
    for (int seen = 0; seen < caches_per_search; seen++) {
        u32 unused = reapable_slabs(*reap_cursor, dma_only);
        if (unused >= plenty)
            return reap_cursor;
        if (unused >= most) {
            most = unused;
            best = reap_cursor;
        }
        reap_cursor = next_in_turn(*reap_cursor);
        // On a chain of fewer than ten caches, the search ends after one full turn.
        if (reap_cursor == first)
            break;
    }
    return best;
}

void print_cache(text_writer& text, const kmem_cache& cache)
{
    u32 in_use = 0;
    u32 capacity = 0;
    // The semaphore keeps the cache on the chain, but its slabs change under interrupts-off alone.
    irq_guard guard;
    for (slab& slab : cache.slabs) {
        in_use += slab.inuse;
        capacity += cache.objects_per_slab;
    }
    text.print("%-17s %6u %6u %6u\n", cache.name, in_use, capacity, cache.object_size);
}

} // namespace

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t offset, cache_flags options,
                              slab_object_routine ctor, slab_object_routine dtor)
{
    if (!check_creation(name, size, offset, options, dtor && !ctor))
        return nullptr;
    void* memory = kmem_cache_alloc(&cache_of_caches, MEM_KERNEL);
    if (!memory)
        return nullptr;

    kmem_cache* cache = construct<kmem_cache>(memory);
    describe_cache(*cache, name, size, offset, options);
    cache->ctor = ctor;
    cache->dtor = dtor;

    // Once linked, the cache can be met by the reaper and by get_slabinfo_text, so it is complete
    // by now.
    sem_guard guard(cache_chain_sem);
    // A name in use already is only reported; the second cache is made all the same.
    if (cache_chain.find([&](const kmem_cache& other) { return strings_equal(other.name, name); }))
        printk(CREATE_ERROR "Dup name - %s\n", name);
    cache_chain.insert_after(cache_of_caches, *cache);
    return cache;
}

// Gives 0 when the cache is gone and 1 when it is not. After a failure over remaining objects, the
// cache is back on the chain and still valid.
int kmem_cache_destroy(kmem_cache* cache)
{
    if (!cache) {
        printk(KERN_ERR "kmem_destroy: NULL ptr\n");
        return 1;
    }
    if (in_interrupt()) {
        printk(KERN_ERR "kmem_destroy: Called during int - %s\n", cache->name);
        return 1;
    }
    // Off the chain, the cache can no longer be chosen by the reaper while its slabs are being
    // freed.
    if (!unchain(*cache)) {
        printk(KERN_ERR "kmem_destroy: Invalid cache addr %p\n", cache);
        return 1;
    }

    cache_free_empty_slabs(*cache);
    if (!cache->slabs.empty()) {
        printk(KERN_ERR "kmem_destroy: Can't free all objects %p\n", cache);
        sem_guard guard(cache_chain_sem);
        cache_chain.insert_after(cache_of_caches, *cache);
        return 1;
    }
    kmem_cache_free(&cache_of_caches, cache);
    return 0;
}

bool kmem_cache_shrink(kmem_cache* cache)
{
    bug_on(!cache || in_interrupt() || !is_chained(*cache));
    cache_free_empty_slabs(*cache);
    // True means that slabs are left, not that some were freed.
    return !cache->slabs.empty();
}

void kmem_reap(mem_flags how)
{
    if (in_interrupt()) {
        printk("kmem_cache_reap() called within int!\n");
        return;
    }
    // Held until the slabs are freed, so that kmem_cache_destroy, which must unchain first, cannot
    // take the chosen cache away meanwhile.
    sem_guard guard(cache_chain_sem);
    if (kmem_cache* cache = choose_cache_to_reap(how.has(MEM_DMA)))
        cache_free_empty_slabs(*cache, how.has(MEM_DMA));
}

int get_slabinfo_text(char* page)
{
    // The caller's buffer must have room for PAGE_SIZE bytes.
    text_writer text(page, PAGE_SIZE);
    text.put("slabinfo - version: 1.0\n");
    sem_guard guard(cache_chain_sem);
    for (kmem_cache& cache : cache_chain)
        print_cache(text, cache);
    return text.length();
}

BOOT_CODE void slab_early_init()
{
    describe_cache(cache_of_caches, "kmem_cache", sizeof(kmem_cache), 0, CACHE_LINE_ALIGN);
    // The limit counts page frames: with 4096-byte pages it is 8192. Above it, slabs with few
    // objects may grow to four pages instead of two.
    if (max_low_pfn > 32 * MB / PAGE_SIZE)
        slab_order_limit = 2;
}
