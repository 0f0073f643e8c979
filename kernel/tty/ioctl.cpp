// The requests that every terminal understands: those of the core, and the standard discipline's
// settings, flushing and flow control, which other disciplines may hand on to it.
//
// Settings change with interrupts off, since the receive path reads them from the timer bottom half.

#include "tty_internal.h"

#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/vfs/inode.h>

namespace {

// Answers terminal requests by offering each one to the core, then to the driver, then to the line
// discipline, until one of them returns something other than -ENOIOCTLCMD. Requests that affect
// the line first pass the job-control check and most wait for pending output. `terminal` is the
// one the file belongs to and `real` is what `tty_real` makes of it; settings and job control act
// on `real`. New settings, whatever form they arrive in, mostly meet in `tty_change_termios`,
// which applies the locks and tells the discipline, a packet-mode partner and the driver.
constexpr long default_break_ticks = HZ / 4;

// A partial copy counts as a failure, here and in `fetch`.
template <typename T>
int store(const T& value, unsigned long argument)
{
    return copy_to_user(user_ptr<void>(argument), &value, sizeof value) ? -EFAULT : 0;
}

template <typename T>
int fetch(T& value, unsigned long argument)
{
    return copy_from_user(&value, user_ptr<const void>(argument), sizeof value) ? -EFAULT : 0;
}

int store_int(int value, unsigned long argument)
{
    return put_user(value, user_ptr<int>(argument));
}

int fetch_int(int& value, unsigned long argument)
{
    return get_user(value, user_ptr<const int>(argument));
}

bool is_controlling(const tty& terminal)
{
    return current->tty == &terminal;
}

// Feeds one character to the discipline as if it had been received. Another task's terminal needs
// the superuser, since the character could be a command typed into someone else's shell.
int push_input(tty& terminal, unsigned long argument)
{
    if (!is_controlling(terminal) && !is_super_user())
        return -EPERM;
    u8 c;
    if (get_user(c, user_ptr<const u8>(argument)))
        return -EFAULT;
    terminal.ldisc.receive_buf(terminal, span<const u8>(&c, 1), nullptr);
    return 0;
}

int set_window_size(tty& terminal, tty& real, unsigned long argument)
{
    winsize size;
    if (fetch(size, argument))
        return -EFAULT;
    if (size == terminal.winsize)
        return 0;
    if (terminal.pgrp > 0)
        kill_pg(terminal.pgrp, SIGWINCH, true);
    // Both ends may have the same foreground group, which must then get only one signal.
    if (real.pgrp != terminal.pgrp && real.pgrp > 0)
        kill_pg(real.pgrp, SIGWINCH, true);
    terminal.winsize = size;
    real.winsize = size;
    return 0;
}

// Called on a console file, this ends the redirection and needs the superuser. On another terminal
// it starts one, and is refused while one is in force.
int redirect_console(tty& real, file& file)
{
    if (is_console_device(inode_of(file).i_rdev)) {
        if (!is_super_user())
            return -EPERM;
        console_redirect = nullptr;
        return 0;
    }
    if (console_redirect)
        return -EBUSY;
    console_redirect = &real;
    return 0;
}

int give_up_ctty(tty& terminal)
{
    if (!is_controlling(terminal))
        return -ENOTTY;
    // A session leader gives the terminal up for its whole session; another task loses only its
    // own link to it.
    if (current->session_leader)
        tty_drop_ctty(false);
    current->tty = nullptr;
    return 0;
}

// Succeeds without change if the leader's session already owns the terminal. Otherwise the caller
// must be a session leader with no terminal yet.
int take_ctty(tty& terminal, unsigned long steal)
{
    if (current->session_leader && current->session == terminal.session)
        return 0;
    if (!current->session_leader || current->tty)
        return -EPERM;
    if (terminal.session > 0) {
        // Taking a terminal from another session needs both an argument of exactly 1 and the
        // superuser.
        if (steal != 1 || !is_super_user())
            return -EPERM;
        tty_forget_ctty(&terminal);
    }
    current->tty = &terminal;
    current->old_tty_pgrp = 0;
    terminal.session = current->session;
    terminal.pgrp = current->pgrp;
    return 0;
}

// A master may ask about the other end without having it as its controlling terminal.
bool may_ask_about(const tty& terminal, const tty& real)
{
    return terminal.is_master() || is_controlling(real);
}

int set_foreground(tty& real, unsigned long argument)
{
    int refused = tty_check_change(real);
    // An orphaned background group gets -ENOTTY here in place of the -EIO of the check.
    if (refused == -EIO)
        return -ENOTTY;
    if (refused)
        return refused;
    // Needed although the check above passed, because that check also returns 0 for a terminal
    // that is not the caller's.
    if (!current->tty || current->tty != &real || real.session != current->session)
        return -ENOTTY;
    pid_t group;
    if (get_user(group, user_ptr<const pid_t>(argument)))
        return -EFAULT;
    if (group < 0)
        return -EINVAL;
    // Only a group of the caller's own session may come to the foreground.
    if (find_pgrp_session(group) != current->session)
        return -EPERM;
    real.pgrp = group;
    return 0;
}

int tty_send_break(tty& terminal, long ticks)
{
    // Set before looking for signals, so that one arriving just afterwards ends the sleep instead
    // of being missed.
    set_current_state(task_state::interruptible);
    terminal.ops().break_ctl(terminal, true);
    if (!signal_pending())
        schedule_timeout(ticks);
    set_current_state(task_state::running);
    // Reached after a signal too, so an interrupted break does not leave the line held.
    terminal.ops().break_ctl(terminal, false);
    return signal_pending() ? -EINTR : 0;
}

// The requests for breaks go to the driver itself when it cannot send one.
bool break_without_driver_support(tty& terminal, file& file, unsigned request, unsigned long argument,
                                  int& result)
{
    // Passing this test is what lets `core_request` call `break_ctl` without looking: with no such
    // operation, the four break requests are all answered below.
    if (terminal.ops().break_ctl)
        return false;
    auto ioctl = terminal.ops().ioctl;
    switch (request) {
    case TIOCSBRK:
    case TIOCCBRK:
        result = ioctl ? ioctl(terminal, file, request, argument) : -EINVAL;
        return true;
    case TCSBRK:
    case TCSBRKP:
        // A timed break that the driver cannot send counts as done, while the explicit on and off
        // requests report -EINVAL without a driver handler.
        result = ioctl ? ioctl(terminal, file, request, argument) : 0;
        if (result == -ENOIOCTLCMD)
            result = 0;
        return true;
    }
    return false;
}

bool changes_line(unsigned request)
{
    return request == TIOCSETD || request == TIOCSBRK || request == TIOCCBRK || request == TCSBRK ||
           request == TCSBRKP;
}

int core_request(tty& terminal, tty& real, file& file, unsigned request, unsigned long argument)
{
    switch (request) {
    case TIOCSTI:
        return push_input(terminal, argument);
    case TIOCGWINSZ:
        return store(terminal.winsize, argument);
    case TIOCSWINSZ:
        return set_window_size(terminal, real, argument);
    case TIOCCONS:
        return redirect_console(real, file);
    case FIONBIO: {
        int on;
        if (fetch_int(on, argument))
            return -EFAULT;
        if (on)
            file.f_flags |= O_NONBLOCK;
        else
            file.f_flags &= ~O_NONBLOCK;
        return 0;
    }
    case TIOCEXCL:
        terminal.set_flag(tty_flag::exclusive);
        return 0;
    case TIOCNXCL:
        terminal.clear_flag(tty_flag::exclusive);
        return 0;
    case TIOCNOTTY:
        return give_up_ctty(terminal);
    case TIOCSCTTY:
        return take_ctty(terminal, argument);
    case TIOCGPGRP:
        if (!may_ask_about(terminal, real))
            return -ENOTTY;
        return put_user(real.pgrp, user_ptr<pid_t>(argument));
    case TIOCSPGRP:
        return set_foreground(real, argument);
    case TIOCGSID:
        if (!may_ask_about(terminal, real) || real.session <= 0)
            return -ENOTTY;
        return put_user(real.session, user_ptr<pid_t>(argument));
    case TIOCGETD:
        return store_int(terminal.ldisc.num, argument);
    case TIOCSETD: {
        int number;
        if (fetch_int(number, argument))
            return -EFAULT;
        return tty_switch_ldisc(terminal, number);
    }
    case TIOCKAVRO:
        return tty_vt ? tty_vt->subcommand(terminal, argument) : -EINVAL;
    case TIOCTTYGSTRUCT:
        // It holds kernel addresses and the latest input, which may be a password.
        if (!is_super_user())
            return -EPERM;
        return copy_to_user(user_ptr<void>(argument), &terminal, sizeof terminal) ? -EFAULT : 0;
    case TIOCSBRK:
        terminal.ops().break_ctl(terminal, true);
        return 0;
    case TIOCCBRK:
        terminal.ops().break_ctl(terminal, false);
        return 0;
    case TCSBRK:
        // A nonzero argument sends no break. The wait for output in `tty_ioctl` has already
        // happened, so the request then serves as a plain drain.
        return argument ? 0 : tty_send_break(terminal, default_break_ticks);
    case TCSBRKP:
        // The argument counts in units of ten ticks: 3 gives 30 ticks, and 0 gives the default
        // length.
        return tty_send_break(terminal, argument ? static_cast<long>(argument) * 10 : default_break_ticks);
    }
    return -ENOIOCTLCMD;
}

} // namespace

