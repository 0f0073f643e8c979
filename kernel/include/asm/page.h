// Pages, and the processor's fixed division of the address space.
#pragma once

#include <kavro/lib/math.h>

inline constexpr unsigned PAGE_SHIFT = 12;
inline constexpr size_t PAGE_SIZE = 1u << PAGE_SHIFT;
inline constexpr size_t page_kb = PAGE_SIZE / KB;

inline constexpr uintptr_t user_space_end = 0x80000000;
inline constexpr uintptr_t cached_segment = 0x80000000;   // physical memory, through the caches
inline constexpr uintptr_t uncached_segment = 0xa0000000; // the same, past them
inline constexpr uintptr_t vmalloc_start = 0xc0000000;    // mapped, through the kernel's page tables
inline constexpr uintptr_t vmalloc_end = 0xe0000000;

constexpr uintptr_t page_start(uintptr_t address)
{
    return round_down(address, PAGE_SIZE);
}

// Wraps to 0 in the last page.
constexpr uintptr_t page_round_up(uintptr_t address)
{
    return round_up(address, PAGE_SIZE);
}

constexpr size_t offset_in_page(uintptr_t address)
{
    return address & (PAGE_SIZE - 1);
}

inline uintptr_t address_of(const volatile void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// For an address in either of the two unmapped segments.
constexpr uintptr_t virt_to_phys(uintptr_t address)
{
    return address & (uncached_segment - cached_segment - 1);
}

inline uintptr_t virt_to_phys(const void* pointer)
{
    return virt_to_phys(address_of(pointer));
}

template <typename T = void>
T* phys_to_virt(uintptr_t physical)
{
    return reinterpret_cast<T*>(cached_segment + physical);
}

template <typename T = void>
T* phys_to_uncached(uintptr_t physical)
{
    return reinterpret_cast<T*>(uncached_segment + physical);
}
