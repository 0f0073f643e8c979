// How a cache's slabs are cut: the size of a slot, the pages in a slab, and the use of what is left over.

#include "slab_records.h"

u32 off_slab_limit;
unsigned slab_order_limit = 1;

namespace {

// From this size on, a slab's record would cost it a whole object.
constexpr size_t large_object = PAGE_SIZE / 8;
constexpr unsigned max_slab_order = order_for_size(kmalloc_max_size);
constexpr u32 few_objects = 5;

struct slab_cut {
    u32 objects;
    size_t leftover;
    size_t overhead; // the leftover, the record and the words
};

slab_cut cut_slab(const kmem_cache& cache, unsigned order)
{
    size_t bytes = PAGE_SIZE << order;
    size_t room = bytes - (cache.has_record_apart() ? 0 : sizeof(slab));
    u32 objects = room / cache.slot_size();
    return {objects, room % cache.slot_size(), bytes - objects * cache.object_size};
}

void choose_slot(kmem_cache& cache)
{
    size_t size = cache.original_size;
    if (size >= large_object) {
        cache.flags.set(cache_flag::off_slab_record);
        if (is_aligned(size, PAGE_SIZE) || is_power_of_two(size))
            cache.flags.set(cache_flag::off_slab_index);
    }

    size_t word = cache.has_index() ? 0 : sizeof(object_word);
    size_t slot = size + word;
    if (is_aligned(slot, slab_line_size))
        cache.flags.set(CACHE_LINE_ALIGN);
    else if (cache.flags.has(CACHE_LINE_ALIGN) && slot > slab_line_size / 2)
        slot = round_up(slot, slab_line_size);
    else if (cache.flags.has(CACHE_LINE_ALIGN) && !is_power_of_two(slot))
        slot = 2u << log2_floor(slot); // several share a line, and none straddles two
    cache.object_size = slot - word;
}

// The smallest that holds enough objects and wastes no more than an eighth.
unsigned choose_order(const kmem_cache& cache)
{
    for (unsigned order = 0;; order++) {
        slab_cut cut = cut_slab(cache, order);
        if (cut.objects == 0)
            continue;
        if (cache.has_index() && cut.objects > off_slab_limit && order > 0)
            return order - 1;
        if (order == max_slab_order)
            return order;
        if (cut.objects < few_objects && order < slab_order_limit)
            continue;
        if (cut.leftover <= slab_line_size || cut.overhead * 8 <= PAGE_SIZE << order)
            return order;
    }
}

// Where there is much to spare, a larger step spreads the slabs further.
size_t natural_colour_step(size_t alignment, size_t leftover)
{
    size_t steps = leftover / alignment;
    if (alignment == slab_line_size)
        return steps < 8 ? alignment : 2 * alignment;
    return steps < 10 ? alignment : steps < 16 ? 2 * alignment : 4 * alignment;
}

void choose_colours(kmem_cache& cache, size_t wish, size_t leftover)
{
    size_t alignment = cache.flags.has(CACHE_LINE_ALIGN) ? slab_line_size : sizeof(u32);
    size_t step = round_up(wish, alignment);
    if (wish == 0)
        step = natural_colour_step(alignment, leftover);
    else if (step > leftover)
        step = alignment;
    // NOLINTNEXTLINE(clang-analyzer-core.DivideZero): a step is at least the alignment
    cache.colours = cache.colour_next = leftover / step;
    cache.colour_step = cache.colours ? step : 0;
}

} // namespace

void lay_out_slabs(kmem_cache& cache, size_t colour_wish)
{
    choose_slot(cache);
    cache.order = choose_order(cache);
    slab_cut cut = cut_slab(cache, cache.order);
    cache.objects_per_slab = cut.objects;

    if (cache.has_index()) {
        cache.index_cache = kmem_find_general_cachep(cut.objects * sizeof(object_word));
    } else if (cache.has_record_apart() && cut.leftover >= sizeof(slab)) {
        cache.flags.clear(cache_flag::off_slab_record);
        cut.leftover -= sizeof(slab);
    }
    choose_colours(cache, colour_wish, cut.leftover);
}
