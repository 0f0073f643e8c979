// The time of day as programs read and set it, and the clock discipline that adjtimex steers.
//
// The tick advances `xtime` and applies the discipline; everything here that the tick also touches is
// read and written with interrupts off.
#include <asm/time.h>
#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/clock_discipline.h>
#include <kavro/core/syscalls.h>
#include <kavro/core/time.h>

// Reads and sets `xtime` and the time zone, and applies adjtimex requests to the variables of the
// clock discipline. The calls that set something first copy the user's data in and check its
// range, then change the shared state. For adjtimex the path runs from adjust_clock_discipline
// through apply_modes to apply_offset, all within one interrupt guard, and the resulting state
// goes back in the same record. Setting the time needs the sys_time capability, while reading it,
// also through adjtimex with no modes, needs none.
constinit timezone sys_tz = {};
// While this is null, get_fast_time falls back to copy_xtime, which is only as fine as the last
// tick.
constinit void (*fast_time_hook)(timeval& now) = nullptr;

namespace {

// Still fits in 32 bits after the shift by phase_shift: 512000 * 4096 is 2097152000, just under
// 2^31.
constexpr s32 max_phase_offset = 512000;
constexpr s32 max_offset_argument = 511999;
constexpr s32 phase_shift = 12; // fraction bits of `clock_phase_offset`
constexpr s32 lowest_tick = 9000, highest_tick = 11000;
constexpr int fll_minimum_interval = 16;
constexpr int pll_maximum_interval = 1200;

// True until a zone is first set; set_time_and_zone uses it to shift the clock at most once.
constinit bool tz_first_set = true;

void copy_xtime(timeval& now)
{
    // Without the guard a tick could land between the two fields and pair the old second with new
    // microseconds.
    irq_guard guard;
    now = xtime;
}

// Shifts the magnitude and keeps the sign.
s32 shift_magnitude(s32 value, int shift, bool left)
{
    // A plain right shift of a negative number rounds away from zero, which would favour one
    // direction. Here -5 shifted right by 1 gives -2, mirroring 5, which gives 2.
    s32 magnitude = value < 0 ? -value : value;
    magnitude = left ? magnitude << shift : magnitude >> shift;
    return value < 0 ? -magnitude : magnitude;
}

bool may_set_time()
{
    return capable(capability::sys_time);
}

// The clock counts seconds since 1970, and so does the real-time clock that keeps it while the power is off:
// a time before then is none that either could keep.
bool clock_holds(time_t seconds)
{
    return seconds >= 0;
}

int set_time_and_zone(const timeval* time, const timezone* zone)
{
    if (!may_set_time())
        return -EPERM;
    if (zone) {
        sys_tz = *zone;
        // The exchange comes first, so a first call that also sets the time uses up the chance
        // without a shift. Otherwise the clock is taken to hold local time and is moved to UTC:
        // 300 minutes west adds 18000 seconds.
        if (exchange(tz_first_set, false) && !time) {
            irq_guard guard;
            xtime.tv_sec += zone->tz_minuteswest * 60;
        }
    }
    if (time) {
        timeval copy = *time;
        do_settimeofday(copy);
    }
    return 0;
}

// The part of adjtimex that changes the offset.
int apply_offset(const timex& wanted)
{
    // The one-shot form only sets how much is left to slew; the phase offset and the frequency are
    // not touched.
    if (wanted.modes == ADJ_OFFSET_SINGLESHOT) {
        clock_slew_left = wanted.offset;
        return 0;
    }
    // With neither mode on, the offset is ignored without an error.
    if (!(clock_status & (STA_PLL | STA_PPSTIME)))
        return 0;
    // A live pulse signal overrides the offset that the caller gave.
    s32 offset =
        (clock_status & STA_PPSTIME) && (clock_status & STA_PPSSIGNAL) ? pps_phase_offset : wanted.offset;
    offset = clamp(offset, -max_phase_offset, max_phase_offset);
    clock_phase_offset = offset << phase_shift;
    // Makes the interval below 0, so the phase-locked branch adds nothing to the frequency and the
    // frequency-locked one reports TIME_ERROR.
    if ((clock_status & STA_FREQHOLD) || clock_ref_time == 0)
        clock_ref_time = xtime.tv_sec;
    s32 since = xtime.tv_sec - clock_ref_time;
    clock_ref_time = xtime.tv_sec;
    int result = 0;
    if (clock_status & STA_FLL) {
        // The minimum also keeps zero out of the division. An offset of 1000 is 4096000 after
        // scaling; over 64 seconds that is 64000, times 16 and shifted by 2 gives 256000.
        if (since < fll_minimum_interval)
            result = TIME_ERROR;
        else
            clock_freq += shift_magnitude((clock_phase_offset / since) * 16, 2, false);
    } else {
        // The maximum bounds the product: 512000 * 1199 still fits in 32 bits. An offset of 1000
        // over 64 seconds with a constant of 2 gives 64000 >> 4, or 4000.
        if (since >= pll_maximum_interval)
            result = TIME_ERROR;
        else
            clock_freq += shift_magnitude(offset * since, (2 * clock_constant) % 32, false);
    }
    clock_freq = clamp(clock_freq, -clock_tolerance, clock_tolerance);
    return result;
}

// The changes in their order; an invalid value ends them with -EINVAL, and those before it stay.
int apply_modes(const timex& wanted)
{
    // On success the caller gets the leap-second state, unless the offset step reports an error
    // state.
    int result = leap_state;
    u32 modes = wanted.modes;
    // The read-only bits keep their present values, whatever the caller sends.
    if (modes & ADJ_STATUS)
        clock_status = (wanted.status & ~STA_RONLY) | (clock_status & STA_RONLY);
    if (modes & ADJ_FREQUENCY) {
        if (wanted.freq < -clock_max_frequency || wanted.freq > clock_max_frequency)
            return -EINVAL;
        // Stored without the pulse signal's share, which adjust_clock_discipline adds back when it
        // reports the frequency.
        clock_freq = wanted.freq - pps_freq_offset;
    }
    if (modes & ADJ_MAXERROR) {
        // The unsigned compare refuses negative values along with those that are too large.
        if (static_cast<u32>(wanted.maxerror) >= static_cast<u32>(clock_max_error_limit))
            return -EINVAL;
        clock_max_error = wanted.maxerror;
    }
    if (modes & ADJ_ESTERROR) {
        if (static_cast<u32>(wanted.esterror) >= static_cast<u32>(clock_max_error_limit))
            return -EINVAL;
        clock_est_error = wanted.esterror;
    }
    if (modes & ADJ_TIMECONST) {
        if (wanted.constant < 0)
            return -EINVAL;
        clock_constant = wanted.constant;
    }
    // Comes after the status and the time constant because apply_offset reads both, so one call
    // can set them and have them used at once.
    if (modes & ADJ_OFFSET) {
        if (int state = apply_offset(wanted))
            result = state;
    }
    if (modes & ADJ_TICK)
        usec_per_tick = wanted.tick;
    return result;
}

bool clock_in_error()
{
    // Apart from a lost sync or a clock fault, the pulse flags count only when the pulse is in
    // use: jitter matters for time, wander and calibration errors for frequency.
    s32 status = clock_status;
    return (status & (STA_UNSYNC | STA_CLOCKERR)) ||
           ((status & (STA_PPSFREQ | STA_PPSTIME)) && !(status & STA_PPSSIGNAL)) ||
           ((status & STA_PPSTIME) && (status & STA_PPSJITTER)) ||
           ((status & STA_PPSFREQ) && (status & (STA_PPSWANDER | STA_PPSERROR)));
}

int adjust_clock_discipline(timex& record)
{
    if (record.modes && !may_set_time())
        return -EPERM;
    s32 slew_before = clock_slew_left;
    // This range and the tick's are checked before anything is changed, so a refusal here leaves
    // the clock as it was.
    if ((record.modes & ADJ_OFFSET) && record.modes != ADJ_OFFSET_SINGLESHOT &&
        (record.offset < -max_offset_argument || record.offset > max_offset_argument))
        return -EINVAL;
    if ((record.modes & ADJ_TICK) && (record.tick < lowest_tick || record.tick > highest_tick))
        return -EINVAL;

    int result;
    {
        irq_guard guard;
        result = apply_modes(record);
        // A refused value keeps its -EINVAL; the error state replaces only the other results.
        if (result != -EINVAL && clock_in_error())
            result = TIME_ERROR;
        // A one-shot request gets back what was left of the earlier slew. Otherwise the offset is
        // scaled down by division, which rounds towards zero: -1 gives 0, where a right shift
        // would give -1.
        record.offset = (record.modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT
                            ? slew_before
                            : clock_phase_offset / (1 << phase_shift);
        record.freq = clock_freq + pps_freq_offset;
        record.maxerror = clock_max_error;
        record.esterror = clock_est_error;
        record.status = clock_status;
        record.constant = clock_constant;
        record.precision = clock_precision;
        record.tolerance = clock_tolerance;
        record.tick = usec_per_tick;
        record.ppsfreq = pps_freq_offset;
        record.jitter = pps_jitter_avg >> 2;
        record.shift = pps_interval_shift;
        record.stabil = pps_stability;
        record.jitcnt = pps_jitter_count;
        record.calcnt = pps_calibration_count;
        record.errcnt = pps_error_count;
        record.stbcnt = pps_stability_count;
    }
    do_gettimeofday(record.time);
    return result;
}

} // namespace

void get_fast_time(timeval& now)
{
    (fast_time_hook ? fast_time_hook : copy_xtime)(now);
}

long sys_time(user_ptr<time_t> where)
{
    // One field read once needs no interrupt guard, unlike copy_xtime, which needs two that match.
    time_t seconds = read_once(xtime.tv_sec);
    if (where && put_user(seconds, where))
        return -EFAULT;
    return seconds;
}

long sys_stime(user_ptr<const time_t> where)
{
    if (!may_set_time())
        return -EPERM;
    time_t seconds;
    if (get_user(seconds, where))
        return -EFAULT;
    if (!clock_holds(seconds))
        return -EINVAL;
    irq_guard guard;
    // The old corrections were measured against the old time, so they go in the same guarded step
    // that sets the new one.
    reset_clock_discipline();
    xtime = {seconds, 0};
    return 0;
}

long sys_gettimeofday(user_ptr<timeval> time, user_ptr<timezone> zone)
{
    if (time) {
        timeval now;
        do_gettimeofday(now);
        if (copy_to_user(time, &now, sizeof now))
            return -EFAULT;
    }
    if (zone && copy_to_user(zone, &sys_tz, sizeof sys_tz))
        return -EFAULT;
    return 0;
}

// Microseconds outside a second would leave `xtime` out of its range.
long sys_settimeofday(user_ptr<const timeval> time, user_ptr<const timezone> zone)
{
    timeval new_time;
    timezone new_zone;
    if (time) {
        if (copy_from_user(&new_time, time, sizeof new_time))
            return -EFAULT;
        // As unsigned, a negative count is refused too: 999999 passes, while 1000000 and -1 do
        // not.
        if (static_cast<unsigned long>(new_time.tv_usec) >= static_cast<unsigned long>(usec_per_second))
            return -EINVAL;
        if (!clock_holds(new_time.tv_sec))
            return -EINVAL;
    }
    if (zone && copy_from_user(&new_zone, zone, sizeof new_zone))
        return -EFAULT;
    // Both copies are in by now, so a bad zone pointer cannot leave the time set. The capability
    // is tested only inside this call, even when both pointers are null.
    return set_time_and_zone(time ? &new_time : nullptr, zone ? &new_zone : nullptr);
}

long sys_adjtimex(user_ptr<timex> record)
{
    timex copy;
    if (copy_from_user(&copy, record, sizeof copy))
        return -EFAULT;
    int result = adjust_clock_discipline(copy);
    // Copied back after a refusal too. If this copy fails, the caller sees -EFAULT although the
    // changes to the clock stay.
    if (copy_to_user(record, &copy, sizeof copy))
        return -EFAULT;
    return result;
}
