// Slabs: making and freeing them, and taking and returning their objects.
//
// Pages are allocated, and constructors run, with interrupts as the caller had them.

#include "slab_records.h"

#include <kavro/core/log.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/bug.h>
#include <kavro/lib/span.h>

namespace {

// Allocation takes an object from the first slab with room and, when there is none, grows the
// cache by a slab and looks again. Freeing finds the slab through the object's word or its page,
// and puts the object back on that slab's free list. Both keep full slabs at the front of
// `cache.slabs`, unused ones at the back, and `first_free` at the first with room. So allocation
// need look at one slab only, while reclaim starts at the tail and stops at a slab in use.
char* object_at(const kmem_cache& cache, const slab& slab, u32 number)
{
    return slab.first_object + number * cache.slot_size();
}

object_word* word_behind(const kmem_cache& cache, void* object)
{
    // Padding counts as part of `object_size`, so the word ends the slot: a 20-byte object in a
    // line-aligned cache gets an `object_size` of 28, and its word fills bytes 28 to 31.
    return reinterpret_cast<object_word*>(static_cast<char*>(object) + cache.object_size);
}

span<page> pages_of(const kmem_cache& cache, const void* block)
{
    return {&virt_to_page(block), 1u << cache.order};
}

mem_flags checked_growth_flags(const kmem_cache& cache, mem_flags how)
{
    mem_flags legal = MEM_KERNEL | MEM_DMA | MEM_NO_GROW;
    if (!legal.has_all(how)) {
        printk(KERN_WARNING "kmem_grow: Illegal flgs %X (correcting) - %s\n", how.raw(), cache.name);
        how &= legal;
    }
    // MEM_KERNEL serves as a mask here: of the bits under it, an interrupt may have only the
    // pattern MEM_ATOMIC. MEM_DMA survives the correction.
    if (!how.has(MEM_NO_GROW) && in_interrupt() && (how & MEM_KERNEL) != MEM_ATOMIC) {
        printk(KERN_ERR "kmem_grow: Called nonatomically from int - %s\n", cache.name);
        how = how.without(MEM_KERNEL) | MEM_ATOMIC;
    }
    return how;
}

// The record, with its index, for objects that begin at `first_object`. Null without memory.
slab* make_slab_record(kmem_cache& cache, char* first_object, mem_flags how)
{
    void* memory;
    if (cache.has_record_apart()) {
        memory = kmem_cache_alloc(slab_record_cache, how);
    } else {
        // The record fits behind the objects at any colour, since the layout sets its 32 bytes
        // aside before colours share out the leftover. With 4096-byte pages and 104-byte slots, 39
        // objects end at 4056, or 4064 at the largest colour; either way the record starts at
        // 4064.
        uintptr_t end = address_of(first_object) + cache.objects_per_slab * cache.slot_size();
        memory = reinterpret_cast<void*>(round_up(end, slab_line_size));
    }
    if (!memory)
        return nullptr;

    slab* record = construct<slab>(memory);
    record->first_object = first_object;
    if (cache.has_index()) {
        record->index = static_cast<object_word*>(kmem_cache_alloc(cache.index_cache, how));
        if (!record->index) {
            // Only caches whose records are apart are given an index, so this record did come from
            // `slab_record_cache`.
            kmem_cache_free(slab_record_cache, record);
            return nullptr;
        }
    }
    return record;
}

void construct_objects(kmem_cache& cache, slab& slab, flags<ctor_flag> how)
{
    // Points at the link to fill next: first the slab's `free_list`, then the word of the object
    // before. Objects are thus first handed out in order of address.
    object_word** last_link = &slab.free_list;
    for (u32 number = 0; number < cache.objects_per_slab; number++) {
        char* object = object_at(cache, slab, number);
        if (cache.ctor)
            cache.ctor(object, cache, how);
        *last_link = slab.index ? &slab.index[number] : word_behind(cache, object);
        last_link = &(*last_link)->next_free;
    }
    *last_link = nullptr;
}

slab* make_slab(kmem_cache& cache, size_t colour_offset, mem_flags how)
{
    auto* block = static_cast<char*>(get_free_pages(how, cache.order));
    if (!block)
        return nullptr;
    // The mask drops MEM_DMA, as only the objects have to be within reach of DMA, not their
    // records.
    slab* record = make_slab_record(cache, block + colour_offset, how & MEM_KERNEL);
    if (!record) {
        free_pages(block, cache.order);
        return nullptr;
    }
    record->colour_offset = colour_offset;
    record->dma = how.has(MEM_DMA);
    for (page& page : pages_of(cache, block)) {
        // For a cache with an index this is the sole way from an object back to its slab;
        // kmem_cache_free relies on it.
        page.slab_owner = {&cache, record};
        set_page_flags(page, page_flag::slab);
    }

    flags<ctor_flag> construction = ctor_flag::construct;
    construction.assign(ctor_flag::atomic, (how & MEM_KERNEL) == MEM_ATOMIC);
    construct_objects(cache, *record, construction);
    return record;
}

// Gives the offset at which the new slab's objects begin.
size_t begin_growth(kmem_cache& cache)
{
    irq_guard guard;
    cache.grown = true;
    // Until kmem_grow takes this back, on success or failure, unlink_unused_slab gives up no slab
    // of the cache.
    cache.growing++;
    u32 colour = cache.colour_next;
    // Counts down and starts over: with 3 colours and a step of 32, successive slabs begin at 96,
    // 64, 32, 0 and 96 again.
    cache.colour_next = colour ? colour - 1 : cache.colours;
    return colour * cache.colour_step;
}

[[gnu::noinline]] bool kmem_grow(kmem_cache& cache, mem_flags how)
{
    how = checked_growth_flags(cache, how);
    if (how.has(MEM_NO_GROW))
        return false;
    slab* fresh = make_slab(cache, begin_growth(cache), how);

    irq_guard guard;
    cache.growing--;
    if (!fresh) {
        cache.failures++;
        return false;
    }
    cache.failures = 0;
    cache.slabs.push_back(*fresh);
    // If another slab already has room it stands earlier in the list, and must stay the first
    // choice.
    if (!cache.first_free)
        cache.first_free = fresh;
    return true;
}

// The slab must be unused and already unlinked, as nothing here guards it against other users.
void slab_destroy(kmem_cache& cache, slab& slab)
{
    for (u32 number = 0; cache.dtor && number < cache.objects_per_slab; number++)
        cache.dtor(object_at(cache, slab, number), cache, {});
    slab.magic = slab_magic::destroyed;
    if (slab.index)
        kmem_cache_free(cache.index_cache, slab.index);

    char* block = slab.first_object - slab.colour_offset;
    for (page& page : pages_of(cache, block)) {
        clear_page_flags(page, page_flag::slab);
        page.list_link = {};
    }
    free_pages(block, cache.order);
    // A record inside the block went with the pages just freed, so `slab` may be touched from here
    // on only if it lies apart.
    if (cache.has_record_apart())
        kmem_cache_free(slab_record_cache, &slab);
}

slab* unlink_unused_slab(kmem_cache& cache, bool dma_only)
{
    irq_guard guard;
    slab* unused = cache.slabs.last();
    // Passes over unused slabs without DMA memory, but ends at the first slab in use, before which
    // none is unused.
    while (unused && unused->inuse == 0 && dma_only && !unused->dma)
        unused = cache.slabs.prev(*unused);
    if (!unused || unused->inuse || cache.growing)
        return nullptr;
    // Must come before the unlinking, while the slab still knows its neighbour.
    if (cache.first_free == unused)
        cache.first_free = cache.slabs.next(*unused);
    unused->link.unlink();
    return unused;
}

void make_first_free(kmem_cache& cache, slab& slab)
{
    // The slab must not be `first_free` itself, or it would be inserted before a slab no longer in
    // the list.
    slab.link.unlink();
    if (cache.first_free)
        cache.slabs.insert_before(*cache.first_free, slab);
    else
        cache.slabs.push_back(slab);
    cache.first_free = &slab;
}

// Makes the first slab with room one that DMA can reach, if there is any.
bool choose_dma_slab(kmem_cache& cache)
{
    slab* candidate = cache.first_free;
    while (candidate && !candidate->dma)
        candidate = cache.slabs.next(*candidate);
    if (candidate && candidate != cache.first_free)
        make_first_free(cache, *candidate);
    return candidate;
}

void* take_object(kmem_cache& cache)
{
    slab& slab = *cache.first_free;
    object_word* word = slab.free_list;
    slab.inuse++;
    // The link has to be read before the word is overwritten below with the object or its owner,
    // which share its storage.
    slab.free_list = word->next_free;
    if (!slab.free_list)
        cache.first_free = cache.slabs.next(slab);

    if (slab.index) {
        // The word's place in the index gives the object's number: word 3 with objects of 1024
        // bytes means 3072 bytes past `first_object`.
        char* object = slab.first_object + (word - slab.index) * cache.object_size;
        word->object = object;
        return object;
    }
    word->owner = &slab;
    return reinterpret_cast<char*>(word) - cache.object_size;
}

void return_object(kmem_cache& cache, slab& slab, object_word& word)
{
    // An empty free list means that the slab was full and stood before `first_free`. It has room
    // again, so it moves to the border between the two.
    if (!slab.free_list)
        make_first_free(cache, slab);
    word.next_free = exchange(slab.free_list, &word);
    if (--slab.inuse != 0)
        return;

    // A slab that has just become unused must not stand before one in use, or reclaim would miss
    // it. If the next is unused too, or there is none, it is already in place.
    struct slab* following = cache.slabs.next(slab);
    if (following && following->inuse) {
        if (cache.first_free == &slab)
            cache.first_free = following;
        cache.slabs.move_to_back(slab);
    }
}

// Null unless the object is one of the slab's, and in use.
object_word* word_in_index(const kmem_cache& cache, slab& slab, void* object)
{
    // A pointer into the middle of object 2 also gives number 2, but differs from the address
    // stored there. The word of a free object holds a link instead, so a second free fails the
    // same comparison.
    u32 number = (address_of(object) - address_of(slab.first_object)) / cache.object_size;
    return number < cache.objects_per_slab && slab.index[number].object == object ? &slab.index[number]
                                                                                  : nullptr;
}

[[gnu::cold]] void* refuse_alloc(const kmem_cache* cache, const char* why)
{
    printk(KERN_ERR "kmem_alloc: %s (name=%s)\n", why, cache ? cache->name : "unknown");
    return nullptr;
}

[[gnu::cold]] void refuse_free(const kmem_cache* cache, const void* object, const char* why)
{
    printk(KERN_ERR "kmem_free: %s (objp=%p, name=%s)\n", why, object, cache ? cache->name : "unknown");
}

} // namespace

