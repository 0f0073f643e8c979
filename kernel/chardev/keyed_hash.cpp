// Initial TCP sequence numbers and IP identification values that are hard to guess from outside:
// a reduced MD4 keyed with secret words from the entropy pools, renewed every five minutes.
//
// Neither routine sleeps, and the shared words are hashed without interruption by other callers.

#include <asm/time.h>
#include <kavro/chardev/random.h>
#include <kavro/core/time.h>

namespace {

constexpr u32 rekey_seconds = 300;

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
    return (x & y) + ((x ^ y) & z);
}

constexpr u32 parity(u32 x, u32 y, u32 z)
{
    return x ^ y ^ z;
}

// Words 0-7 are the input, words 8-11 the chaining words; only the leading ones carry the identity.
struct keyed_state {
    u32 words[12] = {};
    u32 rekey_time = 0;
    u32 count = 0;
};

keyed_state tcp_state;
keyed_state ident_state;

bool needs_rekey(const keyed_state& state, u32 now)
{
    return state.rekey_time == 0 || now - state.rekey_time > rekey_seconds;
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
    return chaining[1] + b;
}

u32 secure_tcp_sequence_number(u32 source, u32 destination, u16 source_port, u16 destination_port)
{
    timeval now;
    do_gettimeofday(now);
    u32 seconds = now.tv_sec;
    keyed_state& state = tcp_state;
    if (needs_rekey(state, seconds)) {
        state.rekey_time = seconds;
        get_random_bytes(&state.words[3], 9 * sizeof(u32));
        state.count = (seconds / rekey_seconds) << 24;
    }
    state.words[0] = source;
    state.words[1] = destination;
    state.words[2] = u32(source_port) << 16 | destination_port;
    u32 hash = half_md4_transform(&state.words[8], state.words) & 0xffffff;
    return hash + state.count + static_cast<u32>(now.tv_usec) + seconds * 1000000u;
}

u32 secure_ip_ident(u32 destination)
{
    u32 seconds = xtime.tv_sec;
    keyed_state& state = ident_state;
    if (needs_rekey(state, seconds)) {
        state.rekey_time = seconds;
        get_random_bytes(&state.words[1], 11 * sizeof(u32));
    }
    state.words[0] = destination;
    return half_md4_transform(&state.words[8], state.words);
}
