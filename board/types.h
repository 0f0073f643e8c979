// The words that the whole board shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace board {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

// Simulated time, counted from power-on.
using duration = std::chrono::nanoseconds;
// Later than any real time, so it serves as "nothing due"; adding to it would overflow.
inline constexpr duration never = duration::max();
using namespace std::chrono_literals;

inline constexpr u32 KB = 1024;
inline constexpr u32 MB = 1024 * KB;
inline constexpr u32 page_size = 4 * KB;
inline constexpr u32 page_mask = page_size - 1;

// The unmapped windows on physical memory.
inline constexpr u32 cached_segment = 0x80000000;
inline constexpr u32 uncached_segment = 0xa0000000;
inline constexpr u32 mapped_kernel_segment = 0xc0000000;
// Keeps the physical part of an address: 0x80001000 and 0xa0001000 both give 0x1000.
inline constexpr u32 segment_mask = 0x1fffffff;

// One test covers the cached and the uncached window, because they lie next to each other.
constexpr bool is_unmapped(u32 address)
{
    return address >= cached_segment && address < mapped_kernel_segment;
}

// The end is not part of the range, so 0 to 0x400 and 0x400 to 0x1000 touch without overlapping.
struct address_range {
    u32 begin = 0;
    u32 end = 0;

    bool contains(u32 address) const { return address >= begin && address < end; }
    bool overlaps(address_range other) const { return begin < other.end && other.begin < end; }
};

template <typename T>
constexpr void set_bits(T& word, u32 bits, bool on)
{
    word = on ? word | bits : word & ~bits;
}

// The attribute lets the compiler check the arguments against the pattern.
[[gnu::format(printf, 1, 2)]] std::string format(const char* pattern, ...);

// Base of the parts that others hold pointers to.
struct pinned {
    // Declaring the copy operations deleted also leaves the type without moves, so the address
    // stays valid for the object's whole life.
    pinned() = default;
    pinned(const pinned&) = delete;
    pinned& operator=(const pinned&) = delete;
};

} // namespace board
