// Single entries of user page tables.
#pragma once

#include "page_walk.h"

#include <kavro/memory/mm.h>

inline pte entry_for(const page& page, page_protection protection)
{
    return pte::of_frame(frame_of(page), protection);
}

inline bool maps_page(pte entry, const page& page)
{
    return entry.present() && entry.frame() == frame_of(page);
}

// Null for a swap entry, and for memory whose users are not counted.
inline page* counted_page_of(pte entry)
{
    return entry.present() ? counted_page_of_frame(entry.frame()) : nullptr;
}

// Empty where there is no table.
inline pte entry_at(mm_struct& mm, uintptr_t address)
{
    return *mm.pgd->slot(address).entry(address);
}

// The count is not kept for a map that is being torn down, so it stops at 0.
inline void lose_resident_page(mm_struct& mm)
{
    if (mm.resident_pages)
        mm.resident_pages--;
}

// Lets go of the page or the swap slot that an entry, now overwritten, stood for.
void release_entry(mm_struct& mm, pte old);
