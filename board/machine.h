// The handheld: a processor, RAM and the units, wired together. It knows nothing of the kernel.
//
// A machine lives from one power-on to one ending; to restart is to make another. Whatever it is given, it
// does the same for the same inputs, instruction for instruction.
#pragma once

#include <board/debug/elf_file.h>
#include <board/devices/audio_unit.h>
#include <board/devices/card_controller.h>
#include <board/devices/clock_unit.h>
#include <board/devices/ide_channel.h>
#include <board/devices/lcd.h>
#include <board/devices/serial_unit.h>
#include <board/devices/system_unit.h>
#include <board/devices/touch_unit.h>

namespace board {

struct machine_options {
    u32 ram_megabytes = 16;
    u32 start_time = 1'000'000'000; // what the RTC unit shows at power-on, in seconds
    processor_options cpu;
    system_options system;
};

// How a run has ended. The last five are found by watching the kernel.
enum class ending { none, powered_off, restart, power_cut, oops, panic, hang, stack_overflow, freed_code };

const char* to_string(ending how);

constexpr bool is_crash(ending how)
{
    return how >= ending::oops;
}

class machine : pinned {
public:
    static constexpr u32 most_ram_megabytes = 64;
    static constexpr unsigned card_pin = 3;
    static constexpr unsigned second_drive_pin = 13;
    static constexpr u32 ide0_ports = 0x1f0; // the task file; the control port lies 0x206 above
    static constexpr u32 ide1_ports = 0x170;

    explicit machine(const machine_options& options = {});

    // Does the boot loader's work. Throws if the image does not fit.
    void load(const elf_file& image, const std::vector<std::string>& arguments = {});

    // Runs until the given time, an ending, or a call of `pause` from some callback.
    void run_until(duration limit);
    void pause();
    bool paused() const { return pausing_; }

    // The first ending holds.
    void end(ending how);
    ending ended() const { return ending_; }

    void cut_power() { end(ending::power_cut); }
    void set_bus_error(address_range physical);

    timeline time;
    bus memory;
    processor cpu;
    interrupt_unit interrupts;
    pin_unit pins;
    clock_unit clock;
    system_unit system;
    card_controller card_socket;
    serial_unit serial;
    ide_channel ide0; // hda and hdb
    ide_channel ide1; // hdc, the CompactFlash card, and hdd
    lcd screen;
    touch_unit touch;
    audio_unit audio;

private:
    ending ending_ = ending::none;
    bool pausing_ = false;
};

} // namespace board
