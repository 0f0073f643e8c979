// The machine's clock: the tick, and the time of day between ticks.
#pragma once

struct timeval;

// Microseconds since the last tick. Interrupts must be off.
long vr41xx_tick_offset();

void do_gettimeofday(timeval& now);

// Adjusts its argument, and returns with interrupts on.
void do_settimeofday(timeval& time);

void vr41xx_time_init();