int tty_ioctl(inode& node, file& file, unsigned request, unsigned long argument)
{
    tty* held = static_cast<tty*>(file.private_data);
    if (tty_check_record(held, node.i_rdev, "tty_ioctl"))
        return -EINVAL;
    tty& terminal = *held;
    tty& real = tty_real(terminal);

    int result;
    if (break_without_driver_support(terminal, file, request, argument, result))
        return result;
    if (changes_line(request)) {
        if (int refused = tty_check_change(terminal))
            return refused;
        // Ending a break does not wait for output, so it takes effect at once.
        if (request != TIOCCBRK) {
            tty_wait_until_sent(terminal, 0);
            // The wait returns nothing, so a signal that cut it short has to be looked for here.
            if (signal_pending())
                return -EINTR;
        }
    }
    result = core_request(terminal, real, file, request, argument);
    if (result != -ENOIOCTLCMD)
        return result;
    if (auto ioctl = terminal.ops().ioctl) {
        result = ioctl(terminal, file, request, argument);
        if (result != -ENOIOCTLCMD)
            return result;
    }
    if (auto ioctl = terminal.ldisc.ioctl) {
        result = ioctl(terminal, file, request, argument);
        if (result != -ENOIOCTLCMD)
            return result;
    }
    return -EINVAL;
}

