// The state by which adjtimex steers the clock, and the once-a-tick and once-a-second steps that apply it.
// Interrupts are off for every change.
#pragma once

#include <kavro/lib/types.h>

inline constexpr s32 max_adjust_per_tick = 5; // microseconds of slew a tick
// Frequencies count parts per million << 16; no correction passes 512 ppm.
inline constexpr s32 clock_freq_shift = 16;
inline constexpr s32 clock_max_frequency = 512 << clock_freq_shift;
// The error estimates stop growing here, in microseconds.
inline constexpr s32 clock_max_error_limit = 16384000;

extern s32 leap_state;         // TIME_OK to TIME_WAIT
extern s32 clock_phase_offset; // microseconds << 12
extern s32 clock_constant;
extern s32 clock_tolerance; // ppm << 16
extern s32 clock_precision;
extern s32 clock_max_error;
extern s32 clock_est_error;
extern s32 clock_phase;
extern s32 clock_freq; // ppm << 16
extern s32 clock_tick_adjust;
extern s32 clock_ref_time;
extern s32 clock_slew_left;
extern s32 clock_slew_step;

// Pulse-per-second input, which nothing here feeds.
extern s32 pps_phase_offset;
extern s32 pps_jitter_avg;
extern s32 pps_freq_offset;
extern s32 pps_stability;
extern s32 pps_watchdog;
extern s32 pps_interval_shift;
extern s32 pps_jitter_count, pps_calibration_count, pps_error_count, pps_stability_count;

// Moves `xtime` by one tick, with the slew and the phase correction.
void clock_tick_update();

// Once a second of `xtime`: error bounds, leap seconds and the next second's correction.
void clock_second_update();
