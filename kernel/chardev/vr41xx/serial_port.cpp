// The serial port's hardware side: the interrupt path between the UART and the terminal, modem lines
// and flow control, the line settings, the poll timer, and starting and stopping the port.

#include "serial.h"

#include <asm/io.h>
#include <asm/irq.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/softirq.h>
#include <kavro/core/timer.h>
#include <kavro/memory/page_alloc.h>

// A single line. Its record outlives opens and closes: counters, saved settings and the pointer to
// the working record stay here between them.
rs_port_state rs_ports[1];
// Head of the chain of started ports for each interrupt number. Entry 0 holds a port without an
// interrupt, which the poll timer serves.
rs_port_runtime* rs_irq_ports[rs_irq_count];
// Poll interval in ticks for each interrupt number, recomputed by rs_irq_timeout whenever a port
// joins or leaves a chain.
long rs_irq_timeouts[rs_irq_count];

namespace {

using namespace uart;

constexpr register16 clock_mask{0x0b000060};
constexpr u16 serial_clocks = 0x102;

// Bound on the loop in serve_port, so that a UART which keeps reporting a pending interrupt cannot
// hold the processor with interrupts off.
constexpr int max_passes = 258;
// Counted within one call of rs_rx_chars, so a stream of ignored bad characters ends that call
// early.
constexpr int max_ignored = 100;
// Writers are woken once fewer than 256 bytes are queued, which leaves room for a large refill
// while the tail of the ring is still going out.
constexpr size_t wake_writers_below = 256;
constexpr long longest_timeout = 6000;
constexpr u32 strobe_ticks = 10 * HZ;
constexpr unsigned high_fifo_from = 2400;

task_queue rs_task_queue;
// Tick of the last run of rs_poll_timer.
u32 last_strobe = 0;

// Startup calls this before its first register access, and shutdown calls rs_clock_off after its
// last one.
void rs_clock_on()
{
    irq_guard guard;
    clock_mask.set(serial_clocks);
}

void rs_clock_off()
{
    irq_guard guard;
    clock_mask.clear(serial_clocks);
}

// Drains the receiver into the terminal's flip buffer for as long as LSR reports data. The
// caller's status is passed by reference and ends as the last LSR value read, so serve_port
// decides about transmitting on fresh bits.
void rs_rx_chars(rs_port_runtime& runtime, u8& status)
{
    tty& terminal = *runtime.terminal;
    flip_buffer& flip = terminal.flip;
    rs_counts& counts = runtime.state->counts;
    int ignored = 0;
    do {
        // The read comes before the test for room because it is what takes the character out of
        // the UART. Without it a full flip buffer would leave the data-ready bit set and the loop
        // would not end.
        u8 c = runtime.rs_in(rx);
        if (flip.full())
            goto next;
        counts.rx++;
        {
            tty_char_status flag = tty_char_status::normal;
            if (status & (lsr_bi | lsr_pe | lsr_fe | lsr_oe)) {
                if (status & lsr_bi) {
                    // A break also shows up as framing and parity errors; they are dropped so that
                    // one event is counted once.
                    status &= ~(lsr_fe | lsr_pe);
                    counts.brk++;
                } else if (status & lsr_pe) {
                    counts.parity++;
                } else if (status & lsr_fe) {
                    counts.frame++;
                }
                if (status & lsr_oe)
                    counts.overrun++;
                // Ignored characters have been counted above but are not passed on.
                if (status & runtime.ignore_status_mask) {
                    if (++ignored > max_ignored)
                        break;
                    goto next;
                }
                // From here on an error the program did not ask to see has lost its bit, so the
                // character is delivered as a normal one.
                status &= runtime.read_status_mask;
                if (status & lsr_bi) {
                    flag = tty_char_status::line_break;
                    if (runtime.has(rs_flag::break_is_sak))
                        do_SAK(&terminal);
                } else if (status & lsr_pe) {
                    flag = tty_char_status::parity_error;
                } else if (status & lsr_fe) {
                    flag = tty_char_status::framing_error;
                }
            }
            flip.add(c, flag);
            // The character before the overrun arrived well; the mark says that some were lost after it.
            if (status & lsr_oe)
                flip.add(0, tty_char_status::overrun);
        }
    next:
        status = runtime.rs_in(lsr);
    } while (status & lsr_dr);
    tty_flip_buffer_push(terminal);
}

// Feeds the transmitter after LSR has reported it empty, so up to xmit_fifo_size bytes can be
// written without checking again. The transmit interrupt stays enabled while bytes remain and is
// masked once there is nothing to send.
void rs_tx_chars(rs_port_runtime& runtime)
{
    rs_counts& counts = runtime.state->counts;
    // Tested before the held state, so XON or XOFF goes out even while output is stopped. The
    // interrupt is left on, and the next one carries on with the ring or masks itself.
    if (runtime.x_char) {
        runtime.rs_out(tx, exchange(runtime.x_char, 0));
        counts.tx++;
        return;
    }
    if (runtime.head == runtime.tail || runtime.output_held()) {
        runtime.disable_transmit_interrupt();
        return;
    }
    for (int i = 0; i < runtime.xmit_fifo_size; i++) {
        runtime.rs_out(tx, runtime.ring[runtime.tail]);
        runtime.tail = (runtime.tail + 1) % rs_ring_size;
        counts.tx++;
        if (runtime.head == runtime.tail)
            break;
    }
    // Waking writers is left to the bottom half, through the event bit and the task queue.
    if (runtime.queued() < wake_writers_below)
        rs_post_event(runtime, 0);
    if (runtime.head == runtime.tail)
        runtime.disable_transmit_interrupt();
}

// Reading MSR clears its delta bits, so all uses of one change must come from this single read:
// the counters, TIOCMIWAIT sleepers, carrier and CTS flow control.
void rs_modem_status(rs_port_runtime& runtime)
{
    rs_counts& counts = runtime.state->counts;
    tty& terminal = *runtime.terminal;
    u8 status = runtime.rs_in(msr);
    if (status & msr_deltas) {
        if (status & msr_teri)
            counts.rng++;
        if (status & msr_ddsr)
            counts.dsr++;
        if (status & msr_ddcd)
            counts.dcd++;
        if (status & msr_dcts)
            counts.cts++;
        wake_queue_interruptible_all(runtime.delta_msr_wait);
    }
    // Carrier arriving lets blocked opens proceed; carrier lost hangs the terminal up, unless a
    // callout session has asked to be spared.
    if (runtime.has(rs_flag::check_carrier) && (status & msr_ddcd)) {
        if (status & msr_dcd)
            wake_queue_interruptible_all(runtime.open_wait);
        else if (!(runtime.has(rs_flag::callout_active) && runtime.has(rs_flag::callout_no_hangup)))
            tty_hangup(terminal);
    }
    if (runtime.has(rs_flag::cts_flow)) {
        if (terminal.hw_stopped && (status & msr_cts)) {
            terminal.hw_stopped = false;
            // Output resumes through the interrupt: with the transmitter empty, enabling it raises
            // one at once, and rs_tx_chars takes over.
            runtime.ier |= ier_thri;
            runtime.rs_out(ier, runtime.ier);
            rs_post_event(runtime, 0);
        } else if (!terminal.hw_stopped && !(status & msr_cts)) {
            terminal.hw_stopped = true;
            runtime.disable_transmit_interrupt();
        }
    }
}

// The handler's work, for the interrupt and for the poll timer alike.
void serve_port(unsigned irq)
{
    rs_port_runtime* runtime = rs_irq_ports[irq];
    // A closed line has no terminal, and the receive and modem paths dereference it without a
    // check of their own.
    if (!runtime || !runtime->terminal)
        return;
    int passes = 0;
    do {
        u8 status = runtime->rs_in(lsr);
        if (status & lsr_dr)
            rs_rx_chars(*runtime, status);
        rs_modem_status(*runtime);
        if (status & lsr_thre)
            rs_tx_chars(*runtime);
        if (++passes >= max_passes)
            break;
    } while (!(runtime->rs_in(iir) & iir_no_interrupt));
    runtime->last_active = jiffies;
}

struct line_frame {
    u8 lcr;
    unsigned bits;
};

// Turns the termios frame flags into an LCR value and counts the bits per character. The size
// field gives 0 to 3 for 5 to 8 data bits, and 7 stands for start, stop and the first five data
// bits: 8N1 gives LCR 3 and 10 bits, a second stop bit makes it 11.
line_frame frame_of(u32 cflag)
{
    u8 lcr = (cflag & CSIZE) >> 4;
    unsigned bits = 7 + lcr;
    if (cflag & CSTOPB) {
        lcr |= lcr_two_stop;
        bits++;
    }
    if (cflag & PARENB) {
        lcr |= lcr_parity;
        bits++;
    }
    if (!(cflag & PARODD))
        lcr |= lcr_even;
    if (cflag & CMSPAR)
        lcr |= lcr_stick;
    return {lcr, bits};
}

// Divides the base clock by the speed: 1152000 / 9600 = 120. The result can be 0, when the speed
// exceeds the base or the custom divisor is unset, and rs_set_line must handle that before
// dividing by it.
unsigned divisor_for(rs_port_runtime& runtime)
{
    const rs_port_state& state = *runtime.state;
    int baud = tty_get_baud_rate(*runtime.terminal);
    // Speed 0 means hang up, not a rate; the modem lines express it, while the divisor stays
    // usable.
    if (!baud)
        baud = 9600;
    if (baud == 38400 && (runtime.flags & SERIAL_SPEED_MASK) == SERIAL_SPEED_CUSTOM)
        return state.custom_divisor;
    // This speed is really 134.5, that is 269 / 2: with base 1152000 the divisor is 2304000 / 269
    // = 8565, where plain division by 134 would give 8597.
    if (baud == 134)
        return 2 * state.baud_base / 269;
    return state.baud_base / baud;
}

// Derives two filters for rs_rx_chars. The ignore mask drops a character that has one of its bits,
// while the read mask decides which error bits survive to mark a character that is kept.
void set_masks(rs_port_runtime& runtime, const termios& settings)
{
    u32 iflag = settings.c_iflag;
    runtime.read_status_mask = lsr_oe | lsr_thre | lsr_dr;
    if (iflag & INPCK)
        runtime.read_status_mask |= lsr_fe | lsr_pe;
    if (iflag & (BRKINT | PARMRK))
        runtime.read_status_mask |= lsr_bi;
    runtime.ignore_status_mask = 0;
    if (iflag & IGNPAR)
        runtime.ignore_status_mask |= lsr_fe | lsr_pe;
    if (iflag & IGNBRK) {
        runtime.ignore_status_mask |= lsr_bi;
        // Overruns are ignored only when both breaks and parity errors are.
        if (iflag & IGNPAR)
            runtime.ignore_status_mask |= lsr_oe;
    }
    if (!(settings.c_cflag & CREAD))
        runtime.ignore_status_mask |= lsr_dr;
}

// Who may not be told the hardware's trouble is told by an error; an administrator gets a line
// marked unusable, to repair with TIOCSSERIAL.
int refuse_or_mark(rs_port_runtime& runtime, int error)
{
    if (capable(capability::sys_admin)) {
        if (runtime.terminal)
            runtime.terminal->set_flag(tty_flag::io_error);
        return 0;
    }
    return error;
}

// A port without a predecessor is the head, so the table entry moves on to its successor. Call it
// before state.irq changes, since that number finds the chain.
void unlink_from_chain(rs_port_runtime& runtime)
{
    unsigned irq = runtime.state->irq;
    if (runtime.next_port)
        runtime.next_port->prev_port = runtime.prev_port;
    if (runtime.prev_port)
        runtime.prev_port->next_port = runtime.next_port;
    else
        rs_irq_ports[irq] = runtime.next_port;
    runtime.next_port = runtime.prev_port = nullptr;
}

} // namespace