// Zero ticks means no limit. A signal ends the wait early without a result, so callers that care
// test `signal_pending` themselves. A driver that cannot count its pending characters is not
// waited for.
void tty_wait_until_sent(tty& terminal, long ticks)
{
    auto pending = terminal.ops().chars_in_buffer;
    if (!pending)
        return;
    long left = ticks ? ticks : MAX_SCHEDULE_TIMEOUT;
    {
        scoped_waiter waiter(terminal.write_wait, task_state::interruptible);
        for (;;) {
            // Queued before the count is read, so a wake-up between the test and the sleep is not
            // lost.
            waiter.prepare();
            if (waiter.interrupted())
                return;
            if (!pending(terminal))
                break;
            left = waiter.sleep(left);
            if (left == 0)
                break;
        }
    }
    if (terminal.ops().wait_until_sent)
        terminal.ops().wait_until_sent(terminal, left == MAX_SCHEDULE_TIMEOUT ? 0 : left);
}

namespace {

// True only if output flow control is on and uses the customary Ctrl-S and Ctrl-Q, the case in
// which a packet-mode master can act on those keys itself.
bool flow_by_xon_xoff(const termios& settings)
{
    return (settings.c_iflag & IXON) && settings.c_cc[VSTOP] == control_char('S') &&
           settings.c_cc[VSTART] == control_char('Q');
}

// Keeps what the locked record freezes.
void apply_locks(termios& wanted, const termios& old, const termios& locked)
{
    // Frozen bits come from the old value and the others from the new: fresh 1100, previous 0011
    // and frozen 0110 give 1000 | 0010 = 1010.
    auto keep = [](u32 fresh, u32 previous, u32 frozen) { return (fresh & ~frozen) | (previous & frozen); };
    wanted.c_iflag = keep(wanted.c_iflag, old.c_iflag, locked.c_iflag);
    wanted.c_oflag = keep(wanted.c_oflag, old.c_oflag, locked.c_oflag);
    wanted.c_cflag = keep(wanted.c_cflag, old.c_cflag, locked.c_cflag);
    wanted.c_lflag = keep(wanted.c_lflag, old.c_lflag, locked.c_lflag);
    if (locked.c_line)
        wanted.c_line = old.c_line;
    // For control characters any nonzero entry in the locked record freezes the whole character.
    for (size_t i = 0; i < NCCS; i++)
        if (locked.c_cc[i])
            wanted.c_cc[i] = old.c_cc[i];
}

} // namespace