void* kmem_cache_alloc(kmem_cache* cache, mem_flags how)
{
    if (!cache) [[unlikely]]
        return refuse_alloc(cache, "NULL ptr");

    // After a failure to grow there is one more look: objects may have been freed while it slept.
    for (bool may_grow = true;; may_grow = kmem_grow(*cache, how)) {
        // The guard ends with each pass, so kmem_grow runs with interrupts as the caller had them.
        irq_guard guard;
        if (cache->first_free) [[likely]] {
            if (cache->first_free->magic != slab_magic::live) [[unlikely]]
                return refuse_alloc(cache, "Bad slab magic (corrupt)");
            if (!how.has(MEM_DMA) || choose_dma_slab(*cache)) [[likely]]
                return take_object(*cache);
        }
        if (!may_grow)
            return nullptr;
    }
}

void kmem_cache_free(kmem_cache* cache, void* object)
{
    if (!cache || !object) [[unlikely]]
        return refuse_free(cache, object, "NULL ptr");

    irq_guard guard;
    slab* home;
    object_word* word;
    if (cache->has_index()) {
        page& page = virt_to_page(object);
        home = page.slab_owner.record;
        // The owner fields count only on a page marked as a slab's, so `home` is not followed
        // before this test.
        word = page.flags.has(page_flag::slab) ? word_in_index(*cache, *home, object) : nullptr;
        if (!word) [[unlikely]]
            return refuse_free(cache, object, "Either bad obj addr or double free");
    } else {
        word = word_behind(*cache, object);
        home = word->owner;
    }

    if (!home || home->magic != slab_magic::live) [[unlikely]] {
        bool destroyed = home && home->magic == slab_magic::destroyed;
        refuse_free(cache, object, destroyed ? "free from inactive slab" : "Bad obj addr");
        kernel_bug_report();
    }
    // Counting down from 0 would wrap the unsigned `inuse`, and the slab would never look unused
    // again.
    if (home->inuse == 0) [[unlikely]]
        return refuse_free(cache, object, "free with no active objs");
    return_object(*cache, *home, *word);
}

void cache_free_empty_slabs(kmem_cache& cache, bool dma_only)
{
    // Destructors run between the guards, one slab at a time. Unused slabs may remain if the cache
    // starts growing meanwhile.
    while (slab* unused = unlink_unused_slab(cache, dma_only))
        slab_destroy(cache, *unused);
}
