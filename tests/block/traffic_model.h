// What the traffic driver writes, computed alike by the driver on the handheld and by its scenario: which
// blocks each writer picks in each round, and the bytes that a block holds after a given round.
#pragma once

namespace traffic {

inline constexpr unsigned block_bytes = 1024;
inline constexpr unsigned writers = 4;
inline constexpr unsigned rounds = 3;
inline constexpr unsigned blocks_per_round = 90; // four writers at once: more than the pool holds
inline constexpr unsigned scattered_blocks = 8192;
inline constexpr unsigned run_start = 9000; // a run of adjacent blocks, which merge into large requests
inline constexpr unsigned run_blocks = 192;
inline constexpr unsigned run_generation = 100;
inline constexpr unsigned overtake_writes = 150; // queued before a few reads
inline constexpr unsigned overtake_start = 10000;
inline constexpr unsigned overtake_reads = 24;
inline constexpr unsigned overtake_generation = 200;

inline unsigned mix(unsigned a, unsigned b, unsigned c)
{
    unsigned h = a * 0x9e3779b1u ^ (b + 0x7f4a7c15u) * 0x85ebca6bu ^ (c + 0x165667b1u) * 0xc2b2ae35u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h;
}

// Each writer has the blocks that are `writer` modulo the number of writers.
inline unsigned scattered_block(unsigned writer, unsigned round, unsigned index)
{
    return mix(writer, round, index) % (scattered_blocks / writers) * writers + writer;
}

// Every 64th block of the range, so that no two of them merge.
inline unsigned overtake_block(unsigned index)
{
    return overtake_start + 64 * index;
}

inline unsigned word_of(unsigned block, unsigned generation, unsigned index)
{
    return mix(block, generation, index) | 1; // never the zero of an unwritten block
}

} // namespace traffic
