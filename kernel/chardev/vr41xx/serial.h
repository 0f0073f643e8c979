// The serial interface unit of the VR41xx, a 16550-compatible UART, offered as one terminal line.
//
// The line's lasting record (`rs_port_state`) holds its configuration and counters; the first open
// makes its working record (`rs_port_runtime`), which the interrupt handler and the terminal share.
// Everything that touches the UART, the ring or the masks runs with interrupts off.
#pragma once

#include <kavro/abi/serial.h>
#include <kavro/tty/tty.h>

namespace uart {
// Register numbers
inline constexpr unsigned rx = 0, tx = 0, divisor_low = 0;
inline constexpr unsigned ier = 1, divisor_high = 1;
inline constexpr unsigned iir = 2, fcr = 2;
inline constexpr unsigned lcr = 3, mcr = 4, lsr = 5, msr = 6;
inline constexpr unsigned unit_control = 8; // the VR41xx unit's own, written 0 at every start

inline constexpr u8 ier_rdi = 0x01, ier_thri = 0x02, ier_rlsi = 0x04, ier_msi = 0x08;
inline constexpr u8 iir_no_interrupt = 0x01;
inline constexpr u8 lsr_dr = 0x01, lsr_oe = 0x02, lsr_pe = 0x04, lsr_fe = 0x08, lsr_bi = 0x10,
                    lsr_thre = 0x20, lsr_temt = 0x40;
inline constexpr u8 msr_dcts = 0x01, msr_ddsr = 0x02, msr_teri = 0x04, msr_ddcd = 0x08, msr_deltas = 0x0f,
                    msr_cts = 0x10, msr_dsr = 0x20, msr_ri = 0x40, msr_dcd = 0x80;
inline constexpr u8 mcr_dtr = 0x01, mcr_rts = 0x02, mcr_out1 = 0x04, mcr_out2 = 0x08, mcr_loop = 0x10;
inline constexpr u8 lcr_two_stop = 0x04, lcr_parity = 0x08, lcr_even = 0x10, lcr_stick = 0x20,
                    lcr_break = 0x40, lcr_dlab = 0x80, lcr_8_bits = 0x03;
inline constexpr u8 fcr_enable = 0x01, fcr_clear_rx = 0x02, fcr_clear_tx = 0x04, fcr_trigger_8 = 0x80;
} // namespace uart

// Port flags: those a program sets, and the driver's own in the top byte.
namespace rs_flag {
inline constexpr u32 hangup_notify = SERIAL_HANGUP_NOTIFY;
inline constexpr u32 break_is_sak = SERIAL_BREAK_IS_SAK;
inline constexpr u32 split_termios = SERIAL_SPLIT_TERMIOS;
inline constexpr u32 session_lockout = SERIAL_SESSION_LOCKOUT;
inline constexpr u32 pgrp_lockout = SERIAL_PGRP_LOCKOUT;
inline constexpr u32 callout_no_hangup = SERIAL_CALLOUT_NO_HANGUP;
inline constexpr u32 watch_modem = SERIAL_WATCH_MODEM;
inline constexpr u32 low_latency = SERIAL_LOW_LATENCY;
inline constexpr u32 user_mask = 0x3430;
inline constexpr u32 admin_mask = 0x3fff;
inline constexpr u32 check_carrier = 0x2000000;
inline constexpr u32 cts_flow = 0x4000000;
inline constexpr u32 closing = 0x8000000;
inline constexpr u32 normal_active = 0x20000000;
inline constexpr u32 callout_active = 0x40000000;
inline constexpr u32 started = 0x80000000;
} // namespace rs_flag

struct rs_counts {
    u32 cts, dsr, rng, dcd, tx, rx, frame, parity, overrun, brk, buf_overrun;
};

inline constexpr u32 rs_state_magic = 0x5302;
inline constexpr u32 rs_runtime_magic = 0x5301;
inline constexpr size_t rs_ring_size = 4096;

struct rs_port_runtime;

struct rs_port_state {
    u32 magic = 0;
    u32 baud_base = 0;
    uintptr_t port = 0;
    unsigned irq = 0;
    u32 flags = 0;
    u32 adapter_port = 0;
    s32 type = SERIAL_TYPE_UNKNOWN;
    int line = 0;
    int revision = 0;
    int xmit_fifo_size = 0;
    int custom_divisor = 0;
    int count = 0; // opens through either device
    uintptr_t iomem_base = 0;
    u16 iomem_reg_shift = 0;
    u16 close_delay = 0;  // ticks before blocked opens are woken after a close
    u16 closing_wait = 0; // ticks for output to drain at close
    rs_counts counts = {};
    termios normal_termios = {};
    termios callout_termios = {};
    int io_type = 0;
    rs_port_runtime* runtime = nullptr;
};

struct rs_port_runtime {
    u32 magic = rs_runtime_magic;
    uintptr_t port = 0;
    u32 adapter_port = 0;
    u32 flags = 0;
    int xmit_fifo_size = 0;
    rs_port_state* state = nullptr;
    tty* terminal = nullptr;
    u8 read_status_mask = 0;
    u8 ignore_status_mask = 0;
    long timeout = 0;
    unsigned quot = 0;
    u8 x_char = 0; // a flow-control character to go out first
    u16 close_delay = 0;
    u16 closing_wait = 0;
    u8 ier = 0, mcr = 0, lcr = 0;
    u32 event = 0;
    u32 last_active = 0;
    int line = 0;
    int blocked_open = 0;
    pid_t session = 0;
    pid_t pgrp = 0;
    u8* ring = nullptr; // one page, positions taken modulo its size
    unsigned head = 0;
    unsigned tail = 0;
    int io_type = 0;
    tq_entry wakeup = {};
    wait_queue open_wait = {};
    wait_queue close_wait = {};
    wait_queue delta_msr_wait = {};
    rs_port_runtime* next_port = nullptr; // on the same interrupt
    rs_port_runtime* prev_port = nullptr;

    u8 rs_in(unsigned reg) const { return *reinterpret_cast<volatile u8*>(port + reg); }
    void rs_out(unsigned reg, u8 value) const { *reinterpret_cast<volatile u8*>(port + reg) = value; }

    bool has(u32 flag) const { return flags & flag; }
    size_t queued() const { return (head - tail) % rs_ring_size; }
    bool output_held() const { return !terminal || terminal->stopped || terminal->hw_stopped; }

    void enable_transmit_interrupt()
    {
        if (!(ier & uart::ier_thri)) {
            ier |= uart::ier_thri;
            rs_out(uart::ier, ier);
        }
    }

    void disable_transmit_interrupt()
    {
        ier &= ~uart::ier_thri;
        rs_out(uart::ier, ier);
    }
};

inline constexpr size_t rs_irq_count = 64;

extern rs_port_state rs_ports[1];
extern rs_port_runtime* rs_irq_ports[rs_irq_count];
extern long rs_irq_timeouts[rs_irq_count];

void rs_post_event(rs_port_runtime& runtime, unsigned event);
void rs_wakeup_task(void* data);
void rs_bottom_half();
void rs_port_intr(int irq, void* device, exception_frame& interrupted);
void rs_set_line(rs_port_runtime& runtime, const termios* old);
int rs_port_startup(rs_port_runtime& runtime);
void rs_port_shutdown(rs_port_runtime& runtime);
void rs_irq_timeout(unsigned irq);
void rs_poll_timer();
void rs_set_alt_speed(rs_port_runtime& runtime);
