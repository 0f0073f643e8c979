// The RTC unit: a 48-bit count of a 32768 Hz crystal with an alarm on it, and two interval timers.
#pragma once

#include <board/devices/interrupt_unit.h>

namespace board {

class clock_unit : public register_unit {
public:
    static constexpr u32 frequency = 32768;

    clock_unit(bus& memory, timeline& time, interrupt_unit& interrupts, u32 start_seconds);

    u64 seconds() const { return elapsed() / frequency; }

private:
    // Counts down from its period to 1, where it interrupts. A period of 0 stops it.
    struct interval_timer {
        interval_timer(clock_unit& unit, u16 cause);
        void set_period(u32 counts);
        u32 count() const;
        void arm();

        clock_unit& unit;
        timer expiry;
        u32 period = 0;
        u64 loaded_at = 0;
    };

    u16 read_register(u32 offset) override;
    void write_register(u32 offset, u16 value) override;

    u64 crystal() const; // counts since power-on
    u64 elapsed() const;
    void arm_alarm();
    void set_causes(u16 causes);

    timeline& time_;
    interrupt_unit& interrupts_;
    u64 elapsed_at_power_on_;
    u64 elapsed_written_ = 0;
    u64 alarm_ = 0;
    u16 causes_ = 0;
    timer alarm_timer_;
    interval_timer tick_;
    interval_timer periodic_;
};

} // namespace board
