// The serial port's terminal side: the two drivers (tts/0 and its callout twin cua/0), opening with
// carrier waits and callout rules, the output ring, the serial requests, /proc/tty/driver/serial and
// the start at boot.

#include "serial.h"

#include <asm/uaccess.h>
#include <kavro/abi/capability.h>
#include <kavro/core/capability.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/resource.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/softirq.h>
#include <kavro/core/timer.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/tty/serial.h>
#include <kavro/vfs/file.h>

namespace {

using namespace uart;

constexpr unsigned serial_minor = 64;
constexpr uintptr_t line0_port = 0xac000000;
constexpr unsigned line0_irq = 17;
constexpr u32 line0_baud_base = 1152000;
constexpr u32 line0_flags = 0x10000040;
constexpr const char* serial_name = "VR41xx Serial driver";
constexpr const char* serial_version = "0.2";
constexpr const char* serial_revision = "1";
constexpr const char* uart_name = "16550A";
constexpr unsigned port_range = 8;
constexpr s32 highest_uart_type = 12;
constexpr s32 fifo_default = 16;

// Types that this driver cannot drive.
bool unusable_type(s32 type)
{
    return type < 0 || type > highest_uart_type || type == 5 || type == 9;
}

// Both drivers point at this one slot and the one count below, so tts/0 and cua/0 share a single
// terminal.
tty_slot rs_table[1];
int rs_refcount = 0;
tty_driver rs_tty_driver;
tty_driver rs_callout_driver;

// Staging page for bytes written from user space, allocated by the first open and shared by all
// writers under the semaphore.
u8* rs_user_copy_page = nullptr;
semaphore rs_user_copy_sem;

rs_port_runtime* runtime_of(tty& terminal)
{
    return static_cast<rs_port_runtime*>(terminal.driver_data);
}

bool is_callout(const tty& terminal)
{
    return terminal.driver->subtype == tty_subtype::callout;
}

// Finds the working record or makes it on the first open, copying the configuration from the
// lasting one. The open is counted first and the count is taken back if memory runs out. Later
// opens reuse the record, and rs_close and rs_hangup leave it in place.
int rs_get_port_runtime(rs_port_runtime*& result)
{
    rs_port_state& state = rs_ports[0];
    state.count++;
    if (state.runtime) {
        result = state.runtime;
        return 0;
    }
    void* memory = kmalloc_zeroed(sizeof(rs_port_runtime), MEM_KERNEL);
    if (!memory) {
        state.count--;
        return -ENOMEM;
    }
    rs_port_runtime& runtime = *new (memory) rs_port_runtime{};
    runtime.port = state.port;
    runtime.flags = state.flags;
    runtime.io_type = state.io_type;
    runtime.xmit_fifo_size = state.xmit_fifo_size;
    runtime.line = state.line;
    runtime.state = &state;
    runtime.close_delay = state.close_delay;
    runtime.closing_wait = state.closing_wait;
    // Bound once to this record, so rs_post_event need only queue the entry.
    runtime.wakeup = {.routine = rs_wakeup_task, .data = &runtime};
    state.runtime = &runtime;
    result = &runtime;
    return 0;
}

// An open that meets a hang-up or a close in progress.
int open_refused(rs_port_runtime& runtime)
{
    // Sleeps until rs_close wakes close_wait at its very end, by which time the closing flag is
    // cleared and a retried open can succeed.
    if (runtime.has(rs_flag::closing))
        interruptible_sleep_on(runtime.close_wait);
    // With hangup_notify the program learns of the hang-up by -EAGAIN; otherwise the open is
    // restarted.
    return runtime.has(rs_flag::hangup_notify) ? -EAGAIN : -ERESTARTSYS;
}

bool ends_open(file& file, rs_port_runtime& runtime)
{
    return tty_hung_up_p(file) || runtime.has(rs_flag::closing);
}

// Decides whether an open may go ahead and marks which device holds the line. The callout device
// does not wait for carrier but must not meet a normal open; a non-blocking or unusable normal
// open does not wait either but must not meet a callout. Other normal opens sleep until the
// callout is gone and carrier is up, or CLOCAL makes carrier irrelevant.
int rs_wait_for_carrier(tty& terminal, file& file, rs_port_runtime& runtime)
{
    rs_port_state& state = *runtime.state;
    if (ends_open(file, runtime))
        return open_refused(runtime);
    if (is_callout(terminal)) {
        if (runtime.has(rs_flag::normal_active))
            return -EBUSY;
        // The lockouts compare against the session and group that rs_open recorded at the last
        // successful open.
        if (runtime.has(rs_flag::callout_active) &&
            ((runtime.has(rs_flag::session_lockout) && runtime.session != current->session) ||
             (runtime.has(rs_flag::pgrp_lockout) && runtime.pgrp != current->pgrp)))
            return -EBUSY;
        runtime.flags |= rs_flag::callout_active;
        return 0;
    }
    if (is_nonblocking(file) || terminal.flags.has(tty_flag::io_error)) {
        if (runtime.has(rs_flag::callout_active))
            return -EBUSY;
        runtime.flags |= rs_flag::normal_active;
        return 0;
    }
    // While a callout is active the terminal carries the callout's settings, so CLOCAL is looked
    // up in the saved normal ones.
    const termios& in_force = runtime.has(rs_flag::callout_active) ? state.normal_termios : *terminal.termios;
    bool carrier_ignored = in_force.c_cflag & CLOCAL;

    int result = 0;
    bool counted_out = false;
    {
        scoped_waiter waiter(runtime.open_wait, task_state::interruptible);
        {
            irq_guard guard;
            // A blocked open must not count as a user, or the callout's close would not reach zero
            // and shut the line down. After a hang-up the count was already reset to 0, so it is
            // left alone, and counted_out remembers which case it was.
            if (!tty_hung_up_p(file)) {
                state.count--;
                counted_out = true;
            }
            runtime.blocked_open++;
        }
        for (;;) {
            // Repeated on every pass, because the lines may have been dropped while this open
            // slept.
            if (!runtime.has(rs_flag::callout_active) && (terminal.termios->c_cflag & CBAUD)) {
                irq_guard guard;
                runtime.rs_out(mcr, runtime.rs_in(mcr) | mcr_dtr | mcr_rts);
            }
            // Comes before the conditions are tested, so that a wake arriving between the tests
            // and the sleep is not lost.
            waiter.prepare();
            // A cleared started flag means that a close or hang-up shut the port down during the
            // sleep, so the open has to begin again.
            if (tty_hung_up_p(file) || !runtime.has(rs_flag::started)) {
                result = runtime.has(rs_flag::hangup_notify) ? -EAGAIN : -ERESTARTSYS;
                break;
            }
            if (!runtime.has(rs_flag::callout_active) && !runtime.has(rs_flag::closing) &&
                (carrier_ignored || (runtime.rs_in(msr) & msr_dcd)))
                break;
            if (waiter.interrupted()) {
                result = -ERESTARTSYS;
                break;
            }
            waiter.sleep();
        }
    }
    // Gives back exactly what was taken above, on failure as well as success.
    if (counted_out)
        state.count++;
    runtime.blocked_open--;
    if (!result)
        runtime.flags |= rs_flag::normal_active;
    return result;
}

// Makes the working record, starts the hardware, then waits for carrier, in that order: the wait
// reads MSR and needs a started port. The terminal must be attached before startup, which takes
// the settings from it and flags errors on it.
int rs_open(tty& terminal, file& file)
{
    if (terminal.index() != 0)
        return -ENODEV;
    rs_port_runtime* made;
    if (int error = rs_get_port_runtime(made))
        return error;
    rs_port_runtime& runtime = *made;
    rs_port_state& state = *runtime.state;
    terminal.driver_data = &runtime;
    runtime.terminal = &terminal;
    terminal.low_latency = runtime.has(rs_flag::low_latency);
    if (!rs_user_copy_page) {
        rs_user_copy_page = static_cast<u8*>(get_zeroed_page(MEM_KERNEL));
        if (!rs_user_copy_page)
            return -ENOMEM;
    }
    if (ends_open(file, runtime))
        return open_refused(runtime);
    if (int error = rs_port_startup(runtime))
        return error;
    if (int error = rs_wait_for_carrier(terminal, file, runtime))
        return error;
    // The first opener under split_termios gets the settings last used on its own device, and the
    // UART is programmed again to match.
    if (state.count == 1 && runtime.has(rs_flag::split_termios)) {
        *terminal.termios = is_callout(terminal) ? state.callout_termios : state.normal_termios;
        rs_set_line(runtime, nullptr);
    }
    // Kept for the callout lockouts, which check later openers against them.
    runtime.session = current->session;
    runtime.pgrp = current->pgrp;
    return 0;
}

void rs_wait_until_sent(tty& terminal, long timeout);
void rs_flush_buffer(tty& terminal);

// Drops one open; the last one drains the output, shuts the port down and releases waiting opens.
// The closing flag covers the whole stretch, since it sleeps: new opens wait for its end, and a
// hang-up in the meantime leaves the shutdown to this function.
void rs_close(tty& terminal, file& file)
{
    rs_port_runtime* held = runtime_of(terminal);
    if (!held)
        return;
    rs_port_runtime& runtime = *held;
    rs_port_state& state = *runtime.state;
    {
        irq_guard guard;
        // rs_hangup has already reset the count and shut the port down, so the close of a hung-up
        // file must not count again.
        if (tty_hung_up_p(file))
            return;
        // The terminal says that this is the last user. Its count is trusted over the port's, so
        // that the shutdown below still happens.
        if (terminal.count == 1 && state.count != 1) {
            printk("rs_close: bad serial port count; tty->count is 1, state->count is %d\n", state.count);
            state.count = 1;
        }
        if (--state.count < 0) {
            printk("rs_close: bad serial port count for ttys%d: %d\n", runtime.line, state.count);
            state.count = 0;
        }
        if (state.count)
            return;
        runtime.flags |= rs_flag::closing;
    }
    // Remembered per device, for the next first open under split_termios.
    if (runtime.has(rs_flag::normal_active))
        state.normal_termios = *terminal.termios;
    if (runtime.has(rs_flag::callout_active))
        state.callout_termios = *terminal.termios;

    terminal.draining = true;
    // Waits for the ring to drain, for at most closing_wait ticks. The wait further down is for
    // what is left in the UART itself.
    if (runtime.closing_wait != SERIAL_CLOSING_WAIT_NONE)
        tty_wait_until_sent(terminal, runtime.closing_wait);
    runtime.ier &= ~ier_rlsi;
    runtime.read_status_mask &= ~lsr_dr;
    if (runtime.has(rs_flag::started)) {
        runtime.rs_out(ier, runtime.ier);
        // Must precede the shutdown, which clears the FIFOs and would cut off the last characters.
        rs_wait_until_sent(terminal, runtime.timeout);
    }
    rs_port_shutdown(runtime);
    rs_flush_buffer(terminal);
    tty_flush_input(terminal);
    terminal.draining = false;
    runtime.event = 0;
    // Interrupt service and the wakeup task both test this pointer and do nothing once it is null.
    runtime.terminal = nullptr;
    if (runtime.blocked_open) {
        // A woken open brings DTR and RTS up again, so the delay decides how long the modem sees
        // them dropped.
        if (runtime.close_delay)
            sleep_ticks(runtime.close_delay, task_state::interruptible);
        wake_queue_interruptible_all(runtime.open_wait);
    }
    runtime.flags &= ~(rs_flag::normal_active | rs_flag::callout_active | rs_flag::closing);
    // Releases opens sleeping in open_refused, after the closing flag is gone.
    wake_queue_interruptible_all(runtime.close_wait);
}

// Copies into the ring and lets the transmit interrupt carry the bytes away. It does not wait for
// room: the result may be less than asked, or 0 with a full ring or an unstarted line.
ssize_t rs_write(tty& terminal, tty_output bytes)
{
    rs_port_runtime* held = runtime_of(terminal);
    if (!held || !held->ring || !rs_user_copy_page)
        return 0;
    rs_port_runtime& runtime = *held;
    size_t queued = 0;
    // Contiguous free space from head. One slot stays empty so that head == tail can mean an empty
    // ring. With head 4090 and tail 10, 15 bytes are free but 6 fit before the end; after those
    // head is 0 and the next pass finds the other 9.
    auto room_to_end = [&] {
        size_t free = (runtime.tail - runtime.head - 1) % rs_ring_size;
        return min(free, rs_ring_size - runtime.head);
    };
    auto put = [&](const u8* from, size_t n) {
        memcpy(runtime.ring + runtime.head, from, n);
        runtime.head = (runtime.head + n) % rs_ring_size;
        queued += n;
    };
    // User memory may fault and sleep, so it cannot be read with interrupts off. The bytes go to
    // the shared page first, and the semaphore keeps two writers from mixing theirs there.
    if (bytes.from_user()) {
        sem_guard guard(rs_user_copy_sem);
        while (queued < bytes.size()) {
            size_t wanted = min(bytes.size() - queued, room_to_end());
            if (!wanted)
                break;
            size_t copied = bytes.fetch(queued, span<u8>(rs_user_copy_page, wanted));
            if (!copied) {
                // A bad address is an error only if nothing was queued; otherwise the short count
                // is returned.
                if (!queued)
                    return -EFAULT;
                break;
            }
            irq_guard off;
            // The copy may have slept, and a hang-up meanwhile gives the ring back.
            if (!runtime.ring)
                return queued;
            // Room is measured again, as the ring may have changed during the copy. Bytes that no
            // longer fit are not counted in queued, so the next pass fetches them again.
            put(rs_user_copy_page, min(copied, room_to_end()));
        }
    } else {
        // Kernel bytes cannot fault, so the whole copy runs with interrupts off and needs no
        // staging page.
        irq_guard guard;
        span<const u8> from = bytes.kernel_bytes();
        while (queued < from.size()) {
            size_t n = min(from.size() - queued, room_to_end());
            if (!n)
                break;
            put(from.data() + queued, n);
        }
    }
    irq_guard guard;
    // Enabling the interrupt is what starts output: an empty transmitter raises it at once. The
    // ring is tested anew because a hang-up may have taken it.
    if (runtime.ring && runtime.head != runtime.tail && !terminal.stopped && !terminal.hw_stopped)
        runtime.enable_transmit_interrupt();
    return queued;
}

// Queues one character without starting output, which rs_flush_chars does after a run of them. The
// character is dropped when 4095 are already queued, for one more would make a full ring look
// empty.
void rs_put_char(tty& terminal, u8 c)
{
    rs_port_runtime* runtime = runtime_of(terminal);
    if (!runtime || !runtime->ring)
        return;
    irq_guard guard;
    if (runtime->queued() >= rs_ring_size - 1)
        return;
    runtime->ring[runtime->head] = c;
    runtime->head = (runtime->head + 1) % rs_ring_size;
}

// Starts output of what rs_put_char has queued, unless the terminal is stopped; rs_start or
// returning CTS will start it then.
void rs_flush_chars(tty& terminal)
{
    rs_port_runtime* runtime = runtime_of(terminal);
    if (!runtime || !runtime->ring || runtime->head == runtime->tail || terminal.stopped ||
        terminal.hw_stopped)
        return;
    irq_guard guard;
    runtime->enable_transmit_interrupt();
}

// At most 4095, for the slot kept empty. Before the first open there is no record, and no room.
size_t rs_write_room(tty& terminal)
{
    rs_port_runtime* runtime = runtime_of(terminal);
    if (!runtime)
        return 0;
    return (runtime->tail - runtime->head - 1) % rs_ring_size;
}

// Counts the ring only; characters already in the UART's FIFO are not included.
size_t rs_chars_in_buffer(tty& terminal)
{
    rs_port_runtime* runtime = runtime_of(terminal);
    return runtime ? runtime->queued() : 0;
}

// Discards what has not yet reached the UART, then wakes writers, since the whole ring is free
// again.
void rs_flush_buffer(tty& terminal)
{
    rs_port_runtime* runtime = runtime_of(terminal);
    if (!runtime)
        return;
    {
        irq_guard guard;
        runtime->head = runtime->tail = 0;
    }
    tty_wake_writers(terminal);
}

// Puts a flow-control character ahead of the ring and enables the transmit interrupt even when
// output is held. There is one slot: a later character replaces one still unsent, and 0 clears it
// without sending.
void rs_send_char(tty& terminal, u8 c)
{
    rs_port_runtime* runtime = runtime_of(terminal);
    if (!runtime)
        return;
    irq_guard guard;
    runtime->x_char = c;
    if (c) {
        runtime->ier |= ier_thri;
        runtime->rs_out(ier, runtime->ier);
    }
}

// Asks the other end to pause, by the STOP character, by dropping RTS, or both, as the settings
// say.
void rs_throttle(tty& terminal)
{
    rs_port_runtime* runtime = runtime_of(terminal);
    if (!runtime)
        return;
    if (terminal.iflag(IXOFF))
        rs_send_char(terminal, terminal.control_char(VSTOP));
    irq_guard guard;
    if (terminal.cflag(CRTSCTS))
        runtime->mcr &= ~mcr_rts;
    runtime->rs_out(mcr, runtime->mcr);
}

// Reverses rs_throttle by whichever means are enabled.
void rs_unthrottle(tty& terminal)
{
    rs_port_runtime* runtime = runtime_of(terminal);
    if (!runtime)
        return;
    if (terminal.iflag(IXOFF)) {
        // A character still waiting here is taken to be the STOP from rs_throttle. The other end
        // has not seen it, so withdrawing it is enough and no START is needed.
        if (runtime->x_char)
            runtime->x_char = 0;
        else
            rs_send_char(terminal, terminal.control_char(VSTART));
    }
    irq_guard guard;
    if (terminal.cflag(CRTSCTS))
        runtime->mcr |= mcr_rts;
    runtime->rs_out(mcr, runtime->mcr);
}

// Masks the transmit interrupt and leaves the ring as it is, so rs_start can go on from the same
// position. Characters already in the FIFO still go out.
void rs_stop(tty& terminal)
{
    rs_port_runtime* runtime = runtime_of(terminal);
    if (!runtime)
        return;
    irq_guard guard;
    if (runtime->ier & ier_thri)
        runtime->disable_transmit_interrupt();
}

void rs_start(tty& terminal)
{
    rs_port_runtime* runtime = runtime_of(terminal);
    if (!runtime)
        return;
    irq_guard guard;
    if (runtime->ring && runtime->head != runtime->tail)
        runtime->enable_transmit_interrupt();
}

// Ends all use of the line at once, without draining. Files still open are recognised as hung up
// in rs_close, which then leaves the zeroed count alone.
void rs_hangup(tty& terminal)
{
    rs_port_runtime* held = runtime_of(terminal);
    if (!held)
        return;
    rs_port_runtime& runtime = *held;
    rs_flush_buffer(terminal);
    // rs_close is under way and does the rest itself; a second shutdown here would pull the port
    // from under its waits.
    if (runtime.has(rs_flag::closing))
        return;
    rs_port_shutdown(runtime);
    runtime.event = 0;
    runtime.state->count = 0;
    runtime.flags &= ~(rs_flag::normal_active | rs_flag::callout_active);
    runtime.terminal = nullptr;
    // Blocked opens wake, find the port no longer started and return.
    wake_queue_interruptible_all(runtime.open_wait);
}

// Changes the break bit in the kept copy of LCR, so the frame bits survive. A later rs_set_line
// writes a frame without that bit and so ends the break.
void rs_break(tty& terminal, bool on)
{
    rs_port_runtime* runtime = runtime_of(terminal);
    if (!runtime || !runtime->port)
        return;
    irq_guard guard;
    if (on)
        runtime->lcr |= lcr_break;
    else
        runtime->lcr &= ~lcr_break;
    runtime->rs_out(lcr, runtime->lcr);
}

// Reprograms the UART after a change of settings, then handles two transitions that the line
// settings do not cover: to or from speed 0, and hardware flow control being switched off.
void rs_termios_changed(tty& terminal, const termios& old)
{
    rs_port_runtime* held = runtime_of(terminal);
    if (!held)
        return;
    rs_port_runtime& runtime = *held;
    const termios& now = *terminal.termios;
    constexpr u32 input_errors = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
    // Control flags and the input flags that feed the status masks are all that reach the
    // hardware; other changes need no work.
    if (now.c_cflag == old.c_cflag && !((now.c_iflag ^ old.c_iflag) & input_errors))
        return;
    rs_set_line(runtime, &old);
    {
        irq_guard guard;
        // Speed 0 is the request to hang up, so DTR and RTS go down. As now refers to the live
        // settings, a speed that rs_set_line put back is what gets tested.
        if ((old.c_cflag & CBAUD) && !(now.c_cflag & CBAUD)) {
            runtime.mcr &= ~(mcr_dtr | mcr_rts);
        } else if (!(old.c_cflag & CBAUD) && (now.c_cflag & CBAUD)) {
            runtime.mcr |= mcr_dtr;
            // RTS stays down if flow control has it down for a throttled terminal; rs_unthrottle
            // will raise it.
            if (!(now.c_cflag & CRTSCTS) || !terminal.flags.has(tty_flag::throttled))
                runtime.mcr |= mcr_rts;
        }
        runtime.rs_out(mcr, runtime.mcr);
    }
    // With CTS no longer watched, no modem interrupt would lift the stop, and pending output would
    // hang.
    if ((old.c_cflag & CRTSCTS) && !(now.c_cflag & CRTSCTS)) {
        terminal.hw_stopped = false;
        rs_start(terminal);
    }
}

// Polls until the FIFO and the shift register are both empty, a signal arrives or time runs out.
// The ring is not looked at.
void rs_wait_until_sent(tty& terminal, long timeout)
{
    rs_port_runtime* held = runtime_of(terminal);
    if (!held)
        return;
    rs_port_runtime& runtime = *held;
    if (runtime.state->type == SERIAL_TYPE_UNKNOWN || runtime.xmit_fifo_size == 0)
        return;
    // About a fifth of one character's time, at least a tick. The 2 added in rs_set_line comes off
    // first: at 50 baud 8N1 the timeout is 322, so 320 / 16 / 5 = 4 ticks.
    long char_time = max((runtime.timeout - 2) / runtime.xmit_fifo_size / 5, 1L);
    if (timeout)
        char_time = min(char_time, timeout);
    // Zero means no limit given. Twice the FIFO time is the cap in either case, so a UART that
    // does not drain cannot hold the caller forever.
    if (timeout == 0 || timeout > 2 * runtime.timeout)
        timeout = 2 * runtime.timeout;
    u32 until = jiffies + timeout;
    while (!(runtime.rs_in(lsr) & lsr_temt)) {
        sleep_ticks(char_time, task_state::interruptible);
        if (signal_pending() || time_after_eq(jiffies, until))
            break;
    }
}

// Serial requests

int rs_get_modem_lines(rs_port_runtime& runtime, unsigned long argument)
{
    u8 status;
    {
        irq_guard guard;
        status = runtime.rs_in(msr);
    }
    u8 control = runtime.mcr;
    u32 lines = (control & mcr_rts ? TIOCM_RTS : 0) | (control & mcr_dtr ? TIOCM_DTR : 0) |
                (control & mcr_out1 ? TIOCM_OUT1 : 0) | (control & mcr_out2 ? TIOCM_OUT2 : 0) |
                (status & msr_dcd ? TIOCM_CAR : 0) | (status & msr_ri ? TIOCM_RNG : 0) |
                (status & msr_dsr ? TIOCM_DSR : 0) | (status & msr_cts ? TIOCM_CTS : 0);
    return put_user(lines, user_ptr<u32>(argument));
}

// TIOCMBIS sets the named lines, TIOCMBIC clears them and TIOCMSET replaces the whole settable
// group. With MCR 0x0b, clearing RTS gives 0x0b & ~0x02 = 0x09.
int rs_set_modem_lines(rs_port_runtime& runtime, unsigned request, unsigned long argument)
{
    u32 lines;
    // User memory is read before interrupts go off, as the access may sleep.
    if (get_user(lines, user_ptr<const u32>(argument)))
        return -EFAULT;
    u8 named = (lines & TIOCM_RTS ? mcr_rts : 0) | (lines & TIOCM_DTR ? mcr_dtr : 0) |
               (lines & TIOCM_OUT1 ? mcr_out1 : 0) | (lines & TIOCM_OUT2 ? mcr_out2 : 0) |
               (lines & TIOCM_LOOP ? mcr_loop : 0);
    constexpr u8 settable = mcr_rts | mcr_dtr | mcr_out1 | mcr_out2 | mcr_loop;
    irq_guard guard;
    switch (request) {
    case TIOCMBIS:
        runtime.mcr |= named;
        break;
    case TIOCMBIC:
        runtime.mcr &= ~named;
        break;
    case TIOCMSET:
        runtime.mcr = (runtime.mcr & ~settable) | named;
        break;
    default:
        return -EINVAL;
    }
    runtime.rs_out(mcr, runtime.mcr);
    return 0;
}

// Reports 1 once the transmitter is wholly empty, shift register included. Bytes still in the ring
// do not change the answer.
int rs_get_lsr(rs_port_runtime& runtime, unsigned long argument)
{
    u8 status;
    {
        irq_guard guard;
        status = runtime.rs_in(lsr);
    }
    return put_user(u32(status & lsr_temt ? 1 : 0), user_ptr<u32>(argument));
}

// Taken from the lasting record, so it also works for a line that is not started. Fields not set
// here go out as zero.
rs_port_config config_of(const rs_port_state& state)
{
    rs_port_config config = {};
    config.type = state.type;
    config.line = state.line;
    config.port = state.port;
    config.irq = state.irq;
    config.flags = state.flags;
    config.xmit_fifo_size = state.xmit_fifo_size;
    config.custom_divisor = state.custom_divisor;
    config.baud_base = state.baud_base;
    config.close_delay = state.close_delay;
    config.io_type = state.io_type;
    config.closing_wait = state.closing_wait;
    return config;
}

int rs_get_port_info(rs_port_runtime& runtime, unsigned long argument)
{
    if (!argument)
        return -EFAULT;
    rs_port_config config = config_of(*runtime.state);
    return copy_to_user(user_ptr<void>(argument), &config, sizeof config) ? -EFAULT : 0;
}

bool known_type(s32 type)
{
    return type != SERIAL_TYPE_UNKNOWN;
}

// Changes the configuration for TIOCSSERIAL. The refusals come before the first store, so a
// rejected request leaves both records unchanged. Afterwards a running port is reprogrammed if its
// speed choice changed, and a stopped one is started, which is how an unusable line is repaired.
int rs_set_port_info(rs_port_runtime& runtime, unsigned long argument)
{
    rs_port_config wanted;
    if (copy_from_user(&wanted, user_ptr<const void>(argument), sizeof wanted))
        return -EFAULT;
    rs_port_state& state = *runtime.state;
    rs_port_state old = state;
    bool moves = wanted.irq != state.irq || wanted.port != state.port;
    // Kept from before the stores below, to tell at the end whether the speed has to be set again.
    u32 old_speed = state.flags & SERIAL_SPEED_MASK;
    int old_divisor = state.custom_divisor;

    // Without the capability, a difference in any field tested here is refused; what can change is
    // the custom divisor and the flags in user_mask.
    if (!capable(capability::sys_admin)) {
        if (moves || static_cast<u32>(wanted.baud_base) != state.baud_base || wanted.type != state.type ||
            wanted.close_delay != state.close_delay || wanted.xmit_fifo_size != state.xmit_fifo_size ||
            ((wanted.flags ^ state.flags) & ~rs_flag::user_mask))
            return -EPERM;
        state.flags = (state.flags & ~rs_flag::user_mask) | (wanted.flags & rs_flag::user_mask);
        runtime.flags = (runtime.flags & ~rs_flag::user_mask) | (wanted.flags & rs_flag::user_mask);
        state.custom_divisor = wanted.custom_divisor;
    } else {
        if (wanted.irq >= rs_irq_count || wanted.baud_base < 9600 || unusable_type(wanted.type))
            return -EINVAL;
        // A new type or a size below 1 gets the default of 16. The size must not be 0, as
        // rs_tx_chars would then send nothing.
        if (wanted.type != state.type || wanted.xmit_fifo_size < 1)
            wanted.xmit_fifo_size = fifo_default;
        // Moving shuts the port down, which must not happen under another opener. This one counts
        // as 1.
        if (moves && state.count > 1)
            return -EBUSY;
        state.baud_base = wanted.baud_base;
        // Bits outside admin_mask are kept, among them the driver's own such as started and
        // closing.
        state.flags = (state.flags & ~rs_flag::admin_mask) | (wanted.flags & rs_flag::admin_mask);
        runtime.flags = (runtime.flags & ~rs_flag::admin_mask) | (wanted.flags & rs_flag::admin_mask);
        state.custom_divisor = wanted.custom_divisor;
        state.close_delay = runtime.close_delay = wanted.close_delay;
        state.closing_wait = runtime.closing_wait = wanted.closing_wait;
        if (runtime.terminal)
            runtime.terminal->low_latency = wanted.flags & rs_flag::low_latency;
        state.xmit_fifo_size = runtime.xmit_fifo_size = wanted.xmit_fifo_size;
        if (known_type(old.type))
            __release_region(ioport_resource, old.port, port_range);
        state.type = wanted.type;
        if (moves) {
            // Must come before the new numbers are stored: the shutdown writes to the old
            // registers and releases the old interrupt.
            rs_port_shutdown(runtime);
            state.irq = wanted.irq;
            state.port = runtime.port = wanted.port;
        }
        if (known_type(state.type))
            __request_region(ioport_resource, state.port, port_range, "serial(set)");
    }
    // There is nothing to start without an address and a type; the configuration is stored all the
    // same.
    if (!state.port || !known_type(state.type))
        return 0;
    if (runtime.has(rs_flag::started)) {
        if ((state.flags & SERIAL_SPEED_MASK) != old_speed || state.custom_divisor != old_divisor) {
            rs_set_alt_speed(runtime);
            rs_set_line(runtime, nullptr);
        }
        return 0;
    }
    return rs_port_startup(runtime);
}

// The working record as a debugger reads it, without its addresses.
struct runtime_image {
    u32 magic, port, adapter_port, flags;
    s32 xmit_fifo_size;
    u32 state, tty;
    s32 read_status_mask, ignore_status_mask, timeout, quot, x_char;
    u16 close_delay, closing_wait, closing_wait2, reserved;
    s32 ier, mcr, lcr, unused;
    u32 event, last_active;
    s32 line, blocked_open, session, pgrp;
    u32 ring, head, tail;
    s32 lock;
    u32 iomem_base;
    u16 iomem_reg_shift, reserved2;
    s32 io_type;
};

// Keeps the memcpy below within its buffer if fields are added.
static_assert(sizeof(runtime_image) <= serial_state_image_size);

int copy_runtime_image(const rs_port_runtime& runtime, unsigned long argument)
{
    // Zeroed to the full size, as all of it is copied out and the fields may not fill it.
    u8 image[serial_state_image_size] = {};
    runtime_image shown = {
        .magic = runtime.magic,
        .port = static_cast<u32>(runtime.port),
        .adapter_port = runtime.adapter_port,
        .flags = runtime.flags,
        .xmit_fifo_size = runtime.xmit_fifo_size,
        .read_status_mask = runtime.read_status_mask,
        .ignore_status_mask = runtime.ignore_status_mask,
        .timeout = static_cast<s32>(runtime.timeout),
        .quot = static_cast<s32>(runtime.quot),
        .x_char = runtime.x_char,
        .close_delay = runtime.close_delay,
        .closing_wait = runtime.closing_wait,
        .ier = runtime.ier,
        .mcr = runtime.mcr,
        .lcr = runtime.lcr,
        .event = runtime.event,
        .last_active = runtime.last_active,
        .line = runtime.line,
        .blocked_open = runtime.blocked_open,
        .session = runtime.session,
        .pgrp = runtime.pgrp,
        .head = runtime.head,
        .tail = runtime.tail,
        .io_type = runtime.io_type,
    };
    memcpy(image, &shown, sizeof shown);
    return copy_to_user(user_ptr<void>(argument), image, sizeof image) ? -EFAULT : 0;
}

// Sleeps until one of the lines named in the mask changes, judged by the interrupt counters and
// not by the line levels, so a quick pulse is noticed too.
int wait_for_modem_change(rs_port_runtime& runtime, u32 mask)
{
    rs_counts before;
    {
        irq_guard guard;
        before = runtime.state->counts;
    }
    for (;;) {
        interruptible_sleep_on(runtime.delta_msr_wait);
        if (signal_pending())
            return -ERESTARTSYS;
        rs_counts now;
        {
            irq_guard guard;
            now = runtime.state->counts;
        }
        // A wake without any change comes from rs_port_shutdown, so the wait ends with an error.
        if (now.rng == before.rng && now.dsr == before.dsr && now.dcd == before.dcd && now.cts == before.cts)
            return -EIO;
        if (((mask & TIOCM_RNG) && now.rng != before.rng) || ((mask & TIOCM_DSR) && now.dsr != before.dsr) ||
            ((mask & TIOCM_CAR) && now.dcd != before.dcd) || ((mask & TIOCM_CTS) && now.cts != before.cts))
            return 0;
        // Some other line changed; compare with the newer counts and sleep again.
        before = now;
    }
}

// Takes the counters in one piece with interrupts off, then copies them out with interrupts on,
// since user memory may fault.
int copy_counts(const rs_port_runtime& runtime, unsigned long argument)
{
    rs_counts counts;
    {
        irq_guard guard;
        counts = runtime.state->counts;
    }
    // The order programs expect differs from that of rs_counts: rx comes before tx, and overrun
    // before parity. The structure therefore cannot be copied as it is.
    const u32 words[] = {counts.cts,    counts.dsr, counts.rng,        counts.dcd,
                         counts.rx,     counts.tx,  counts.frame,      counts.overrun,
                         counts.parity, counts.brk, counts.buf_overrun};
    user_ptr<u32> to(argument);
    for (u32 word : words)
        if (put_user(word, to++))
            return -EFAULT;
    return 0;
}

// These requests work from the records and counters, and TIOCSSERIAL is the way to repair such a
// line. The others get -EIO.
bool works_on_a_dead_line(unsigned request)
{
    return request == TIOCGSERIAL || request == TIOCSSERIAL || request == TIOCSERCONFIG ||
           request == TIOCSERGSTRUCT || request == TIOCMIWAIT || request == TIOCGICOUNT;
}

// Sends each request to its handler. -ENOIOCTLCMD says that the driver does not know the request,
// which is different from a failure.
int rs_ioctl(tty& terminal, file&, unsigned request, unsigned long argument)
{
    rs_port_runtime* held = runtime_of(terminal);
    if (!held)
        return -ENOIOCTLCMD;
    rs_port_runtime& runtime = *held;
    if (!works_on_a_dead_line(request) && terminal.flags.has(tty_flag::io_error))
        return -EIO;
    switch (request) {
    case TIOCMGET:
        return rs_get_modem_lines(runtime, argument);
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMSET:
        return rs_set_modem_lines(runtime, request, argument);
    case TIOCGSERIAL:
        return rs_get_port_info(runtime, argument);
    case TIOCSSERIAL:
        return rs_set_port_info(runtime, argument);
    case TIOCSERGETLSR:
        return rs_get_lsr(runtime, argument);
    case TIOCSERGSTRUCT:
        return copy_runtime_image(runtime, argument);
    case TIOCMIWAIT:
        return wait_for_modem_change(runtime, argument);
    case TIOCGICOUNT:
        return copy_counts(runtime, argument);
    case TIOCSERGWILD:
    case TIOCSERSWILD:
        printk("TIOCSER?WILD ioctl obsolete, ignored.\n");
        return 0;
    }
    return -ENOIOCTLCMD;
}

// /proc/tty/driver/serial

void line_text(proc_text& text, const rs_port_state& state)
{
    text.print("%d: uart:%s port:%lX irq:%d", state.line, uart_name, static_cast<unsigned long>(state.port),
               state.irq);
    if (!state.port || !known_type(state.type)) {
        text.put("\n");
        return;
    }
    u8 status, control;
    {
        irq_guard guard;
        // A temporary record that serves just for its register access, since a line not yet opened
        // has no working one.
        rs_port_runtime probe;
        probe.port = state.port;
        status = probe.rs_in(msr);
        control = state.runtime ? state.runtime->mcr : probe.rs_in(mcr);
    }
    // All six names together take 22 characters, so the buffer has room to spare.
    char lines[64];
    text_writer flags(lines);
    if (control & mcr_rts)
        flags.put("|RTS");
    if (status & msr_cts)
        flags.put("|CTS");
    if (control & mcr_dtr)
        flags.put("|DTR");
    if (status & msr_dsr)
        flags.put("|DSR");
    if (status & msr_dcd)
        flags.put("|CD");
    if (status & msr_ri)
        flags.put("|RI");
    // Computed back from the divisor, so it shows the speed in force: 1152000 / 120 = 9600.
    if (state.runtime && state.runtime->quot)
        text.print(" baud:%d", static_cast<int>(state.baud_base / state.runtime->quot));
    const rs_counts& counts = state.counts;
    text.print(" tx:%d rx:%d", counts.tx, counts.rx);
    if (counts.frame)
        text.print(" fe:%d", counts.frame);
    if (counts.parity)
        text.print(" pe:%d", counts.parity);
    if (counts.brk)
        text.print(" brk:%d", counts.brk);
    if (counts.overrun)
        text.print(" oe:%d", counts.overrun);
    // Each name was put with a bar in front, and + 1 skips the first: |RTS|DTR prints as RTS|DTR.
    // With no line up the text is empty and must not be stepped into.
    text.print(" %s\n", flags.length() ? flags.text() + 1 : "");
}

void rs_serinfo_text(proc_text& text, void*)
{
    text.print("serinfo:1.0 driver:%s%s revision:%s\n", serial_version, "", serial_revision);
    for (const rs_port_state& state : rs_ports)
        line_text(text, state);
}

constexpr tty_operations rs_operations = {
    .open = rs_open,
    .close = rs_close,
    .write = rs_write,
    .put_char = rs_put_char,
    .flush_chars = rs_flush_chars,
    .write_room = rs_write_room,
    .chars_in_buffer = rs_chars_in_buffer,
    .ioctl = rs_ioctl,
    .set_termios = rs_termios_changed,
    .throttle = rs_throttle,
    .unthrottle = rs_unthrottle,
    .stop = rs_stop,
    .start = rs_start,
    .hangup = rs_hangup,
    .break_ctl = rs_break,
    .flush_buffer = rs_flush_buffer,
    .wait_until_sent = rs_wait_until_sent,
    .send_xchar = rs_send_char,
    .read_proc = proc_read<rs_serinfo_text>,
};

// Used at boot, once both drivers are registered, to make the device entries for the line and its
// callout twin.
void announce_line(const rs_port_state& state)
{
    printk(KERN_INFO "ttyS%02d at 0x%04lx (irq = %d) is a %s\n", state.line,
           static_cast<unsigned long>(state.port), state.irq, uart_name);
    tty_register_devfs(rs_tty_driver, 0, rs_tty_driver.minor_start + state.line);
    tty_register_devfs(rs_callout_driver, 0, rs_callout_driver.minor_start + state.line);
}

BOOT_CODE void rs_print_banner()
{
    printk(KERN_INFO "%s version %s%s (%s)\n", serial_name, serial_version, "", serial_revision);
}

BOOT_CODE void rs_boot_init()
{
    slot_timer& poll = timer_table[to_underlying(timer_slot::serial_poll)];
    // A taken timer slot means that another driver owns the serial line, so this one registers
    // nothing.
    if (poll.function) {
        printk("RS_TIMER already set, another serial driver already loaded?\n");
        return;
    }
    init_bh(bottom_half::serial, rs_bottom_half);
    poll = {.expires = 0, .function = rs_poll_timer};
    for (unsigned irq = 0; irq < rs_irq_count; irq++) {
        rs_irq_ports[irq] = nullptr;
        rs_irq_timeouts[irq] = 0;
    }
    rs_print_banner();

    termios settings = tty_std_termios;
    // CLOCAL lets a first open succeed without carrier, and HUPCL drops DTR and RTS at the last
    // close.
    settings.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    rs_tty_driver = {
        .driver_name = "serial",
        .name = "tts/%d",
        .major = tty_major,
        .minor_start = serial_minor,
        .num = 1,
        .type = tty_type::serial,
        .subtype = tty_subtype::normal,
        .init_termios = settings,
        .flags = tty_driver_flag::real_raw | tty_driver_flag::no_devfs,
        .refcount = &rs_refcount,
        .table = rs_table,
        .ops = rs_operations,
    };
    // Copies everything, including the slot table and the count, so the twin differs just in the
    // four fields set below.
    rs_callout_driver = rs_tty_driver;
    rs_callout_driver.name = "cua/%d";
    rs_callout_driver.major = tty_auxiliary_major;
    rs_callout_driver.subtype = tty_subtype::callout;
    // The proc file is offered by the normal driver alone, so the line is not listed twice.
    rs_callout_driver.ops.read_proc = nullptr;
    if (tty_register_driver(rs_tty_driver) < 0)
        panic("Couldn't register serial driver\n");
    if (tty_register_driver(rs_callout_driver) < 0)
        panic("Couldn't register callout driver\n");

    rs_port_state& state = rs_ports[0];
    state = {
        .magic = rs_state_magic,
        .baud_base = line0_baud_base,
        .port = line0_port,
        .irq = line0_irq,
        .flags = line0_flags,
        .type = SERIAL_TYPE_16550A,
        .line = 0,
        .xmit_fifo_size = fifo_default,
        .custom_divisor = 0,
        .close_delay = 50,
        .closing_wait = 3000,
        .normal_termios = rs_tty_driver.init_termios,
        .callout_termios = rs_callout_driver.init_termios,
    };
    if (known_type(state.type))
        announce_line(state);
}

INITCALL(rs_boot_init);

} // namespace

