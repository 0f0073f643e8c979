// Initial TCP sequence numbers and IP identification values that are hard to guess from outside:
// a reduced MD4 keyed with secret words from the entropy pools, renewed every five minutes.
//
// Neither routine sleeps, and the shared words are hashed without interruption by other callers.

#include <asm/time.h>
#include <kavro/chardev/random.h>
#include <kavro/core/time.h>

namespace {

constexpr u32 rekey_seconds = 300;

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
