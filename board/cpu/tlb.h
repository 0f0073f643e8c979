// The translation buffer: 32 entries, each for an even and an odd page of 1 KB or more.
#pragma once

#include <board/cpu/cop0.h>

#include <array>
#include <optional>

namespace board {

struct tlb_entry {
    static constexpr u32 identifier_mask = 0xff;
    static constexpr u32 smallest_pair_mask = 0x7ff;
    static constexpr u32 global = 1 << 0;
    static constexpr u32 valid = 1 << 1;
    static constexpr u32 dirty = 1 << 2;
    static constexpr u32 cache_mode_shift = 3;

    u32 mask = 0;
    // An unused entry sits on an unmapped address, which `translate` does not look up, so it
    // matches nothing there.
    u32 hi = cached_segment;
    u32 lo[2] = {};

    u32 pair_mask() const { return mask | smallest_pair_mask; }
    // Half the pair: a mask of 0 gives 0x7ff / 2 + 1 = 1 KB, and 0x1800 gives 0x1fff / 2 + 1 = 4
    // KB.
    u32 page_bytes() const { return pair_mask() / 2 + 1; }
    u32 first_address() const { return hi & ~pair_mask(); }
    u32 half_for(u32 address) const { return lo[(address & page_bytes()) != 0]; }

    // The frame number counts kilobytes, from bit 6.
    u32 translate(u32 address) const
    {
        u32 within = page_bytes() - 1;
        // With 4 KB pages, address 0x1abc and a half of 0x406, the frame is 0x10 << 10 = 0x4000
        // and the result 0x4abc. Frame bits below the page size are dropped.
        return ((half_for(address) >> 6 << 10) & ~within) | (address & within);
    }

    bool matches(u32 address, u8 identifier) const
    {
        return (address & ~pair_mask()) == first_address() && (u8(hi) == identifier || (lo[0] & global));
    }
};

struct tlb {
    static constexpr unsigned size = 32;

    std::optional<unsigned> find(u32 address, u8 identifier) const
    {
        // If several entries match, the lowest index wins.
        for (unsigned index = 0; index < size; index++)
            if (entries[index].matches(address, identifier))
                return index;
        return std::nullopt;
    }

    std::array<tlb_entry, size> entries;
};

} // namespace board