void rs_port_intr(int irq, void*, exception_frame&)
{
    serve_port(irq);
}

// Called with interrupts off. The bit records what happened, and the queue entry makes
// rs_wakeup_task run from the serial bottom half.
void rs_post_event(rs_port_runtime& runtime, unsigned event)
{
    runtime.event |= 1u << event;
    task_queue_add(runtime.wakeup, rs_task_queue);
    bottom_half_mark(bottom_half::serial);
}

void rs_bottom_half()
{
    task_queue_run(rs_task_queue);
}

// The terminal may have been closed between the event and this run, hence the null test.
void rs_wakeup_task(void* data)
{
    rs_port_runtime& runtime = *static_cast<rs_port_runtime*>(data);
    tty* terminal = runtime.terminal;
    if (!terminal)
        return;
    bool wanted;
    {
        // The interrupt handler sets bits in the same word, so test and clear must not be split by
        // it.
        irq_guard guard;
        wanted = runtime.event & 1;
        runtime.event &= ~1u;
    }
    if (wanted)
        tty_wake_writers(*terminal);
}

// Programs speed, frame, interrupt sources and FIFO trigger from the terminal's settings. Passing
// the old settings lets an impossible speed fall back to the previous one; with null it falls back
// to 9600.
void rs_set_line(rs_port_runtime& runtime, const termios* old)
{
    tty* terminal = runtime.terminal;
    if (!terminal || !terminal->termios || !runtime.port)
        return;
    termios& settings = *terminal->termios;
    line_frame frame = frame_of(settings.c_cflag);

    unsigned quot = divisor_for(runtime);
    if (!quot && old) {
        // The old speed is written back into the termios as well, so the program reads the speed
        // really in force.
        settings.c_cflag = (settings.c_cflag & ~CBAUD) | (old->c_cflag & CBAUD);
        quot = divisor_for(runtime);
    }
    if (!quot)
        quot = runtime.state->baud_base / 9600;
    runtime.quot = quot;
    // Time to send a full FIFO, in hundredths of a second, plus 2. At 9600 8N1 with 16 bytes: 16 *
    // 100 * 10 * 120 / 1152000 = 1, so 3.
    runtime.timeout = runtime.xmit_fifo_size * 100 * frame.bits * quot / runtime.state->baud_base + 2;

    runtime.ier &= ~ier_msi;
    if (runtime.has(rs_flag::watch_modem))
        runtime.ier |= ier_msi;
    if (settings.c_cflag & CRTSCTS) {
        runtime.flags |= rs_flag::cts_flow;
        runtime.ier |= ier_msi;
    } else {
        runtime.flags &= ~rs_flag::cts_flow;
    }
    if (settings.c_cflag & CLOCAL) {
        runtime.flags &= ~rs_flag::check_carrier;
    } else {
        runtime.flags |= rs_flag::check_carrier;
        runtime.ier |= ier_msi;
    }
    runtime.rs_out(ier, runtime.ier);
    set_masks(runtime, settings);

    // While the DLAB bit is set, registers 0 and 1 are the divisor and not data and IER. An
    // interrupt handler running in between would read or write the wrong registers.
    irq_guard guard;
    runtime.rs_out(lcr, frame.lcr | lcr_dlab);
    runtime.rs_out(divisor_low, quot & 0xff);
    runtime.rs_out(divisor_high, quot >> 8);
    runtime.rs_out(lcr, frame.lcr);
    runtime.lcr = frame.lcr;
    // Slow lines keep the one-byte trigger so that characters are not held back; at 2400 and above
    // the receiver interrupts at 8 bytes.
    bool fast = runtime.state->baud_base / quot >= high_fifo_from;
    runtime.rs_out(fcr, fast ? fcr_enable | fcr_trigger_8 : fcr_enable);
}

