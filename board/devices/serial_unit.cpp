/*
 * Moves characters at the pace of the line in both directions. Those sent to the unit wait in
 * line_, arrive one at a time in received_ and leave through the data register. Bytes written
 * there pass through to_transmit_ and shifting_out_ to on_transmit. Register accesses, timers and
 * modem lines all end in update(), which starts an idle direction that has work and recomputes the
 * interrupt.
 */
#include <board/devices/serial_unit.h>

#include <algorithm>
#include <utility>

namespace board {
namespace {

constexpr u32 base = 0x0c000000;
constexpr u32 base_baud = 1152000;
constexpr u32 zero_divisor = 0x10000; // what a divisor of 0 divides by
constexpr size_t fifo_depth = 16;
constexpr s64 least_character_bits = 7; // a start bit, five data bits and a stop bit

enum : u32 {
    data,
    interrupt_enable,
    interrupt_id,
    line_control_register,
    modem_control,
    line_status,
    modem_status,
    scratch
};
// Reads at this offset give the interrupt cause; writes control the FIFOs.
constexpr u32 fifo_control = interrupt_id;

namespace ier {
enum : u8 { received = 1, transmitter_empty = 2, line_status = 4, modem_status = 8, all = 15 };
}
namespace iir {
enum : u8 {
    modem_status = 0,
    none = 1,
    transmitter_empty = 2,
    received = 4,
    line_status = 6,
    timeout = 12,
    fifos_on = 0xc0
};
}
namespace fcr {
enum : u8 { enable = 1, clear_receiver = 2, clear_transmitter = 4, trigger_shift = 6 };
}
namespace lcr {
enum : u8 { word_length = 3, two_stop_bits = 4, parity = 8, send_break = 0x40, divisor_access = 0x80 };
}
namespace lsr {
enum : u8 {
    data_ready = 1,
    overrun = 2,
    holding_empty = 0x20,
    transmitter_idle = 0x40,
    error_in_fifo = 0x80
};
}
constexpr u8 modem_changes = 0x0f;
constexpr u8 loopback = 0x10;
constexpr size_t trigger_levels[] = {1, 4, 8, 14};
constexpr int silent_characters = 4;

} // namespace

serial_unit::serial_unit(bus& memory, timeline& time, interrupt_unit& interrupts)
    : interrupts_(interrupts), modem_status_(u8(input::cts) | u8(input::dsr) | u8(input::carrier)),
      arrival_(time, [this] { arrive(); }), silence_(time, [this] { timed_out_ = true, update(); }),
      departure_(time, [this] { finish_transmitting(); })
{
    memory.attach(base, scratch + 1, *this);
}

void serial_unit::send(std::string_view bytes)
{
    // This queue has no limit, so an overrun depends on how fast characters arrive and are read,
    // not on how many are sent at once.
    for (char byte : bytes)
        line_.push_back({u8(byte), 0});
    update();
}

void serial_unit::send(u8 byte, line_error error)
{
    line_.push_back({byte, u8(error)});
    update();
}

void serial_unit::set(input line, bool up)
{
    bool changed = bool(modem_status_ & u8(line)) != up;
    // Each change flag lies four bits below its line's state. The ring line sets its flag when it
    // drops, not when it rises.
    if (changed && !(line == input::ring && up))
        modem_status_ |= u8(line) >> 4;
    set_bits(modem_status_, u8(line), up);
    update();
}

bool serial_unit::sending_break() const
{
    return line_control_ & lcr::send_break;
}

u32 serial_unit::baud() const
{
    return divisor_ ? base_baud / divisor_ : 0;
}

duration serial_unit::character_time() const
{
    s64 bits = least_character_bits + (line_control_ & lcr::word_length) +
               bool(line_control_ & lcr::two_stop_bits) + bool(line_control_ & lcr::parity);
    // Eight data bits without parity and with one stop bit make 7 + 3 = 10 bits. At a divisor of
    // 120, which is 9600 baud, that takes about 1.04 ms.
    return duration(1s) * bits * (divisor_ ? divisor_ : zero_divisor) / base_baud;
}

size_t serial_unit::fifo_size() const
{
    return fifo_control_ & fcr::enable ? fifo_depth : 1;
}

u8 serial_unit::data_mask() const
{
    // The field counts from five bits: 0 gives 0x1f and 3 gives 0xff.
    return 0xff >> (3 - (line_control_ & lcr::word_length));
}

void serial_unit::receive(character arrived)
{
    arrived.value &= data_mask();
    if (received_.size() < fifo_size())
        received_.push_back(arrived);
    else
        overrun_ = true;
    silence_.start(silent_characters * character_time());
}

void serial_unit::arrive()
{
    receive(line_.front());
    line_.pop_front();
    update();
}

void serial_unit::finish_transmitting()
{
    u8 sent = shifting_out_ & data_mask();
    // In loopback the byte goes to the receiver, and on_transmit is not called.
    if (modem_control_ & loopback)
        receive({sent, 0});
    else if (on_transmit)
        on_transmit(sent);
    update();
}

// Starts whatever can start in either direction, and sets the interrupt.
void serial_unit::update()
{
    // Lowering RTS holds back the next character, but one already on its way still arrives.
    if (!arrival_.running() && !line_.empty() && is_up(output::rts))
        arrival_.start(character_time());
    if (!departure_.running() && !to_transmit_.empty()) {
        shifting_out_ = to_transmit_.front();
        to_transmit_.pop_front();
        // The queue is empty as soon as its last byte begins to go out, so more data can be asked
        // for while that byte is still being sent. This has to be settled before identify() below
        // reads the flag.
        transmitter_wants_data_ = to_transmit_.empty();
        departure_.start(character_time());
    }
    interrupts_.request(irq::serial, identify() != iir::none);
}

u8 serial_unit::identify() const
{
    // With the FIFOs off the size is 1, so one character is enough whatever trigger is set.
    size_t trigger = std::min(fifo_size(), trigger_levels[fifo_control_ >> fcr::trigger_shift]);
    // The checks run in order of priority, so a lower cause is reported once the higher ones are
    // dealt with. Errors count here when their character reaches the front.
    if ((enabled_ & ier::line_status) && (overrun_ || (!received_.empty() && received_.front().errors)))
        return iir::line_status;
    if ((enabled_ & ier::received) && received_.size() >= trigger)
        return iir::received;
    if ((enabled_ & ier::received) && timed_out_ && !received_.empty())
        return iir::timeout;
    if ((enabled_ & ier::transmitter_empty) && transmitter_wants_data_)
        return iir::transmitter_empty;
    if ((enabled_ & ier::modem_status) && (modem_status_ & modem_changes))
        return iir::modem_status;
    return iir::none;
}

u8 serial_unit::take_received()
{
    timed_out_ = false;
    if (received_.empty())
        return 0;
    u8 value = received_.front().value;
    received_.pop_front();
    if (received_.empty())
        silence_.cancel();
    else
        silence_.start(silent_characters * character_time());
    return value;
}

u8 serial_unit::take_line_status()
{
    // Reading clears the overrun and the front character's errors. The scan for errors comes
    // before that, so it still includes the front one.
    u8 status = std::exchange(overrun_, false) ? lsr::overrun : 0;
    if (std::ranges::any_of(received_, &character::errors))
        status |= lsr::error_in_fifo;
    if (!received_.empty())
        status |= lsr::data_ready | std::exchange(received_.front().errors, 0);
    // The holding register can be empty while the last byte is still going out; the transmitter is
    // idle only after that.
    if (to_transmit_.empty())
        status |= lsr::holding_empty | (departure_.running() ? 0 : lsr::transmitter_idle);
    return status;
}

void serial_unit::set_fifo_control(u8 value)
{
    // Switching the FIFOs on or off changes the depth, so both queues are emptied.
    if ((value ^ fifo_control_) & fcr::enable)
        value |= fcr::clear_receiver | fcr::clear_transmitter;
    if (value & fcr::clear_receiver) {
        received_.clear();
        timed_out_ = false;
        silence_.cancel();
    }
    // An already empty queue raises no new request for data. A byte that is being sent is not
    // recalled.
    if ((value & fcr::clear_transmitter) && !to_transmit_.empty()) {
        to_transmit_.clear();
        transmitter_wants_data_ = true;
    }
    fifo_control_ = value;
}

u8 serial_unit::read_register(u32 offset)
{
    // While divisor access is on, the first two offsets hold the divisor's low and high bytes.
    if ((line_control_ & lcr::divisor_access) && offset <= interrupt_enable)
        return divisor_ >> 8 * offset;
    switch (offset) {
    case data:
        return take_received();
    case interrupt_enable:
        return enabled_;
    case interrupt_id: {
        u8 cause = identify();
        // Reading the cause acknowledges the transmitter if that is what it reports; a higher
        // cause leaves the request waiting.
        if (cause == iir::transmitter_empty)
            transmitter_wants_data_ = false;
        return cause | (fifo_control_ & fcr::enable ? iir::fifos_on : 0);
    }
    case line_control_register:
        return line_control_;
    case modem_control:
        return modem_control_;
    case line_status:
        return take_line_status();
    case modem_status:
        // Returns the change flags and clears them, keeping the line states.
        return std::exchange(modem_status_, modem_status_ & ~modem_changes);
    default:
        return scratch_;
    }
}

void serial_unit::write_register(u32 offset, u8 value)
{
    if ((line_control_ & lcr::divisor_access) && offset <= interrupt_enable) {
        divisor_ = offset == data ? (divisor_ & 0xff00) | value : (divisor_ & 0x00ff) | value << 8;
        return;
    }
    switch (offset) {
    case data:
        if (to_transmit_.size() < fifo_size())
            to_transmit_.push_back(value);
        // A byte written to a full queue is dropped. If the transmitter is idle, update() takes
        // the byte at once and sets this flag again.
        transmitter_wants_data_ = false;
        break;
    case interrupt_enable:
        // Newly enabling this interrupt with an empty queue raises it at once. The test needs the
        // old value of enabled_, so it precedes the assignment.
        if (value & ~enabled_ & ier::transmitter_empty)
            transmitter_wants_data_ = to_transmit_.empty();
        enabled_ = value & ier::all;
        break;
    case fifo_control:
        set_fifo_control(value);
        break;
    case line_control_register:
        line_control_ = value;
        break;
    case modem_control:
        modem_control_ = value & 0x1f;
        break;
    case scratch:
        scratch_ = value;
        break;
    }
}

u32 serial_unit::read(u32 address, unsigned)
{
    u8 value = read_register(address - base);
    // Reads can take a character or clear a cause, so the interrupt has to be recomputed after
    // them too.
    update();
    return value;
}

void serial_unit::write(u32 address, unsigned, u32 value)
{
    write_register(address - base, value);
    update();
}

} // namespace board
