// The small on-chip units: revision and clock speed, the clock mask, the power switch and the deadman switch.
#pragma once

#include <board/devices/interrupt_unit.h>

namespace board {

struct system_options {
    u16 revision = 0x2010;
    u16 clock_speed = 0xa012; // 65.536 MHz, and a third of that on the bus
    bool deadman_works = true;
};

class system_unit : public register_unit {
public:
    enum class clock : u16 { touch_panel = 1 << 0, audio = 1 << 2 };

    system_unit(bus& memory, timeline& time, interrupt_unit& interrupts, const system_options& options,
                timeline::action reset);

    bool runs(clock which) const { return clock_mask_ & u16(which); }
    void press_power_switch();

private:
    u16 read_register(u32 offset) override;
    void write_register(u32 offset, u16 value) override;

    interrupt_unit& interrupts_;
    system_options options_;
    u16 clock_mask_ = 0;
    bool power_switch_pressed_ = false;
    u16 deadman_seconds_ = 1;
    timer deadman_;
};

} // namespace board
