// The program's heap, grown with brk.
#pragma once

#include <kavro/abi/types.h>

extern "C" {

void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void* realloc(void* block, size_t size);
void free(void* block);
}

// Placement and the allocating forms of new, for programs that want records on the heap.
inline void* operator new(size_t, void* place) noexcept
{
    return place;
}
void* operator new(size_t size);
void* operator new[](size_t size);
void operator delete(void* block) noexcept;
void operator delete[](void* block) noexcept;
void operator delete(void* block, size_t) noexcept;
void operator delete[](void* block, size_t) noexcept;