// Installs settings already copied from user space. The record changes as a whole with interrupts
// off; the driver and the discipline are told afterwards and get the old settings to compare with.
void tty_change_termios(tty& terminal, const termios& wanted)
{
    termios old = *terminal.termios;
    n_tty_state& state = terminal.n_tty;
    {
        irq_guard guard;
        termios& settings = *terminal.termios;
        settings = wanted;
        if (terminal.termios_locked)
            apply_locks(settings, old, *terminal.termios_locked);
        else
            printk("Warning?!? termios_locked is NULL.\n");
        // Switching canonical mode either way restarts the line bookkeeping at the read position.
        // Characters already buffered stay, but no longer count as finished lines.
        if ((settings.c_lflag ^ old.c_lflag) & ICANON) {
            state.line_ends = {};
            state.line_start = state.read_tail;
            state.line_count = 0;
            state.erasing = false;
        }
    }
    // Leaving canonical mode can make an unfinished line readable at once, so sleeping readers
    // must look again. The installed flag is tested, not the wanted one, because a lock may have
    // kept the old mode.
    if ((old.c_lflag & ICANON) && !terminal.lflag(ICANON) && state.read_count())
        wake_queue_interruptible_all(terminal.read_wait);

    tty* partner = terminal.link;
    if (partner && partner->packet_mode) {
        bool was = flow_by_xon_xoff(old);
        bool now = flow_by_xon_xoff(*terminal.termios);
        if (was != now) {
            // The two bits exclude each other, so both are cleared before the current one is set.
            terminal.packet_status &= ~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP);
            terminal.packet_status |= now ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
            wake_queue_interruptible_all(partner->read_wait);
        }
    }
    if (terminal.ops().set_termios)
        terminal.ops().set_termios(terminal, old);
    if (terminal.ldisc.set_termios)
        terminal.ldisc.set_termios(terminal, old);
}

