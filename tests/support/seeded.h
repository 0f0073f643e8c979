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

// A splitting mix of a 64-bit counter, whose steps a host model can repeat cheaply.
struct splitmix {
    unsigned long long state;

    unsigned next()
    {
        state += 0x9e3779b97f4a7c15ull;
        unsigned long long mixed = state;
        mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ull;
        mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebull;
        return static_cast<unsigned>((mixed ^ (mixed >> 31)) >> 16);
    }
};

} // namespace seeded
