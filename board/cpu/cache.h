// One primary cache: direct-mapped, indexed by virtual address, tagged by physical address, write-back.
//
// It knows nothing of the other cache, of DMA, or of a second line that holds the same memory under another
// index. That is its purpose: a flush that the kernel leaves out gives wrong data.
#pragma once

#include <board/types.h>

#include <array>
#include <span>
#include <vector>

namespace board {

class cache {
public:
    cache(std::span<u8> ram, u32 size, u32 line_size);

    // Where the cache keeps a byte of RAM, fetching its line if need be.
    u8* reach(u32 address, u32 physical, bool writing);

    // For debuggers: the byte, if some line holds a newer value than RAM; and a change to every copy of it.
    const u8* find_dirty(u32 physical);
    void update(u32 physical, u8 value);

    enum class operation {
        index_evict,
        index_discard,
        create_dirty,
        hit_discard,
        hit_evict,
        hit_write_back,
        fill,
    };
    void perform(operation what, u32 address, u32 physical);

private:
    static constexpr u32 longest_line = 32;

    struct line {
        u32 physical = 0;
        bool valid = false;
        bool dirty = false;
        std::array<u8, longest_line> bytes{};
    };

    line& line_for(u32 address) { return lines_[(address >> line_shift_) & (lines_.size() - 1)]; }
    u32 aliases() const { return (lines_.size() * line_size_ + page_mask) / page_size; }
    bool holds(const line& held, u32 physical) const;
    void write_back(line& held);
    void claim(line& held, u32 physical);

    std::span<u8> ram_;
    u32 line_size_;
    unsigned line_shift_;
    std::vector<line> lines_;
};

} // namespace board
