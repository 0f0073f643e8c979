// The compression function of the secure hash, on its own: the entropy pools stir themselves with it.

#include <kavro/chardev/random.h>

namespace {

// Keep bits between 1 and 31, since 0 would shift right by 32, which is undefined for a u32.
constexpr u32 rotate_left(u32 value, unsigned bits)
{
    return value << bits | value >> (32 - bits);
}

} // namespace

// Updates chaining in place. Padding, length and byte order are left to the caller, as block is
// read as sixteen plain words.
void sha1_transform(u32 chaining[5], const u32 block[16])
{
    u32 schedule[80];
    for (int t = 0; t < 16; t++)
        schedule[t] = block[t];
    // Must run upwards: word 16 is built from words 13, 8, 2 and 0.
    for (int t = 16; t < 80; t++)
        schedule[t] = rotate_left(schedule[t - 3] ^ schedule[t - 8] ^ schedule[t - 14] ^ schedule[t - 16], 1);

    u32 a = chaining[0], b = chaining[1], c = chaining[2], d = chaining[3], e = chaining[4];
    for (int t = 0; t < 80; t++) {
        u32 mixed, constant;
        if (t < 20) {
            mixed = (b & c) | (~b & d);
            constant = 0x5a827999;
        } else if (t < 40) {
            mixed = b ^ c ^ d;
            constant = 0x6ed9eba1;
        } else if (t < 60) {
            mixed = (b & c) | (b & d) | (c & d);
            constant = 0x8f1bbcdc;
        } else {
            mixed = b ^ c ^ d;
            constant = 0xca62c1d6;
        }
        u32 next = rotate_left(a, 5) + mixed + e + constant + schedule[t];
        // Moved from e down so that each value is copied before it is overwritten; next already
        // holds the sum that needed the old ones.
        e = d;
        d = c;
        c = rotate_left(b, 30);
        b = a;
        a = next;
    }
    // Adding the starting values back, modulo 2^32, keeps the rounds from simply being run
    // backwards.
    chaining[0] += a;
    chaining[1] += b;
    chaining[2] += c;
    chaining[3] += d;
    chaining[4] += e;
}
