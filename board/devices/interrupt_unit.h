// The interrupt control unit: it gathers the other units' requests onto the processor's lines.
//
// Sources have the kernel's numbers: 0-7 the processor's lines, 8-23 level 1, 24-39 level 2, 40-71 the pins.
#pragma once

#include <board/cpu/processor.h>

#include <bitset>

namespace board {

namespace irq {
enum : unsigned {
    power_switch = 9,
    tick_timer = 10,
    alarm = 11,
    touch_panel = 13,
    audio = 14,
    pins = 16,
    serial = 17,
    periodic_timer = 24,
    first_pin = 40,
    count = 72,
};
}

class interrupt_unit : public register_unit {
public:
    interrupt_unit(bus& memory, processor& cpu);

    void request(unsigned source, bool active);
    void request_pins(u32 active);

    // These two units have causes of their own, which are masked here.
    void request_touch_panel(u16 causes);
    void request_audio(u16 causes);

    // Holds any source from 2 on active, whatever its unit says: a stuck line, or a scenario's own device.
    void force(unsigned source, bool active);

private:
    u16 read_register(u32 offset) override;
    void write_register(u32 offset, u16 value) override;

    u16 active_from(unsigned first) const;
    u16 level1() const;
    void update();
    u16& mask(u32 offset) { return masks_[offset]; }
    u16 mask(u32 offset) const { return masks_[offset]; }

    processor& cpu_;
    std::bitset<irq::count> requested_;
    std::bitset<irq::count> forced_;
    u16 touch_causes_ = 0;
    u16 audio_causes_ = 0;
    std::array<u16, 0x20c> masks_{}; // by register offset
};

} // namespace board
