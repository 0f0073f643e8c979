// A first-fit heap over brk.
//
// Blocks lie back to back from the heap's start to `heap_end`, each behind a header with its size and
// whether it is in use. Freeing merges a block with the free ones that follow it; a search merges as it goes.
#include "memory.h"
#include "calls.h"
#include "string.h"

namespace {

struct header {
    u32 size; // with the header, a multiple of the alignment
    u32 in_use;
};
static_assert(sizeof(header) == 8);

constexpr size_t growth = 16 * 1024;
constexpr size_t block_alignment = 8;
// More than any program's space holds, and small enough that a block's size cannot wrap.
constexpr size_t largest_request = 0x40000000;

// A block's whole size, header included, for `size` bytes of room.
size_t block_size_for(size_t size)
{
    return (size + sizeof(header) + block_alignment - 1) & ~(block_alignment - 1);
}

header* heap_start;
header* heap_end;

header* next_of(header* block)
{
    return reinterpret_cast<header*>(reinterpret_cast<u8*>(block) + block->size);
}

void merge_following(header* block)
{
    for (header* next = next_of(block); next != heap_end && !next->in_use; next = next_of(block))
        block->size += next->size;
}

bool grow(size_t at_least)
{
    if (!heap_start) {
        auto start = reinterpret_cast<uintptr_t>(sbrk(0));
        uintptr_t aligned = (start + 7) & ~uintptr_t(7);
        if (aligned != start && sbrk(aligned - start) == reinterpret_cast<void*>(-1))
            return false;
        heap_start = heap_end = reinterpret_cast<header*>(aligned);
    }
    size_t size = (at_least + growth - 1) / growth * growth;
    if (sbrk(size) == reinterpret_cast<void*>(-1))
        return false;
    header* fresh = heap_end;
    fresh->size = size;
    fresh->in_use = 0;
    heap_end = next_of(fresh);
    return true;
}

header* find_free(size_t size)
{
    for (header* block = heap_start; block && block != heap_end; block = next_of(block)) {
        if (block->in_use)
            continue;
        merge_following(block);
        if (block->size >= size)
            return block;
    }
    return nullptr;
}

void split(header* block, size_t size)
{
    if (block->size - size < 2 * sizeof(header))
        return;
    auto* rest = reinterpret_cast<header*>(reinterpret_cast<u8*>(block) + size);
    rest->size = block->size - size;
    rest->in_use = 0;
    block->size = size;
}

header* header_of(void* block)
{
    return static_cast<header*>(block) - 1;
}

} // namespace

extern "C" {

void* malloc(size_t size)
{
    if (size > largest_request)
        return errno = ENOMEM, nullptr;
    size_t needed = block_size_for(size);
    header* block = find_free(needed);
    if (!block) {
        if (!grow(needed))
            return errno = ENOMEM, nullptr;
        block = find_free(needed);
    }
    split(block, needed);
    block->in_use = 1;
    return block + 1;
}

void* calloc(size_t count, size_t size)
{
    size_t total;
    if (__builtin_mul_overflow(count, size, &total))
        return errno = ENOMEM, nullptr;
    void* block = malloc(total);
    if (block)
        memset(block, 0, total);
    return block;
}

void free(void* block)
{
    if (!block)
        return;
    header* freed = header_of(block);
    freed->in_use = 0;
    merge_following(freed);
}

void* realloc(void* block, size_t size)
{
    if (!block)
        return malloc(size);
    header* old = header_of(block);
    size_t needed = block_size_for(size);
    if (size <= largest_request) {
        old->in_use = 0;
        merge_following(old);
        old->in_use = 1;
        if (old->size >= needed) {
            split(old, needed);
            return block;
        }
    }
    void* fresh = malloc(size);
    if (fresh) {
        memcpy(fresh, block, old->size - sizeof(header));
        free(block);
    }
    return fresh;
}
}

void* operator new(size_t size)
{
    return malloc(size);
}

void* operator new[](size_t size)
{
    return malloc(size);
}

void operator delete(void* block) noexcept
{
    free(block);
}

void operator delete[](void* block) noexcept
{
    free(block);
}

void operator delete(void* block, size_t) noexcept
{
    free(block);
}

void operator delete[](void* block, size_t) noexcept
{
    free(block);
}
