/*
 * Works out the processor's lines afresh whenever a request, a forced source or a mask changes.
 * Pins, touch panel and audio pass their own masks first and are merged into single level 1 bits,
 * which then pass the level 1 mask. Requests are not latched here, so a source stays active until
 * its unit withdraws it or the force is lifted.
 */
#include <board/devices/interrupt_unit.h>

namespace board {
namespace {

enum : u32 {
    level1_status = 0x080,
    low_pins_status = 0x088,
    level1_mask = 0x08c,
    touch_mask = 0x08e,
    audio_mask = 0x090,
    low_pins_mask = 0x094,
    first_block_end = 0x0a0,
    level2_status = 0x200,
    high_pins_status = 0x202,
    level2_mask = 0x206,
    high_pins_mask = 0x208,
    second_block_end = 0x20c,
};

constexpr unsigned first_level1 = 8;
constexpr unsigned first_level2 = 24;
constexpr unsigned first_high_pin = irq::first_pin + 16;

constexpr u16 level1_bit(unsigned source)
{
    // The tick timer, source 10, becomes bit 2.
    return 1 << (source - first_level1);
}

// The timers bypass the shared line, and so does a level-2 source that this board does not have.
constexpr u16 tick_bit = level1_bit(irq::tick_timer);
constexpr u16 periodic_bit = 1 << 0;
constexpr u16 level2_own_lines = periodic_bit | 1 << 2;
enum : u8 { shared_line = 1 << 2, tick_line = 1 << 3, periodic_line = 1 << 4, hardware_lines = 0xfc };

} // namespace

interrupt_unit::interrupt_unit(bus& memory, processor& cpu) : register_unit(on_chip_base), cpu_(cpu)
{
    memory.attach(on_chip_base + level1_status, first_block_end - level1_status, *this);
    // The block ends where masks_ does, so the offsets attached here stay inside the array.
    memory.attach(on_chip_base + level2_status, second_block_end - level2_status, *this);
}

void interrupt_unit::request(unsigned source, bool active)
{
    if (requested_[source] == active)
        return;
    requested_[source] = active;
    update();
}

void interrupt_unit::request_pins(u32 active)
{
    using sources = decltype(requested_);
    // Replaces all 32 pins at once and keeps the sources below them.
    requested_ = (requested_ & ~(sources(~0u) << irq::first_pin)) | sources(active) << irq::first_pin;
    update();
}

void interrupt_unit::request_touch_panel(u16 causes)
{
    touch_causes_ = causes;
    update();
}

void interrupt_unit::request_audio(u16 causes)
{
    audio_causes_ = causes;
    update();
}

void interrupt_unit::force(unsigned source, bool active)
{
    // Kept apart from the unit's own request, which shows again when the force is lifted.
    forced_.set(source, active);
    update();
}

u16 interrupt_unit::active_from(unsigned first) const
{
    // Cut to 16 bits before the conversion, because to_ulong throws if higher sources are set that
    // do not fit.
    return ((requested_ | forced_) >> first & decltype(forced_)(0xffff)).to_ulong();
}

u16 interrupt_unit::level1() const
{
    // A forced touch panel or audio source enters here directly, past the mask on its causes.
    u16 status = active_from(first_level1);
    if ((active_from(irq::first_pin) & mask(low_pins_mask)) ||
        (active_from(first_high_pin) & mask(high_pins_mask)))
        status |= level1_bit(irq::pins);
    if (touch_causes_ & mask(touch_mask))
        status |= level1_bit(irq::touch_panel);
    if (audio_causes_ & mask(audio_mask))
        status |= level1_bit(irq::audio);
    return status;
}

void interrupt_unit::update()
{
    u16 first = level1() & mask(level1_mask);
    u16 second = active_from(first_level2) & mask(level2_mask);
    // Sources 2 to 7 are lines themselves, so forcing one raises it without a mask.
    u8 lines = active_from(0) & hardware_lines;
    if ((first & ~tick_bit) || (second & ~level2_own_lines))
        lines |= shared_line;
    if (first & tick_bit)
        lines |= tick_line;
    if (second & periodic_bit)
        lines |= periodic_line;
    cpu_.set_interrupt_lines(lines);
}

u16 interrupt_unit::read_register(u32 offset)
{
    switch (offset) {
    case level1_status:
        return level1();
    case level2_status:
        return active_from(first_level2);
    case low_pins_status:
        return active_from(irq::first_pin);
    case high_pins_status:
        return active_from(first_high_pin);
    default:
        return mask(offset);
    }
}

void interrupt_unit::write_register(u32 offset, u16 value)
{
    // A value written to a status register is stored but has no effect, as status reads are
    // computed from the sources.
    mask(offset) = value;
    update();
}

} // namespace board
