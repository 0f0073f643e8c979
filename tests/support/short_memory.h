// For test drivers: memory taken away from the rest of the kernel, and given back.
//
//     short_memory::taken taken = short_memory::take_all(sizeof(buffer_head));
//     ...                          // nothing is left, and reclaim has nothing left to give
//     short_memory::give_back(taken);
//
// What is taken is every free page, again after each round of reclaim until a round gives nothing more,
// and then every free object of the kmalloc size given (0 for none). What other tasks hold stays theirs.
#pragma once

#include <asm/irqflags.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/memory/zone.h>
#include <memory/reclaim.h>

namespace short_memory {

struct taken_block {
    taken_block* next;
};

struct taken {
    taken_block* pages = nullptr;
    taken_block* objects = nullptr;
};

// How many pages it took.
inline u32 take_free_pages(taken& held)
{
    irq_guard guard;
    u32 count = 0;
    for (; void* memory = get_free_pages(MEM_ATOMIC, 0); count++)
        held.pages = new (memory) taken_block{held.pages};
    return count;
}

inline taken take_all(size_t object_size)
{
    taken held;
    take_free_pages(held);
    for (int round = 0; round < 100; round++) {
        for (zone& each : contig_page_data.zones)
            if (each.size)
                reclaim_for_zone(MEM_KERNEL, each);
        if (!take_free_pages(held))
            break;
    }
    if (object_size) {
        irq_guard guard;
        while (void* memory = kmalloc(max(object_size, sizeof(taken_block)), MEM_ATOMIC))
            held.objects = new (memory) taken_block{held.objects};
    }
    return held;
}

inline void give_back(taken& held)
{
    while (taken_block* object = held.objects) {
        held.objects = object->next;
        kfree(object);
    }
    while (taken_block* page = held.pages) {
        held.pages = page->next;
        free_pages(page, 0);
    }
}

} // namespace short_memory
