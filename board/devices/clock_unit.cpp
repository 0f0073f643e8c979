/*
 * Derives a 48-bit elapsed count and two repeating down-counters from the timeline instead of
 * ticking them. Reads compute the values on the spot, and timers are set for the moments when the
 * alarm or a counter comes due. Expiries and acknowledgements pass through set_causes, which keeps
 * the three interrupt requests in step with the cause bits.
 */
#include <board/devices/clock_unit.h>

namespace board {
namespace {

enum : u32 {
    elapsed_time = 0x0c0, // three halves, the lowest first
    alarm_compare = 0x0c8,
    tick_timer = 0x0d0, // two halves of period, then two of count
    periodic_timer = 0x0d8,
    registers_end = 0x0e0,
    interrupt_status = 0x1de,
};

enum : u16 { alarm_cause = 1 << 0, tick_cause = 1 << 1, periodic_cause = 1 << 2 };

constexpr u64 counter_mask = (u64(1) << 48) - 1;
constexpr u32 period_mask = (1 << 24) - 1;
constexpr u64 second = std::nano::den;

// The first moment at which the crystal shows `count`.
duration time_of(u64 count)
{
    constexpr u64 frequency = clock_unit::frequency;
    // Rounded up, since a timer firing a nanosecond early would still see the previous count; at
    // 32768 Hz, for example, count 1 would come at 30518 ns. Whole seconds are split off because a
    // 48-bit count times a billion would overflow 64 bits.
    return duration(count / frequency * second + (count % frequency * second + frequency - 1) / frequency);
}

u64 with_half(u64 whole, unsigned half, u16 value)
{
    return (whole & ~(u64(0xffff) << 16 * half)) | u64(value) << 16 * half;
}

} // namespace

clock_unit::interval_timer::interval_timer(clock_unit& unit, u16 cause)
    : unit(unit), expiry(unit.time_, [this, cause] {
          this->unit.set_causes(this->unit.causes_ | cause);
          arm();
      })
{}

void clock_unit::interval_timer::set_period(u32 counts)
{
    period = counts & period_mask;
    loaded_at = unit.crystal();
    arm();
}

u32 clock_unit::interval_timer::count() const
{
    // Runs from period down to 1 and then reloads, so 0 is read only while the period is 0.
    return period ? period - (unit.crystal() - loaded_at) % period : 0;
}

void clock_unit::interval_timer::arm()
{
    // The interrupt comes as the count reaches 1: a period of 10 loaded at crystal 0 expires at 9,
    // then at 19. At 1 a full period is added, or the timer would be set for the present moment
    // again.
    if (period)
        expiry.start_at(time_of(unit.crystal() + (count() > 1 ? count() - 1 : period)));
    else
        expiry.cancel();
}

clock_unit::clock_unit(bus& memory, timeline& time, interrupt_unit& interrupts, u32 start_seconds)
    : register_unit(on_chip_base), time_(time), interrupts_(interrupts),
      elapsed_at_power_on_(u64(start_seconds) * frequency),
      alarm_timer_(time, [this] { set_causes(causes_ | alarm_cause); }), tick_(*this, tick_cause),
      periodic_(*this, periodic_cause)
{
    memory.attach(on_chip_base + elapsed_time, registers_end - elapsed_time, *this);
    memory.attach(on_chip_base + interrupt_status, 2, *this);
}

u64 clock_unit::crystal() const
{
    u64 now = time_.now().count();
    return now / second * frequency + now % second * frequency / second;
}

u64 clock_unit::elapsed() const
{
    return (elapsed_at_power_on_ + crystal()) & counter_mask;
}

void clock_unit::arm_alarm()
{
    // An alarm at or before the present count does not fire.
    if (alarm_ > elapsed())
        alarm_timer_.start_at(time_of(crystal() + (alarm_ - elapsed())));
    else
        alarm_timer_.cancel();
}

void clock_unit::set_causes(u16 causes)
{
    causes_ = causes;
    interrupts_.request(irq::alarm, causes & alarm_cause);
    interrupts_.request(irq::tick_timer, causes & tick_cause);
    interrupts_.request(irq::periodic_timer, causes & periodic_cause);
}

u16 clock_unit::read_register(u32 offset)
{
    if (offset == interrupt_status)
        return causes_;
    unsigned shift = offset % 8 * 8;
    // Each half comes from a fresh count, so a reader must allow for a carry between its reads.
    if (offset < tick_timer)
        return (offset < alarm_compare ? elapsed() : alarm_) >> shift;
    const interval_timer& which = offset < periodic_timer ? tick_ : periodic_;
    return (u64(which.count()) << 32 | which.period) >> shift;
}

void clock_unit::write_register(u32 offset, u16 value)
{
    constexpr unsigned top_half = 2;
    unsigned half = offset % 8 / 2;
    if (offset == interrupt_status) {
        set_causes(causes_ & ~value);
    } else if (offset < alarm_compare) {
        // The count changes when its top half has been written, so no carry can fall between the halves.
        elapsed_written_ = with_half(elapsed_written_, half, value);
        // The difference may wrap below zero, but elapsed() adds the crystal back: 5 written at
        // crystal 100 stores -95 and reads as 5.
        if (half == top_half)
            elapsed_at_power_on_ = elapsed_written_ - crystal();
        arm_alarm();
    } else if (offset < tick_timer) {
        alarm_ = with_half(alarm_, half, value) & counter_mask;
        arm_alarm();
    } else if (half < top_half) {
        interval_timer& which = offset < periodic_timer ? tick_ : periodic_;
        // Each half written reloads the count at once; writes to the count's own halves are
        // ignored.
        which.set_period(with_half(which.period, half, value));
    }
}

} // namespace board
