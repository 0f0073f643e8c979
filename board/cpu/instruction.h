// Instructions in the form in which they are executed: decoded once, each ending in a jump to the next.
#pragma once

#include <board/types.h>

#include <array>

namespace board {

class processor;
struct instruction;

// `next` runs after `self`: its neighbour, unless `self` is in the delay slot of a taken branch.
// `budget` is how many instructions may still run, `self` among them.
using handler = void (*)(processor& cpu, const instruction* self, const instruction* next, s64 budget);

struct instruction {
    handler run;
    u8 d; // the register written; never 0, whose writes go to `discarded`
    u8 s;
    u8 t;
    u32 immediate; // extended and scaled for its use

    static constexpr u8 discarded = 32;
};

inline constexpr u32 instructions_per_page = page_size / 4;

// The decoded twin of a page of RAM. Words are decoded when first executed, and forgotten when overwritten.
struct code_page {
    // Running off the end, or skipping a delay slot there, reaches one of two entries that turn the page.
    std::array<instruction, instructions_per_page + 2> code;
    u32 physical;
    bool in_use = false; // something is decoded, so stores to the page must be watched
    unsigned stores = 0;
};

// Remembers where virtual pages lead, so that most accesses need neither the TLB nor the bus.
template <typename Target>
class shortcuts {
public:
    struct entry {
        u32 page = ~0u;
        Target target{};
    };

    // A misaligned address never matches.
    const entry* find(u32 address, u32 size) const
    {
        const entry& slot = entries_[index(address)];
        return slot.page == (address & (~page_mask | (size - 1))) ? &slot : nullptr;
    }

    void add(u32 address, Target target) { entries_[index(address)] = {address & ~page_mask, target}; }
    void forget(u32 address) { entries_[index(address)].page = ~0u; }

    void forget_if(auto condition)
    {
        for (entry& slot : entries_)
            if (condition(slot))
                slot.page = ~0u;
    }

private:
    static constexpr u32 size = 2048;
    static u32 index(u32 address) { return address / page_size % size; }

    std::array<entry, size> entries_;
};

} // namespace board
