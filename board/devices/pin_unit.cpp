/*
 * Turns pin levels and edges into pending bits and passes the enabled ones to the interrupt unit.
 * Both input changes and register writes end in update(), so new settings act at once on the
 * present levels.
 */
#include <board/devices/pin_unit.h>

namespace board {
namespace {

// All but the last are pairs, for pins 0-15 and 16-31.
enum : u32 {
    direction = 0x100,
    port_data = 0x104,
    interrupt_status = 0x108,
    interrupt_enable = 0x10c,
    interrupt_type = 0x110,
    interrupt_level = 0x114,
    interrupt_hold = 0x118,
    output_data = 0x11c,
    registers_end = 0x11e,
};

} // namespace

pin_unit::pin_unit(bus& memory, interrupt_unit& interrupts)
    : register_unit(on_chip_base), interrupts_(interrupts)
{
    memory.attach(on_chip_base + direction, registers_end - direction, *this);
}

void pin_unit::set_input(unsigned pin, bool high)
{
    u32 before = inputs_;
    set_bits(inputs_, 1u << pin, high);
    if (inputs_ != before)
        update(inputs_ ^ before);
}

void pin_unit::update(u32 edges)
{
    // Set for level-triggered pins whose input equals their active level.
    u32 at_level = ~(inputs_ ^ active_high_) & ~edge_triggered_;
    // Edge-triggered and held pins stay pending until acknowledged; the others follow their level.
    // An edge counts in either direction, and outputs are excluded. Disabled pins still show as
    // pending.
    pending_ = ((pending_ & (held_ | edge_triggered_)) | at_level | (edges & edge_triggered_)) & ~outputs_;
    interrupts_.request_pins(pending_ & enabled_);
}

u32* pin_unit::setting(u32 offset)
{
    switch (offset & ~3u) {
    case direction:
        return &outputs_;
    case port_data:
        return &driven_;
    case interrupt_status:
        return &pending_;
    case interrupt_enable:
        return &enabled_;
    case interrupt_type:
        return &edge_triggered_;
    case interrupt_level:
        return &active_high_;
    case interrupt_hold:
        return &held_;
    default:
        return nullptr;
    }
}

u16 pin_unit::read_register(u32 offset)
{
    const u32* pins = setting(offset);
    if (!pins)
        return output_port_;
    // The data port shows the input on input pins and the driven value on outputs. Bit 1 of the
    // offset picks the upper half.
    return (pins == &driven_ ? levels() : *pins) >> (offset & 2) * 8;
}

void pin_unit::write_register(u32 offset, u16 value)
{
    unsigned shift = (offset & 2) * 8;
    u32* pins = setting(offset);
    // Writing ones acknowledges pins, but update() sets a level-triggered one again while its
    // level lasts.
    if (pins == &pending_)
        pending_ &= ~(u32(value) << shift);
    else if (pins)
        *pins = (*pins & ~(0xffffu << shift)) | u32(value) << shift;
    else if (offset == output_data)
        output_port_ = value;
    update();
}

} // namespace board
