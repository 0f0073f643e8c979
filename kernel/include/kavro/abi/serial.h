// The requests of a serial port: its modem lines, its configuration and its counters.
#pragma once

#include <kavro/abi/types.h>

// Gives the numbers and records through which a program configures a serial port, drives its modem
// lines and reads its counters. A program names an operation by request number and passes this
// record, the counter record or a word of TIOCM bits with it. The flags word combines independent
// bits with a speed field spread over several bits. Field order and width are part of the
// interface, so the reserved members stay even where nothing uses them.
struct rs_port_config {
    s32 type;
    s32 line;
    u32 port;
    u32 irq;
    u32 flags;
    s32 xmit_fifo_size;
    s32 custom_divisor;
    s32 baud_base;
    u16 close_delay; // ticks
    u8 io_type;
    u8 reserved_byte;
    u32 adapter_port;
    u16 closing_wait; // ticks
    u16 reserved_half;
    u32 iomem_base;
    u16 iomem_reg_shift;
    u8 reserved[10];
};

// The last reserved array starts at byte 50 and ends at 60, a multiple of four, so the compiler
// adds no tail padding.
static_assert(sizeof(rs_port_config) == 60);

inline constexpr s32 SERIAL_TYPE_UNKNOWN = 0;
inline constexpr s32 SERIAL_TYPE_16550A = 4;
// The largest value that closing_wait can hold, so it can't also serve as a number of ticks.
inline constexpr u16 SERIAL_CLOSING_WAIT_NONE = 65535;

inline constexpr u32 SERIAL_HANGUP_NOTIFY = 0x1; // an open that a hang-up interrupts fails with EAGAIN
inline constexpr u32 SERIAL_BREAK_IS_SAK = 0x4;
inline constexpr u32 SERIAL_SPLIT_TERMIOS = 0x8; // the callout device keeps settings of its own
inline constexpr u32 SERIAL_SESSION_LOCKOUT = 0x100;
inline constexpr u32 SERIAL_PGRP_LOCKOUT = 0x200;
inline constexpr u32 SERIAL_CALLOUT_NO_HANGUP = 0x400;
inline constexpr u32 SERIAL_WATCH_MODEM = 0x800;
inline constexpr u32 SERIAL_LOW_LATENCY = 0x2000;

// What B38400 means.
inline constexpr u32 SERIAL_SPEED_MASK = 0x1030;
// These are values of one field, not separate flags: SERIAL_SPEED_CUSTOM, 0x30, contains the bits
// of both 57600 and 115200. Mask with SERIAL_SPEED_MASK and compare the whole result; testing a
// single bit would take 460800, 0x1010, for 57600.
inline constexpr u32 SERIAL_SPEED_57600 = 0x10;
inline constexpr u32 SERIAL_SPEED_115200 = 0x20;
inline constexpr u32 SERIAL_SPEED_230400 = 0x1000;
inline constexpr u32 SERIAL_SPEED_460800 = 0x1010;
inline constexpr u32 SERIAL_SPEED_CUSTOM = 0x30;

struct rs_line_counts {
    u32 cts, dsr, rng, dcd;
    u32 rx, tx;
    u32 frame, overrun, parity, brk, buf_overrun;
};

inline constexpr u32 TIOCM_DTR = 0x2;
inline constexpr u32 TIOCM_RTS = 0x4;
inline constexpr u32 TIOCM_CTS = 0x40;
inline constexpr u32 TIOCM_CAR = 0x100;
inline constexpr u32 TIOCM_RNG = 0x200;
inline constexpr u32 TIOCM_DSR = 0x400;
inline constexpr u32 TIOCM_OUT1 = 0x2000;
inline constexpr u32 TIOCM_OUT2 = 0x4000;
inline constexpr u32 TIOCM_LOOP = 0x8000;

inline constexpr unsigned TIOCGSERIAL = 0x5484;
inline constexpr unsigned TIOCSSERIAL = 0x5485;
inline constexpr unsigned TIOCSERCONFIG = 0x5488;
inline constexpr unsigned TIOCSERGWILD = 0x5489;
inline constexpr unsigned TIOCSERSWILD = 0x548a;
inline constexpr unsigned TIOCSERGSTRUCT = 0x548d;
inline constexpr unsigned TIOCSERGETLSR = 0x548e;
inline constexpr unsigned TIOCMIWAIT = 0x5491;
inline constexpr unsigned TIOCGICOUNT = 0x5492;
// TIOCMSET replaces the whole set of output lines, while TIOCMBIS raises and TIOCMBIC drops just
// the lines whose bits are given.
inline constexpr unsigned TIOCMSET = 0x741a;
inline constexpr unsigned TIOCMBIS = 0x741b;
inline constexpr unsigned TIOCMBIC = 0x741c;
inline constexpr unsigned TIOCMGET = 0x741d;

// What TIOCSERGSTRUCT stores.
inline constexpr size_t serial_state_image_size = 208;
