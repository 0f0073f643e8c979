// Arrays of bits in 32-bit words, bit 0 first. On this little-endian machine that is also the order of
// the bitmaps on a disk. The updates are plain loads and stores.
#pragma once

#include <kavro/lib/math.h>

inline constexpr size_t bits_per_word = 32;

constexpr size_t words_for_bits(size_t bits)
{
    return divide_round_up(bits, bits_per_word);
}

constexpr u32 bit_mask(size_t bit)
{
    return 1u << bit % bits_per_word;
}

constexpr bool test_bit(const u32* words, size_t bit)
{
    return words[bit / bits_per_word] & bit_mask(bit);
}

constexpr void set_bit(u32* words, size_t bit)
{
    words[bit / bits_per_word] |= bit_mask(bit);
}

constexpr void clear_bit(u32* words, size_t bit)
{
    words[bit / bits_per_word] &= ~bit_mask(bit);
}

// These three tell whether the bit was set before.
constexpr bool test_and_set_bit(u32* words, size_t bit)
{
    bool was_set = test_bit(words, bit);
    set_bit(words, bit);
    return was_set;
}

constexpr bool test_and_clear_bit(u32* words, size_t bit)
{
    bool was_set = test_bit(words, bit);
    clear_bit(words, bit);
    return was_set;
}

constexpr bool test_and_flip_bit(u32* words, size_t bit)
{
    words[bit / bits_per_word] ^= bit_mask(bit);
    return !test_bit(words, bit);
}

// The first such bit from `start` up to `size`; `size` when there is none.
size_t find_next_zero_bit(const u32* words, size_t size, size_t start = 0);
size_t find_next_set_bit(const u32* words, size_t size, size_t start = 0);

template <size_t Bits>
struct bitmap {
    u32 words[words_for_bits(Bits)] = {};

    constexpr bool test(size_t bit) const { return test_bit(words, bit); }
    constexpr void set(size_t bit) { set_bit(words, bit); }
    constexpr void clear(size_t bit) { clear_bit(words, bit); }
    constexpr void assign(size_t bit, bool on) { on ? set(bit) : clear(bit); }
    constexpr bool test_and_set(size_t bit) { return test_and_set_bit(words, bit); }
    constexpr bool test_and_clear(size_t bit) { return test_and_clear_bit(words, bit); }
    size_t next_zero(size_t start = 0) const { return find_next_zero_bit(words, Bits, start); }
    size_t next_set(size_t start = 0) const { return find_next_set_bit(words, Bits, start); }
};
