// Steering the time of day: a single-shot slew spread over the ticks, a phase and frequency correction
// recomputed every second, leap seconds, and the error bounds that tell whether the clock is in step.
//
// adjtimex sets the state; the timer bottom half applies it. Interrupts are off for both.
#include <kavro/core/clock_discipline.h>
#include <kavro/core/log.h>
#include <kavro/core/time.h>

namespace {

// Advances the wall clock by a nominal step per tick plus two corrections. clock_tick_update adds
// a bounded piece of the pending slew and gathers fractions of a microsecond in `clock_phase`,
// passing whole ones on to `xtime`. clock_second_update runs once a second and works out
// `clock_tick_adjust`, the fraction that the following ticks add. reset_clock_discipline drops the
// slew and declares the clock out of step.
constexpr s32 phase_unit_shift = 22; // `clock_phase` counts microseconds << 22
constexpr s32 phase_unit = 1 << phase_unit_shift;
// Scaled by `phase_scale_shift` this is 0x3e800000, so the result still fits a signed 32-bit
// value.
constexpr s32 max_phase_step = 0x7d00000;
constexpr s32 phase_scale_shift = 3;
constexpr s32 pps_valid_seconds = 120;
constexpr s32 pps_jitter_default = 800;
constexpr s32 pps_stability_default = clock_max_frequency;
constexpr s32 pps_status_bits = STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR;
constexpr s32 seconds_per_day = 86400;

s32 magnitude(s32 value)
{
    return value < 0 ? -value : value;
}

void step_leap_second()
{
    switch (leap_state) {
    case TIME_OK:
        // Only arms the leap; the clock moves in a later second. Insertion wins if both flags are
        // set.
        if (clock_status & STA_INS)
            leap_state = TIME_INS;
        else if (clock_status & STA_DEL)
            leap_state = TIME_DEL;
        break;
    case TIME_INS:
        // At midnight the clock steps back, so 86400 becomes 86399 and the last second of the day
        // runs twice.
        if (xtime.tv_sec % seconds_per_day == 0) {
            xtime.tv_sec--;
            leap_state = TIME_OOP;
            printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        // Acts as the last second begins: 86399 becomes 86400 and 23:59:59 is skipped.
        if ((xtime.tv_sec + 1) % seconds_per_day == 0) {
            xtime.tv_sec++;
            leap_state = TIME_WAIT;
            printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        leap_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        // Waits for the request to be withdrawn; otherwise the same flag would arm another leap
        // for the next midnight.
        if (!(clock_status & (STA_INS | STA_DEL)))
            leap_state = TIME_OK;
        break;
    }
}

// Takes a share of the phase offset for the coming second; gives the per-tick adjustment it makes.
s32 phase_adjustment()
{
    // Shifting the magnitude makes both signs round toward zero alike.
    s32 step = magnitude(clock_phase_offset);
    // With the starting constant of 2 the shift is 8: an offset of 25600 gives a step of 100,
    // leaves 25500 and returns 800. In STA_FLL mode the whole offset is taken, up to the limit.
    if (!(clock_status & STA_FLL))
        step >>= clock_constant + 6;
    step = min(step, max_phase_step);
    if (clock_phase_offset < 0) {
        clock_phase_offset += step;
        return -(step << phase_scale_shift);
    }
    clock_phase_offset -= step;
    return step << phase_scale_shift;
}

} // namespace

timeval xtime;
u32 lost_ticks;
s32 usec_per_tick = usec_per_jiffy;
s32 clock_status = STA_UNSYNC;

s32 leap_state;
s32 clock_phase_offset;
s32 clock_constant = 2;
s32 clock_tolerance = clock_max_frequency;
s32 clock_precision = 1;
s32 clock_max_error = clock_max_error_limit;
s32 clock_est_error = clock_max_error_limit;
s32 clock_phase;
s32 clock_freq;
s32 clock_tick_adjust;
s32 clock_ref_time;
s32 clock_slew_left;
s32 clock_slew_step;

s32 pps_phase_offset;
s32 pps_jitter_avg = pps_jitter_default;
s32 pps_freq_offset;
s32 pps_stability = pps_stability_default;
// Starts at its limit, so the PPS values count as stale from the beginning.
s32 pps_watchdog = pps_valid_seconds;
s32 pps_interval_shift = 2;
s32 pps_jitter_count, pps_calibration_count, pps_error_count, pps_stability_count;

void clock_tick_update()
{
    clock_slew_step = clock_slew_left;
    if (clock_slew_step != 0) {
        // Were the limit 5, a slew of 12 would be spread over three ticks as 5, 5 and 2.
        clock_slew_step = clamp(clock_slew_step, -max_adjust_per_tick, max_adjust_per_tick);
        clock_slew_left -= clock_slew_step;
    }
    clock_phase += clock_tick_adjust;
    // The microseconds may pass a full second here; carrying them into `tv_sec` is left to the
    // caller.
    xtime.tv_usec += usec_per_tick + clock_slew_step;
    if (clock_phase <= -phase_unit) {
        // Negated before the shift so that it rounds toward zero; the fraction left over stays in
        // `clock_phase` for later ticks.
        s32 whole = -clock_phase >> phase_unit_shift;
        clock_phase += whole * phase_unit;
        xtime.tv_usec -= whole;
    } else if (clock_phase >= phase_unit) {
        s32 whole = clock_phase >> phase_unit_shift;
        clock_phase -= whole * phase_unit;
        xtime.tv_usec += whole;
    }
}

void clock_second_update()
{
    // The possible error grows every second by the tolerance; past the limit the clock counts as
    // unsynchronised.
    clock_max_error += clock_tolerance >> clock_freq_shift;
    if (clock_max_error > clock_max_error_limit) {
        clock_max_error = clock_max_error_limit;
        clock_status |= STA_UNSYNC;
    }
    step_leap_second();

    s32 adjust = phase_adjustment();
    // Held at the limit once reached, so the counter cannot overflow while no signal comes.
    if (++pps_watchdog >= pps_valid_seconds) {
        pps_watchdog = pps_valid_seconds;
        pps_jitter_avg = pps_jitter_default;
        pps_stability = pps_stability_default;
        clock_status &= ~pps_status_bits;
    }
    adjust += (clock_freq + pps_freq_offset) / 2;

    // The correction assumes 128 ticks a second; this clock has 100.
    s32 size = magnitude(adjust);
    // Multiplies by 1 + 1/4 + 1/32 = 1.28125, close to 128/100, without a division: 3200 becomes
    // 4100.
    s32 scaled = size + (size >> 2) + (size >> 5);
    clock_tick_adjust = adjust < 0 ? -scaled : scaled;
}

// The frequency correction and the phase offset are kept; only the slew and the claim to accuracy
// go.
void reset_clock_discipline()
{
    clock_slew_left = 0;
    clock_status |= STA_UNSYNC;
    clock_max_error = clock_max_error_limit;
    clock_est_error = clock_max_error_limit;
}
