/*
 * Answers reads and writes of a few on-chip registers and keeps two live things behind them: a
 * power-switch latch that drives an interrupt request, and a countdown that runs the reset action
 * passed in. Revision and clock speed come from the options and ignore writes. The clock mask is
 * only stored here; runs() gives its bits to other units.
 */
#include <board/devices/system_unit.h>

namespace board {
namespace {

enum : u32 {
    revision = 0x10,
    clock_speed = 0x14,
    clock_mask = 0x60,
    power_interrupt = 0xa0,
    deadman_control = 0xe0,
    deadman_period = 0xe2,
    deadman_clear = 0xe4,
};

} // namespace

system_unit::system_unit(bus& memory, timeline& time, interrupt_unit& interrupts,
                         const system_options& options, timeline::action reset)
    : register_unit(on_chip_base), interrupts_(interrupts), options_(options),
      deadman_(time, std::move(reset))
{
    for (u32 offset :
         {revision, clock_speed, clock_mask, power_interrupt, deadman_control, deadman_period, deadman_clear})
        memory.attach(on_chip_base + offset, 2, *this);
}

void system_unit::press_power_switch()
{
    power_switch_pressed_ = true;
    interrupts_.request(irq::power_switch, true);
}

u16 system_unit::read_register(u32 offset)
{
    switch (offset) {
    case revision:
        return options_.revision;
    case clock_speed:
        return options_.clock_speed;
    case clock_mask:
        return clock_mask_;
    case power_interrupt:
        return power_switch_pressed_;
    case deadman_control:
        return deadman_.running();
    case deadman_period:
        return deadman_seconds_;
    default:
        return 0;
    }
}

void system_unit::write_register(u32 offset, u16 value)
{
    bool set = value & 1;
    switch (offset) {
    case clock_mask:
        clock_mask_ = value;
        break;
    case power_interrupt:
        // Writing 1 clears the latch and writing 0 leaves it, so the request follows the latch and
        // not the value written.
        power_switch_pressed_ &= !set;
        interrupts_.request(irq::power_switch, power_switch_pressed_);
        break;
    case deadman_period:
        deadman_seconds_ = value;
        break;
    case deadman_control:
        if (set && options_.deadman_works)
            deadman_.start(deadman_seconds_ * 1s);
        else
            deadman_.cancel();
        break;
    case deadman_clear:
        // A clear starts the full period over but cannot set a stopped countdown going. A newly
        // written period first counts here or at the next control write.
        if (set && deadman_.running())
            deadman_.start(deadman_seconds_ * 1s);
        break;
    }
}

} // namespace board