namespace {

enum class set_how { now, drain, flush };

// Nothing is installed until the copy and any wait have succeeded, so a bad address or a signal
// leaves the settings as they were.
int set_termios(tty& real, unsigned long argument, set_how how, bool short_form)
{
    if (int refused = tty_check_change(real))
        return refused;
    // Starts from the current settings, because the short form carries only part of them.
    termios wanted = *real.termios;
    if (short_form) {
        termio given;
        if (fetch(given, argument))
            return -EFAULT;
        // Replaces the lower half only: 0x00012345 with 0x6789 becomes 0x00016789, so flags the
        // short form cannot express survive.
        auto low = [](u32 word, u16 half) { return (word & 0xffff0000) | half; };
        wanted.c_iflag = low(wanted.c_iflag, given.c_iflag);
        wanted.c_oflag = low(wanted.c_oflag, given.c_oflag);
        wanted.c_cflag = low(wanted.c_cflag, given.c_cflag);
        wanted.c_lflag = low(wanted.c_lflag, given.c_lflag);
        wanted.c_line = given.c_line;
        // The length is that of the short array, so control characters beyond it keep their
        // values.
        memcpy(wanted.c_cc, given.c_cc, sizeof given.c_cc);
    } else if (fetch(wanted, argument)) {
        return -EFAULT;
    }
    if (how == set_how::flush) {
        ldisc_flush(real);
    } else if (how == set_how::drain) {
        tty_wait_until_sent(real, 0);
        if (signal_pending())
            return -EINTR;
    }
    tty_change_termios(real, wanted);
    return 0;
}

int get_termio(const tty& real, unsigned long argument)
{
    const termios& settings = *real.termios;
    termio shown = {
        .c_iflag = static_cast<u16>(settings.c_iflag),
        .c_oflag = static_cast<u16>(settings.c_oflag),
        .c_cflag = static_cast<u16>(settings.c_cflag),
        .c_lflag = static_cast<u16>(settings.c_lflag),
        .c_line = settings.c_line,
    };
    memcpy(shown.c_cc, settings.c_cc, sizeof shown.c_cc);
    return store(shown, argument);
}

int get_sgttyb(const tty& real, unsigned long argument)
{
    const termios& settings = *real.termios;
    u32 flags = 0;
    // Without line editing, the old interface tells two modes apart by whether keys still raise
    // signals: cbreak if they do, raw if not.
    if (!(settings.c_lflag & ICANON))
        flags |= settings.c_lflag & ISIG ? SG_CBREAK : SG_RAW;
    if (settings.c_lflag & ECHO)
        flags |= SG_ECHO;
    if ((settings.c_oflag & OPOST) && (settings.c_oflag & ONLCR))
        flags |= SG_CRMOD;
    sgttyb shown = {
        .sg_erase = settings.c_cc[VERASE],
        .sg_kill = settings.c_cc[VKILL],
        .sg_flags = flags,
    };
    return store(shown, argument);
}

// Input, output and local flags are built afresh from the few old-style bits, while the control
// flags, and with them the line speed, are kept.
int set_sgttyb(tty& real, unsigned long argument)
{
    if (int refused = tty_check_change(real))
        return refused;
    sgttyb given;
    if (fetch(given, argument))
        return -EFAULT;
    termios wanted = *real.termios;
    wanted.c_cc[VERASE] = given.sg_erase;
    wanted.c_cc[VKILL] = given.sg_kill;
    wanted.c_iflag = ICRNL | IXON;
    wanted.c_oflag = 0;
    wanted.c_lflag = ISIG | ICANON;
    if (given.sg_flags & SG_CBREAK) {
        wanted.c_iflag = 0;
        wanted.c_lflag = ISIG;
    }
    if (given.sg_flags & SG_ECHO)
        wanted.c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    if (given.sg_flags & SG_CRMOD)
        wanted.c_oflag |= OPOST | ONLCR;
    // Handled after cbreak, so raw wins if both are given: signals go off too, while echo flags
    // set above stay.
    if (given.sg_flags & SG_RAW) {
        wanted.c_iflag = 0;
        wanted.c_lflag &= ~(ISIG | ICANON);
    }
    // Outside canonical mode a read returns as soon as one character is there, with no timeout.
    if (!(wanted.c_lflag & ICANON)) {
        wanted.c_cc[VMIN] = 1;
        wanted.c_cc[VTIME] = 0;
    }
    tty_change_termios(real, wanted);
    return 0;
}

int get_ltchars(const tty& real, unsigned long argument)
{
    const u8* cc = real.termios->c_cc;
    ltchars shown = {
        .t_suspc = cc[VSUSP],
        .t_dsuspc = cc[VSUSP],
        .t_rprntc = cc[VREPRINT],
        .t_flushc = cc[VEOL2],
        .t_werasc = cc[VWERASE],
        .t_lnextc = cc[VLNEXT],
    };
    return store(shown, argument);
}

// Written straight into the settings, but what is locked stays.
int set_ltchars(tty& real, unsigned long argument)
{
    ltchars given;
    if (fetch(given, argument))
        return -EFAULT;
    u8* cc = real.termios->c_cc;
    // Null means that nothing is locked.
    const u8* locked = real.termios_locked ? real.termios_locked->c_cc : nullptr;
    auto put = [&](size_t which, u8 value) {
        if (!locked || !locked[which])
            cc[which] = value;
    };
    // Taken only after the copy from user space, which may fault and sleep and so must not run
    // with interrupts off.
    irq_guard guard;
    put(VSUSP, given.t_suspc);
    put(VEOL2, given.t_dsuspc);
    put(VEOL2, given.t_flushc);
    put(VREPRINT, given.t_rprntc);
    put(VWERASE, given.t_werasc);
    put(VLNEXT, given.t_lnextc);
    return 0;
}

int set_soft_carrier(tty& terminal, unsigned long argument)
{
    int on;
    if (fetch_int(on, argument))
        return -EFAULT;
    // A locked carrier flag is left alone, yet the caller is told of success, as with other locked
    // settings.
    if (terminal.termios_locked && (terminal.termios_locked->c_cflag & CLOCAL))
        return 0;
    irq_guard guard;
    if (on)
        terminal.termios->c_cflag |= CLOCAL;
    else
        terminal.termios->c_cflag &= ~CLOCAL;
    return 0;
}

// Sends a flow-control character ahead of ordinary output where the driver has an operation for
// that. A zero character means the key is disabled, and nothing is sent.
void send_priority_char(tty& terminal, u8 c)
{
    if (!c)
        return;
    if (terminal.ops().send_xchar) {
        terminal.ops().send_xchar(terminal, c);
        return;
    }
    // An ordinary write could be held back while output is stopped, so output is started for this
    // one character and then stopped again.
    bool was_stopped = terminal.stopped;
    if (was_stopped)
        tty_start_output(terminal);
    terminal.ops().write(terminal, tty_output(span<const u8>(&c, 1)));
    if (was_stopped)
        tty_stop_output(terminal);
}

// The first two cases hold and release our own output; the last two send the stop or start
// character to ask the other side to do so.
int flow_control(tty& terminal, unsigned long argument)
{
    if (int refused = tty_check_change(terminal))
        return refused;
    switch (argument) {
    case TCOOFF:
        if (!terminal.flow_stopped) {
            terminal.flow_stopped = true;
            tty_stop_output(terminal);
        }
        return 0;
    case TCOON:
        if (terminal.flow_stopped) {
            // Must be cleared first, since `tty_start_output` does nothing while it is set.
            terminal.flow_stopped = false;
            tty_start_output(terminal);
        }
        return 0;
    case TCIOFF:
        send_priority_char(terminal, terminal.control_char(VSTOP));
        return 0;
    case TCION:
        send_priority_char(terminal, terminal.control_char(VSTART));
        return 0;
    }
    return -EINVAL;
}

int flush(tty& terminal, unsigned long argument)
{
    if (int refused = tty_check_change(terminal))
        return refused;
    switch (argument) {
    case TCIFLUSH:
        ldisc_flush(terminal);
        return 0;
    case TCOFLUSH:
        driver_flush(terminal);
        return 0;
    case TCIOFLUSH:
        ldisc_flush(terminal);
        driver_flush(terminal);
        return 0;
    }
    return -EINVAL;
}

// What a read could have now: whole lines in canonical mode, without their end-of-file marks.
int readable_count(tty& terminal)
{
    n_tty_state& state = terminal.n_tty;
    if (!state.canonical)
        return state.read_count();
    if (!state.read_buf || !state.line_count)
        return 0;
    int count = 0;
    irq_guard guard;
    // Ends at the start of the unfinished line. For "ab", a newline, an end-of-file mark and then
    // "cd", the count is 3. A zero byte is a mark only if its line-end bit is set; otherwise it is
    // data. The positions run on freely and are reduced only to index the bitmap, so the test for
    // inequality also holds when they wrap.
    for (u32 at = state.read_tail; at != state.line_start; at++)
        if (!(state.line_ends.test(at % n_tty_state::buffer_size) && state.at(at) == 0))
            count++;
    return count;
}

int set_packet_mode(tty& terminal, unsigned long argument)
{
    if (!terminal.is_master())
        return -ENOTTY;
    int on;
    if (fetch_int(on, argument))
        return -EFAULT;
    if (on) {
        // Clears events from before packet mode, so the master does not read stale ones. Switching
        // it on again while it is on keeps what is pending.
        if (!terminal.packet_mode && terminal.link)
            terminal.link->packet_status = 0;
        terminal.packet_mode = true;
    } else {
        terminal.packet_mode = false;
    }
    return 0;
}

} // namespace

