// Seeded sequences for tests that vary their cases: a seed gives the same cases every time. They serve
// guest programs, test drivers and host code alike.
#pragma once

namespace seeded {

static_assert(sizeof(unsigned) == 4);

// A linear congruential sequence. Its low bits repeat soon, so callers take the high ones.
struct congruential {
    unsigned state;

    unsigned next()
    {
        state = state * 1103515245u + 12345u;
        return state;
    }
    unsigned high(unsigned bits) { return next() >> (32 - bits); }
    unsigned below(unsigned limit) { return high(24) % limit; }
};

// Xorshift: every bit of it is as good as the others.
struct xorshift {
    unsigned state;

    unsigned next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    unsigned below(unsigned limit) { return next() % limit; }
};

} // namespace seeded
