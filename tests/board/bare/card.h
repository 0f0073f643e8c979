// What the programs that drive the CompactFlash card share: the second IDE interface's ports, the status
// bits and commands they use, and the pin whose interrupt the card raises.
#pragma once

#include "bare.h"

namespace card {

inline constexpr u32 ports = 0x15000170, control_port = 0x15000376, empty_ports = 0x150001f0;
enum : u32 { data, error, count, sector, cylinder_low, cylinder_high, select, command = 7 };
enum : u8 { busy = 0x80, ready = 0x40, fault = 0x20, request = 0x08, failed = 0x01 };
enum : u8 {
    identify = 0xec,
    read_sectors = 0x20,
    write_sectors = 0x30,
    read_multiple = 0xc4,
    set_multiple = 0xc6,
};
// The device control register: bit 3 always, and the soft reset.
enum : u8 { interrupts_on = 0x08, soft_reset = 0x04 };

inline constexpr u32 pin = 3; // of the GIU, cascaded into level 1 of the interrupt control unit

inline volatile u8& port(u32 n)
{
    return physical<u8>(ports + n);
}

} // namespace card