// Settings are read and written on `real`, while flow control, flushing and queue counts act on
// the terminal the file belongs to. Unknown requests return -ENOIOCTLCMD, so the caller can tell
// them from failures.
int n_tty_ioctl(tty& terminal, file&, unsigned request, unsigned long argument)
{
    tty& real = tty_real(terminal);
    switch (request) {
    case TCGETS:
        return store(*real.termios, argument);
    case TCSETS:
        return set_termios(real, argument, set_how::now, false);
    case TCSETSW:
        return set_termios(real, argument, set_how::drain, false);
    case TCSETSF:
        return set_termios(real, argument, set_how::flush, false);
    case TCGETA:
        return get_termio(real, argument);
    case TCSETA:
        return set_termios(real, argument, set_how::now, true);
    case TCSETAW:
        return set_termios(real, argument, set_how::drain, true);
    case TCSETAF:
        return set_termios(real, argument, set_how::flush, true);
    case TCXONC:
        return flow_control(terminal, argument);
    case TCFLSH:
        return flush(terminal, argument);
    case TIOCOUTQ:
        return store_int(terminal.ops().chars_in_buffer ? terminal.ops().chars_in_buffer(terminal) : 0,
                         argument);
    case TIOCINQ:
        return store_int(readable_count(terminal), argument);
    case TIOCGETP:
        return get_sgttyb(real, argument);
    case TIOCSETP:
    case TIOCSETN:
        return set_sgttyb(real, argument);
    case TIOCGLTC:
        return get_ltchars(real, argument);
    case TIOCSLTC:
        return set_ltchars(real, argument);
    case TIOCPKT:
        return set_packet_mode(terminal, argument);
    case TIOCGSOFTCAR:
        return store_int(terminal.cflag(CLOCAL) ? 1 : 0, argument);
    case TIOCSSOFTCAR:
        return set_soft_carrier(terminal, argument);
    case TIOCGLCKTRMIOS:
        return store(*real.termios_locked, argument);
    case TIOCSLCKTRMIOS:
        // Reading the locks is open to all, but changing them needs the superuser, since they bind
        // every later change of settings.
        if (!is_super_user())
            return -EPERM;
        return fetch(*real.termios_locked, argument);
    }
    return -ENOIOCTLCMD;
}