void rs_set_alt_speed(rs_port_runtime& runtime)
{
    tty* terminal = runtime.terminal;
    if (!terminal)
        return;
    switch (runtime.flags & SERIAL_SPEED_MASK) {
    case SERIAL_SPEED_57600:
        terminal->alt_speed = 57600;
        break;
    case SERIAL_SPEED_115200:
        terminal->alt_speed = 115200;
        break;
    case SERIAL_SPEED_230400:
        terminal->alt_speed = 230400;
        break;
    case SERIAL_SPEED_460800:
        terminal->alt_speed = 460800;
        break;
    default: // 38400 is itself again, or the custom divisor, which the line settings take from the flags
        terminal->alt_speed = 0;
        break;
    }
}

// Brings the UART up and links the port into its interrupt chain. Success can also mean an
// unusable line: with no port, an unknown type or an administrator's failed start, it returns 0
// with the io_error flag set on the terminal.
int rs_port_startup(rs_port_runtime& runtime)
{
    u8* page = static_cast<u8*>(get_zeroed_page(MEM_KERNEL));
    if (!page)
        return -ENOMEM;
    rs_port_state& state = *runtime.state;
    tty* terminal = runtime.terminal;
    {
        irq_guard guard;
        // Already running, so the new page is surplus. The test needs interrupts off, as the flag
        // is shared state.
        if (runtime.has(rs_flag::started)) {
            free_pages(page, 0);
            return 0;
        }
        rs_clock_on();
        runtime.rs_out(unit_control, 0);
        if (!state.port || state.type == SERIAL_TYPE_UNKNOWN) {
            if (terminal)
                terminal->set_flag(tty_flag::io_error);
            free_pages(page, 0);
            return 0;
        }
        if (runtime.ring)
            free_pages(page, 0);
        else
            runtime.ring = page;
        runtime.rs_out(fcr, fcr_clear_rx | fcr_clear_tx);
        // All ones is what a bus with no device answers; a working 16550 does not have every LSR
        // bit set at once here.
        if (runtime.rs_in(lsr) == 0xff) {
            printk("LSR safety check engaged!\n");
            return refuse_or_mark(runtime, -ENODEV);
        }
    }
    // Claiming the interrupt may sleep, so interrupts stay on meanwhile.
    unsigned irq = state.irq;
    if (rs_port_runtime* first = rs_irq_ports[irq]) {
        if (!first->next_port)
            return -EBUSY;
    } else if (irq) {
        if (int error = request_irq(irq, rs_port_intr, irq_flag::shared, "serial", &rs_irq_ports[irq]))
            return refuse_or_mark(runtime, error);
    }

    irq_guard guard;
    // The port goes in at the head of the chain, so the old head gets a predecessor and the new
    // one has none.
    runtime.prev_port = nullptr;
    runtime.next_port = rs_irq_ports[irq];
    if (runtime.next_port)
        runtime.next_port->prev_port = &runtime;
    rs_irq_ports[irq] = &runtime;
    rs_irq_timeout(irq);

    (void)runtime.rs_in(rx);
    (void)runtime.rs_in(iir);
    (void)runtime.rs_in(msr);
    // This also clears DLAB, so that the IER write below reaches IER and not the divisor.
    runtime.rs_out(lcr, lcr_8_bits);
    runtime.mcr = 0;
    if (terminal && (terminal->termios->c_cflag & CBAUD))
        runtime.mcr = mcr_dtr | mcr_rts;
    // OUT2 goes with interrupt operation; a polled port on interrupt 0 leaves it off.
    if (irq)
        runtime.mcr |= mcr_out2;
    runtime.rs_out(mcr, runtime.mcr);
    runtime.ier = ier_msi | ier_rlsi | ier_rdi;
    runtime.rs_out(ier, runtime.ier);
    (void)runtime.rs_in(lsr);
    (void)runtime.rs_in(rx);
    (void)runtime.rs_in(iir);
    (void)runtime.rs_in(msr);

    if (terminal)
        terminal->clear_flag(tty_flag::io_error);
    runtime.head = runtime.tail = 0;
    arm_timer_slot(timer_slot::serial_poll, jiffies + 2, rs_poll_timer);
    rs_set_alt_speed(runtime);
    rs_set_line(runtime, nullptr);
    // Set last, since the flag tells other code that the ring, the interrupt and the registers are
    // ready.
    runtime.flags |= rs_flag::started;
    return 0;
}

