// The general-purpose I/O unit: 32 pins, each of which can interrupt. The buttons and the disks are wired
// here.
#pragma once

#include <board/devices/interrupt_unit.h>

namespace board {

class pin_unit : public register_unit {
public:
    pin_unit(bus& memory, interrupt_unit& interrupts);

    void set_input(unsigned pin, bool high);

    // Makes a pin an output, as a boot loader for another model might have.
    void make_output(unsigned pin) { outputs_ |= 1u << pin; }

private:
    u16 read_register(u32 offset) override;
    void write_register(u32 offset, u16 value) override;
    u32* setting(u32 offset);
    u32 levels() const { return (inputs_ & ~outputs_) | (driven_ & outputs_); }
    void update(u32 edges = 0);

    interrupt_unit& interrupts_;
    u32 inputs_ = 0;
    u32 outputs_ = 0;
    u32 driven_ = 0;
    u32 pending_ = 0;
    u32 enabled_ = 0;
    u32 edge_triggered_ = 0;
    u32 active_high_ = ~0u; // as the boot loader leaves it
    u32 held_ = 0;
    u16 output_port_ = 0;
};

} // namespace board
