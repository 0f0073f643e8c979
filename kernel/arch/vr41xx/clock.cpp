// The processor's and the bus's clock rates, as the bus control unit tells them.
#include "../cp0.h"
#include <asm/vr41xx.h>

namespace {

constexpr u32 crystal_hz = 18'432'000;
constexpr u32 clock_multiplier = 64;

// Two generations of the chip encode it differently.
u32 bus_divisor()
{
    constexpr u8 encoded_divisors[8] = {0, 0, 0, 2, 0, 3, 4, 0};
    u16 speed = bcu::clock_speed.read();
    switch (bit_field(bcu::revision.read(), 12, 4)) {
    case 2:
        return encoded_divisors[bit_field(speed, 13, 3)];
    case 3:
        return bit_field(speed, 12, 4);
    default:
        return 0;
    }
}

} // namespace

u32 cpu_clock_hz()
{
    u32 divisor = bit_field(bcu::clock_speed.read(), 0, 5);
    return divisor ? crystal_hz / divisor * clock_multiplier : 0;
}

u32 bus_clock_hz()
{
    u32 divisor = bus_divisor();
    return divisor ? cpu_clock_hz() / divisor : 0;
}