// Undoes rs_port_startup. Without the started flag it does nothing, so a close after a hang-up may
// call it again.
void rs_port_shutdown(rs_port_runtime& runtime)
{
    if (!runtime.has(rs_flag::started))
        return;
    rs_port_state& state = *runtime.state;
    unsigned irq = state.irq;
    irq_guard guard;
    // Sleepers in TIOCMIWAIT wake to unchanged counters and return -EIO.
    wake_queue_interruptible_all(runtime.delta_msr_wait);
    unlink_from_chain(runtime);
    rs_irq_timeout(irq);
    if (irq) {
        // An empty chain gives the interrupt up. With a single port left it is claimed again
        // without the shared flag.
        rs_port_runtime* first = rs_irq_ports[irq];
        if (!first) {
            free_irq(irq, &rs_irq_ports[irq]);
        } else if (!first->next_port) {
            free_irq(irq, &rs_irq_ports[irq]);
            if (int error = request_irq(irq, rs_port_intr, {}, "serial", &rs_irq_ports[irq]))
                printk("serial shutdown: request_irq: error %d  Couldn't reacquire IRQ.\n", error);
        }
    }
    // Writers test the ring pointer with interrupts off, and find it null from here on.
    if (runtime.ring)
        free_pages(exchange(runtime.ring, nullptr), 0);
    runtime.ier = 0;
    runtime.rs_out(ier, 0);
    runtime.mcr &= ~mcr_out2;
    runtime.rs_out(lcr, runtime.rs_in(lcr) & ~lcr_break);
    tty* terminal = runtime.terminal;
    // HUPCL asks for the modem to be hung up on the last close; without it DTR and RTS stay as
    // they were.
    if (!terminal || terminal->cflag(HUPCL))
        runtime.mcr &= ~(mcr_dtr | mcr_rts);
    runtime.rs_out(mcr, runtime.mcr);
    runtime.rs_out(fcr, fcr_enable | fcr_clear_rx | fcr_clear_tx);
    runtime.rs_out(fcr, 0);
    (void)runtime.rs_in(rx);
    if (terminal)
        terminal->set_flag(tty_flag::io_error);
    rs_clock_off();
    runtime.flags &= ~rs_flag::started;
}

