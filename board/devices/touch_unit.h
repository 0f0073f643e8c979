// The touch-panel unit: it watches the pen and, while its scan runs and the pen is down, samples the
// panel into two pages of four buffers and an A/D value, taking turns, one page a sample.
//
// Status bits: 0 the pen went down or up, 2 a scan problem (only when a scenario makes one), 3 and 4 a
// page is full, 15 a sample came while its page was still full and was lost; the unit drops 15 once
// neither page is full. Writing a bit of 0-6 clears it. The control register's bit 2 runs the scan; a
// write that leaves it set does not restart a running scan. Bit 13 reads the pen.
#pragma once

#include <board/devices/system_unit.h>

#include <optional>

namespace board {

class touch_unit : public register_unit {
public:
    static constexpr u16 readings = 1 << 10; // the values a side's reading takes

    struct contact {
        std::array<u16, 4> buffers{}; // readings of the panel's four sides
        u16 analog = 0;
    };

    touch_unit(bus& memory, timeline& time, interrupt_unit& interrupts, const system_unit& system);

    void pen_down(const contact& where);
    void move(const contact& where) { where_ = where; }
    void pen_up();
    void make_scan_problem();

    bool pen() const { return down_; }

private:
    u16 read_register(u32 offset) override;
    void write_register(u32 offset, u16 value) override;

    bool clocked() const { return system_.runs(system_unit::clock::touch_panel); }
    bool scanning() const { return control_ & scan_bit; }
    void set_status(u16 status);
    void schedule(duration delay);
    void take_sample();
    duration units(u16 count) const;

    static constexpr u16 scan_bit = 1 << 2;

    interrupt_unit& interrupts_;
    const system_unit& system_;
    timer sampler_;
    bool down_ = false;
    contact where_;
    u16 control_ = 0;
    u16 status_ = 0;
    u16 interval_ = 0;
    u16 stable_ = 0;
    unsigned next_page_ = 0;
    std::array<std::array<u16, 4>, 2> pages_{};
    std::array<u16, 2> analog_{};
};

} // namespace board
