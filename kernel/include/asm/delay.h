// Busy waits, for hardware that needs a moment. They hold the processor and work with interrupts off.
#pragma once

#include <kavro/lib/types.h>

// Passes of `delay_loop` a second, measured at start-up.
extern u32 loops_per_sec;

extern "C" void delay_loop(u32 passes);

// For up to a second.
void udelay(u32 microseconds);
void mdelay(u32 milliseconds);

// The loop's speed in millions of instructions a second, times 100 and rounded.
inline u32 bogomips_hundredths()
{
    return (loops_per_sec + 2500) / 5000;
}
