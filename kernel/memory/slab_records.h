// The records of the slab allocator.
//
// A slab is a block of pages cut into slots. Each object has one word, behind it or in an index off the
// slab: while the object is free the word links it to the next free one, and while it is in use the word
// says whose it is. Slabs and their order in a cache change with interrupts off.
#pragma once

#include <kavro/memory/slab.h>

inline constexpr size_t slab_line_size = 32;

union object_word {
    object_word* next_free;
    slab* owner;        // in use, behind the object
    const void* object; // in use, in an index
};

enum class slab_magic : u32 { live = 0xa5c32f2b, destroyed = 0xb2f23c5a, cache = 0x4f17a36d };

struct slab {
    object_word* free_list = nullptr;
    object_word* index = nullptr;
    slab_magic magic = slab_magic::live;
    u32 inuse = 0;
    list_link link;
    char* first_object = nullptr;
    u16 colour_offset = 0;
    bool dma = false;
};
static_assert(sizeof(slab) == slab_line_size);

struct kmem_cache {
    slab* first_free = nullptr;    // the first that is not full
    list<slab, &slab::link> slabs; // the full ones, then those partly used, then the unused
    cache_flags flags;
    u32 object_size = 0; // of a slot, without its word
    u32 objects_per_slab = 0;
    slab_magic magic = slab_magic::cache;
    u32 growing = 0;    // slabs being made; none is freed meanwhile
    bool grown = false; // since the reaper last looked
    u32 failures = 0;   // to grow, since it last did
    u32 original_size = 0;
    unsigned order = 0;
    slab_object_routine ctor = nullptr;
    slab_object_routine dtor = nullptr;
    // Slabs begin at different multiples of the step, so that their objects do not share cache lines.
    u32 colour_step = 0;
    u32 colours = 0;
    u32 colour_next = 0;
    char name[20] = {};
    kmem_cache* next = nullptr;
    kmem_cache* index_cache = nullptr;

    bool has_index() const { return flags.has(cache_flag::off_slab_index); }
    bool has_record_apart() const { return flags.has(cache_flag::off_slab_record); }
    size_t slot_size() const { return object_size + (has_index() ? 0 : sizeof(object_word)); }
};

// Holds the records of the slabs that have no room for their own.
extern kmem_cache* slab_record_cache;

// The most objects that an index may describe, so that no index needs an index itself.
extern u32 off_slab_limit;

// Slabs of up to this order are preferred to slabs of very few objects.
extern unsigned slab_order_limit;

// Decides how the slabs of a new cache are cut. The cache has its `original_size` and its options.
void lay_out_slabs(kmem_cache& cache, size_t colour_wish);

// Gives the unused slabs back to the page allocator. May not be called in an interrupt.
void cache_free_empty_slabs(kmem_cache& cache, bool dma_only = false);