// The shortest FIFO time on the chain, at most 6000 ticks and at least 1. A polled port gets half,
// so the FIFO is visited before it has run dry.
void rs_irq_timeout(unsigned irq)
{
    long timeout = longest_timeout;
    for (rs_port_runtime* each = rs_irq_ports[irq]; each; each = each->next_port)
        timeout = min(timeout, each->timeout);
    if (irq == 0)
        timeout /= 2;
    rs_irq_timeouts[irq] = max(timeout, 1L);
}

// Backs up the interrupts and drives the port on interrupt 0. If strobe_ticks have passed since
// the last run, every port in use is served as though it had interrupted, which recovers a lost
// interrupt. Each run arms the next.
void rs_poll_timer()
{
    if (jiffies - last_strobe >= strobe_ticks) {
        for (unsigned irq = 0; irq < rs_irq_count; irq++) {
            if (rs_irq_ports[irq]) {
                irq_guard guard;
                serve_port(irq);
            }
        }
    }
    last_strobe = jiffies;
    u32 next = jiffies + strobe_ticks;
    if (rs_irq_ports[0]) {
        {
            irq_guard guard;
            serve_port(0);
        }
        next = jiffies + rs_irq_timeouts[0] - 2;
    }
    arm_timer_slot(timer_slot::serial_poll, next, rs_poll_timer);
}
