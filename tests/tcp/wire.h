// The two rings between the Ethernet test device and its far end, the scenario: the device puts the frames
// it sends in one and takes the frames it receives from the other, on every tick. Each side only moves its
// own index, after the frame is in place.
#pragma once

namespace tcp_wire {

inline constexpr unsigned slots = 64;
inline constexpr unsigned frame_size = 1536;

struct ring {
    volatile unsigned head; // frames put, by the producer
    volatile unsigned tail; // frames taken, by the consumer
    unsigned dropped;       // frames the producer found no room for
    unsigned lengths[slots];
    unsigned char frames[slots][frame_size];
};

} // namespace tcp_wire
