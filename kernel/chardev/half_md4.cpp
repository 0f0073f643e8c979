// The reduced MD4 under the keyed hashes: three rounds of eight steps, on eight input words.

#include <kavro/chardev/random.h>

namespace {

// Mixes eight input words into a copy of a four-word chaining value and returns a single word.
// Each round applies the step eight times with its own function, constant and word order, and the
// roles of a, b, c and d rotate so that each step feeds the next. Both arrays are only read, so
// renewing them is up to the caller.
constexpr u32 rotate_left(u32 value, unsigned bits)
{
    return value << bits | value >> (32 - bits);
}

constexpr u32 choose(u32 x, u32 y, u32 z)
{
    return (x & y) | (~x & z);
}

constexpr u32 majority(u32 x, u32 y, u32 z)
{
    // The two terms never have a set bit in common, so the sum equals an OR.
    return (x & y) + ((x ^ y) & z);
}

constexpr u32 parity(u32 x, u32 y, u32 z)
{
    return x ^ y ^ z;
}

} // namespace

u32 half_md4_transform(const u32 chaining[4], const u32 in[8])
{
    u32 a = chaining[0], b = chaining[1], c = chaining[2], d = chaining[3];
    auto step = [](auto function, u32& r, u32 x, u32 y, u32 z, u32 word, u32 constant, unsigned shift) {
        r = rotate_left(r + function(x, y, z) + word + constant, shift);
    };
    constexpr u32 k1 = 0, k2 = 0x5a827999, k3 = 0x6ed9eba1;
    for (int half = 0; half < 2; half++) {
        const u32* w = in + 4 * half;
        step(choose, a, b, c, d, w[0], k1, 3);
        step(choose, d, a, b, c, w[1], k1, 7);
        step(choose, c, d, a, b, w[2], k1, 11);
        step(choose, b, c, d, a, w[3], k1, 19);
    }
    // Odd words first, then even ones, so the words meet in another order than in the first round.
    const unsigned second[2][4] = {{1, 3, 5, 7}, {0, 2, 4, 6}};
    for (const auto& k : second) {
        step(majority, a, b, c, d, in[k[0]], k2, 3);
        step(majority, d, a, b, c, in[k[1]], k2, 5);
        step(majority, c, d, a, b, in[k[2]], k2, 9);
        step(majority, b, c, d, a, in[k[3]], k2, 13);
    }
    const unsigned third[2][4] = {{3, 7, 2, 6}, {1, 5, 0, 4}};
    for (const auto& k : third) {
        step(parity, a, b, c, d, in[k[0]], k3, 3);
        step(parity, d, a, b, c, in[k[1]], k3, 9);
        step(parity, c, d, a, b, in[k[2]], k3, 11);
        step(parity, b, c, d, a, in[k[3]], k3, 15);
    }
    // Each step can be undone by itself; adding the starting word back prevents simply running the
    // rounds in reverse.
    return chaining[1] + b;
}
