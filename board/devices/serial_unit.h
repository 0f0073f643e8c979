// The serial unit, a 16550A, and the far end of its line. Characters take the time that the programmed rate
// and frame give them, in both directions.
#pragma once

#include <board/devices/interrupt_unit.h>

#include <deque>
#include <string_view>

namespace board {

class serial_unit : public device {
public:
    // These have the values of their bits in the line-status, modem-status and modem-control registers.
    enum class line_error : u8 { parity = 0x04, framing = 0x08, line_break = 0x10 };
    enum class input : u8 { cts = 0x10, dsr = 0x20, ring = 0x40, carrier = 0x80 };
    enum class output : u8 { dtr = 0x01, rts = 0x02 };

    serial_unit(bus& memory, timeline& time, interrupt_unit& interrupts);

    // The far end. It starts with CTS, DSR and the carrier up, and sends only while RTS is up.
    void send(std::string_view bytes);
    void send(u8 byte, line_error error);
    size_t unsent() const { return line_.size(); }
    void set(input line, bool up);
    std::function<void(u8)> on_transmit;

    bool is_up(output line) const { return modem_control_ & u8(line); }
    bool sending_break() const;
    u32 baud() const;
    u8 line_control() const { return line_control_; }
    duration character_time() const;

    u32 read(u32 address, unsigned size) override;
    void write(u32 address, unsigned size, u32 value) override;

private:
    struct character {
        u8 value;
        u8 errors;
    };

    u8 read_register(u32 offset);
    void write_register(u32 offset, u8 value);
    void set_fifo_control(u8 value);
    u8 take_received();
    u8 take_line_status();
    u8 identify() const;
    size_t fifo_size() const;
    u8 data_mask() const;

    void receive(character arrived);
    void arrive();
    void finish_transmitting();
    void update();

    interrupt_unit& interrupts_;
    u16 divisor_ = 120;
    u8 enabled_ = 0;
    u8 fifo_control_ = 0;
    u8 line_control_ = 3;
    u8 modem_control_ = 0;
    u8 modem_status_;
    u8 scratch_ = 0;
    bool overrun_ = false;
    bool timed_out_ = false;
    bool transmitter_wants_data_ = false;
    u8 shifting_out_ = 0;

    std::deque<character> line_;
    std::deque<character> received_;
    std::deque<u8> to_transmit_;
    timer arrival_;
    timer silence_;
    timer departure_;
};

} // namespace board
