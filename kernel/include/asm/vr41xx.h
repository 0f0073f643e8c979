// The registers of the VR41xx's on-chip units, and its real-time clock.
//
// Where a register comes as a pair, the first covers pins or bits 0-15 and the second 16-31.
#pragma once

#include <asm/io.h>

// Bus control
namespace bcu {
inline constexpr register16 revision{0x0b000010};
inline constexpr register16 clock_speed{0x0b000014};
} // namespace bcu

// Interrupt control. A mask bit of 1 lets the source through.
namespace icu {
inline constexpr register16 level1_status{0x0b000080};
inline constexpr register16 level1_mask{0x0b00008c};
inline constexpr register16 level2_status{0x0b000200};
inline constexpr register16 level2_mask{0x0b000206};
inline constexpr register16 giu_status[] = {{0x0b000088}, {0x0b000202}};
inline constexpr register16 giu_mask[] = {{0x0b000094}, {0x0b000208}};

// The sources within single units.
inline constexpr register16 touch_mask{0x0b00008e};
inline constexpr register16 audio_mask{0x0b000090};
inline constexpr register16 keyboard_mask{0x0b000092};
inline constexpr register16 debug_serial_mask{0x0b000096};
inline constexpr register16 infrared_mask{0x0b00020a};
} // namespace icu

// General-purpose I/O
namespace giu {
inline constexpr register16 output_select[] = {{0x0b000100}, {0x0b000102}};
inline constexpr register16 pin_data[] = {{0x0b000104}, {0x0b000106}};
inline constexpr register16 interrupt_status[] = {{0x0b000108}, {0x0b00010a}};
inline constexpr register16 interrupt_enable[] = {{0x0b00010c}, {0x0b00010e}};
inline constexpr register16 edge_trigger[] = {{0x0b000110}, {0x0b000112}};
inline constexpr register16 active_level[] = {{0x0b000114}, {0x0b000116}};
inline constexpr register16 hold_select[] = {{0x0b000118}, {0x0b00011a}};
inline constexpr register16 output_data = {0x0b00011c};
} // namespace giu

// Real-time clock
namespace rtc {
inline constexpr u32 counts_per_second = 32768;

inline constexpr register16 elapsed_time{0x0b0000c0}; // the lowest of three
inline constexpr register16 long1_period[] = {{0x0b0000d0}, {0x0b0000d2}};
inline constexpr register16 long1_count{0x0b0000d4};
inline constexpr register16 long2_period[] = {{0x0b0000d8}, {0x0b0000da}}; // the periodic timer; 0 stops it

// Writing a 1 clears a bit.
inline constexpr register16 interrupt_status{0x0b0001de};
inline constexpr u16 alarm_interrupt = 0x1;
inline constexpr u16 long1_interrupt = 0x2;
inline constexpr u16 long2_interrupt = 0x4;
} // namespace rtc

// Deadman switch
namespace dsu {
inline constexpr register16 control{0x0b0000e0};
inline constexpr register16 period{0x0b0000e2};
inline constexpr register16 clear{0x0b0000e4};
} // namespace dsu

// Seconds since the epoch at which the elapsed-time counter stood at 0.
extern u32 rtc_epoch_base;

// `counter` is the lowest of a 48-bit counter's three registers.
u32 vr41xx_rtc_read_seconds(register16 counter);
void vr41xx_rtc_write_seconds(u32 seconds, register16 counter);

// Both are 0 where the registers do not tell.
u32 cpu_clock_hz();
u32 bus_clock_hz();

// Adds /proc/giuinfo.
void giuinfo_proc_init();
