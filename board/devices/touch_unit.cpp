/*
 * Turns the pen's position into timed samples that software reads from registers. A new contact,
 * or a control write that starts the scan, arms one timer with the stable time; each sample then
 * arms it again with the interval. Every change of status goes through set_status, which also
 * passes it to the interrupt unit. The position that pen_down and move store is looked at only
 * when a sample is taken.
 */
#include <board/devices/touch_unit.h>

namespace board {
namespace {

enum : u32 {
    control = 0x122,
    interrupt_status = 0x124,
    interval = 0x126,
    stable_time = 0x128,
    first_page = 0x2a0, // two pages of four buffers
    page_end = 0x2b0,
    first_analog = 0x2bc, // one a page
    analog_end = 0x2c0,
};
constexpr u32 page_bytes = 8;

// The widths of the interval and stable-time registers, counted in units.
constexpr u16 interval_mask = 0x7ff;
constexpr u16 stable_time_mask = 0x3f;

enum : u16 {
    pen_change = 1 << 0,
    scan_problem = 1 << 2,
    page0_full = 1 << 3,
    page1_full = 1 << 4,
    acknowledged = 0x7f,
    sample_lost = 1 << 15,
    pen_bit = 1 << 13,
};

constexpr duration unit_time = std::chrono::microseconds(30);

u16 page_full(unsigned page)
{
    return page ? page1_full : page0_full;
}

} // namespace

touch_unit::touch_unit(bus& memory, timeline& time, interrupt_unit& interrupts, const system_unit& system)
    : register_unit(on_chip_base), interrupts_(interrupts), system_(system),
      sampler_(time, [this] { take_sample(); })
{
    memory.attach(on_chip_base + control, stable_time + 2 - control, *this);
    memory.attach(on_chip_base + first_page, analog_end - first_page, *this);
}

duration touch_unit::units(u16 count) const
{
    // A count of 0 is taken as 1, so a scan cannot rearm itself with no delay. An interval of 0
    // gives 30 microseconds; the largest, 2047, gives 61.41 milliseconds.
    return unit_time * std::max<u16>(count, 1);
}

void touch_unit::set_status(u16 status)
{
    if (!(status & (page0_full | page1_full)))
        status &= ~sample_lost;
    status_ = status;
    interrupts_.request_touch_panel(status_);
}

void touch_unit::schedule(duration delay)
{
    if (down_ && scanning() && clocked())
        sampler_.start(delay);
    else
        sampler_.cancel();
}

void touch_unit::pen_down(const contact& where)
{
    where_ = where;
    if (down_)
        return;
    down_ = true;
    if (clocked())
        set_status(status_ | pen_change);
    schedule(units(stable_));
}

void touch_unit::pen_up()
{
    if (!down_)
        return;
    down_ = false;
    if (clocked())
        set_status(status_ | pen_change);
    sampler_.cancel();
}

void touch_unit::make_scan_problem()
{
    set_status(status_ | scan_problem);
}

void touch_unit::take_sample()
{
    unsigned page = next_page_;
    // A lost sample leaves next_page_ alone, so the next one tries the same page again and the
    // pages keep their order.
    if (status_ & page_full(page)) {
        set_status(status_ | sample_lost);
    } else {
        pages_[page] = where_.buffers;
        analog_[page] = where_.analog;
        next_page_ ^= 1;
        set_status(status_ | page_full(page));
    }
    schedule(units(interval_));
}

u16 touch_unit::read_register(u32 offset)
{
    switch (offset) {
    case control:
        return (control_ & ~pen_bit) | (down_ ? pen_bit : 0);
    case interrupt_status:
        return status_;
    case interval:
        return interval_;
    case stable_time:
        return stable_;
    default:
        break;
    }
    // Offset 0x2aa is 10 bytes in: page 1, and buffer 10 % 8 / 2 = 1. The gap from 0x2b0 up to
    // 0x2bc reads as 0.
    if (offset >= first_page && offset < page_end)
        return pages_[(offset - first_page) / page_bytes][(offset - first_page) % page_bytes / 2];
    if (offset >= first_analog && offset < analog_end)
        return analog_[(offset - first_analog) / 2];
    return 0;
}

void touch_unit::write_register(u32 offset, u16 value)
{
    switch (offset) {
    case control: {
        // This has to be taken before control_ changes: only a start from rest goes back to page
        // 0.
        bool was_scanning = scanning();
        control_ = value & ~pen_bit;
        if (!scanning()) {
            sampler_.cancel();
        } else if (!was_scanning) {
            next_page_ = 0;
            schedule(units(stable_));
        }
        break;
    }
    case interrupt_status:
        // The lost-sample bit is outside the mask and goes only in set_status: from 0x8018,
        // writing 0x08 leaves 0x8010, and writing 0x10 then leaves 0.
        set_status(status_ & ~(value & acknowledged));
        break;
    case interval:
        interval_ = value & interval_mask;
        break;
    case stable_time:
        stable_ = value & stable_time_mask;
        break;
    default:
        break;
    }
}

} // namespace board