int register_serial(const rs_port_config& config)
{
    irq_guard guard;
    rs_port_state* chosen = nullptr;
    for (rs_port_state& state : rs_ports)
        if (state.port == config.port)
            chosen = &state;
    if (!chosen && !known_type(rs_ports[0].type) && rs_ports[0].count == 0)
        chosen = &rs_ports[0];
    if (!chosen)
        return -1;
    rs_port_state& state = *chosen;
    // A line in use keeps its address and interrupt, as the running port depends on them.
    if (state.count) {
        printk("Couldn't configure serial #%d (port=%ld,irq=%d): device already open\n", state.line,
               static_cast<long>(config.port), config.irq);
        return -1;
    }
    state.irq = config.irq;
    state.port = config.port;
    state.flags = config.flags;
    state.io_type = config.io_type;
    state.iomem_base = config.iomem_base;
    state.iomem_reg_shift = config.iomem_reg_shift;
    // Zero means that the caller does not know the base clock, and the present one stays.
    if (config.baud_base)
        state.baud_base = config.baud_base;
    // A working record left by an earlier open holds copies of these fields, which rs_port_startup
    // and the register access will use.
    if (rs_port_runtime* runtime = state.runtime) {
        runtime->port = state.port;
        runtime->flags = state.flags;
        runtime->io_type = state.io_type;
    }
    state.type = SERIAL_TYPE_16550A;
    state.xmit_fifo_size = fifo_default;
    printk(KERN_INFO "ttyS%02d at %s 0x%04lx (irq = %d) is a %s\n", state.line,
           state.iomem_base ? "iomem" : "port",
           static_cast<unsigned long>(state.iomem_base ? state.iomem_base : state.port), state.irq,
           uart_name);
    tty_register_devfs(rs_tty_driver, 0, rs_tty_driver.minor_start + state.line);
    tty_register_devfs(rs_callout_driver, 0, rs_callout_driver.minor_start + state.line);
    return state.line;
}

void unregister_serial(int line)
{
    if (line != 0)
        return;
    irq_guard guard;
    rs_port_state& state = rs_ports[0];
    // The hang-up comes while the type is still known. Afterwards the unknown type makes
    // rs_port_startup mark an opened line unusable and lets register_serial take the record again.
    if (state.runtime && state.runtime->terminal)
        tty_hangup(*state.runtime->terminal);
    state.type = SERIAL_TYPE_UNKNOWN;
    printk(KERN_INFO "tty%02d unloaded\n", line);
    tty_unregister_devfs(rs_tty_driver, rs_tty_driver.minor_start + line);
    tty_unregister_devfs(rs_callout_driver, rs_callout_driver.minor_start + line);
}
