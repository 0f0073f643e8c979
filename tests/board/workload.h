// An integer workload of sorting, 64-bit arithmetic and checksums. The same source is compiled for the
// board and for the host, and both must give the same result; `./kavro bench` also times the two.
#pragma once

namespace workload {

using word = unsigned int;
using wide = unsigned long long;
static_assert(sizeof(word) == 4 && sizeof(wide) == 8);

inline constexpr unsigned items = 4096;

struct state {
    word numbers[items];
    word scratch[items];
    word crc_table[256];
};

inline wide next_random(wide& seed)
{
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
}

// Merge sort, bottom up, between the two arrays; the result ends in `numbers`.
inline void sort(state& s)
{
    word* from = s.numbers;
    word* to = s.scratch;
    for (unsigned width = 1; width < items; width *= 2) {
        for (unsigned left = 0; left < items; left += 2 * width) {
            unsigned middle = left + width < items ? left + width : items;
            unsigned right = left + 2 * width < items ? left + 2 * width : items;
            unsigned a = left, b = middle, out = left;
            while (a < middle && b < right)
                to[out++] = from[a] <= from[b] ? from[a++] : from[b++];
            while (a < middle)
                to[out++] = from[a++];
            while (b < right)
                to[out++] = from[b++];
        }
        word* swap = from;
        from = to;
        to = swap;
    }
    if (from != s.numbers)
        for (unsigned n = 0; n < items; n++)
            s.numbers[n] = from[n];
}

inline void make_crc_table(state& s)
{
    for (word n = 0; n < 256; n++) {
        word c = n;
        for (int bit = 0; bit < 8; bit++)
            c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        s.crc_table[n] = c;
    }
}

inline word crc32(const state& s, const unsigned char* bytes, unsigned length)
{
    word c = ~0u;
    for (unsigned n = 0; n < length; n++)
        c = s.crc_table[(c ^ bytes[n]) & 0xff] ^ (c >> 8);
    return ~c;
}

// Fletcher's sum over the sorted words, and 64-bit products, quotients and remainders of them.
inline wide arithmetic(const state& s)
{
    wide sum1 = 0, sum2 = 0, mixed = 0x0123456789abcdefull;
    for (unsigned n = 0; n < items; n++) {
        sum1 = (sum1 + s.numbers[n]) % 0xffffffffull;
        sum2 = (sum2 + sum1) % 0xffffffffull;
        wide product = wide(s.numbers[n]) * (s.numbers[items - 1 - n] | 1);
        mixed = (mixed ^ product) * 0x100000001b3ull + (mixed >> 29);
        if (n % 64 == 0)
            mixed += product / (wide(s.numbers[n] >> 3) + 7) + product % 1000003;
    }
    return (sum2 << 32 | sum1) ^ mixed;
}

inline wide run(state& s, unsigned rounds)
{
    wide seed = 0x9e3779b97f4a7c15ull, result = 0;
    make_crc_table(s);
    for (unsigned round = 0; round < rounds; round++) {
        for (unsigned n = 0; n < items; n++)
            s.numbers[n] = word(next_random(seed) >> 11);
        sort(s);
        bool sorted = true;
        for (unsigned n = 1; n < items; n++)
            sorted &= s.numbers[n - 1] <= s.numbers[n];
        word crc = crc32(s, reinterpret_cast<const unsigned char*>(s.numbers), sizeof s.numbers);
        result = result * 31 + (wide(crc) << 32 | sorted) + arithmetic(s);
    }
    return result;
}

} // namespace workload
