// Searching bitmaps, a word at a time.

#include <kavro/lib/bitmap.h>

namespace {

// Finds the first bit that is set once each word has been combined with `invert`.
size_t find_next(const u32* words, size_t size, size_t start, u32 invert)
{
    for (size_t bit = start; bit < size; bit = round_down(bit, bits_per_word) + bits_per_word) {
        if (u32 candidates = (words[bit / bits_per_word] ^ invert) >> bit % bits_per_word)
            return min(bit + lowest_bit(candidates), size);
    }
    return size;
}

} // namespace

size_t find_next_zero_bit(const u32* words, size_t size, size_t start)
{
    return find_next(words, size, start, ~0u);
}

size_t find_next_set_bit(const u32* words, size_t size, size_t start)
{
    return find_next(words, size, start, 0);
}
