// The standard line discipline's reads, writes and polls.
//
// One reader at a time holds `read_sem` for its whole read. While it is awake inside, the flip buffer
// holds deliveries back; a flush may still come (^C on a pseudo terminal, TCFLSH, a hang-up), so a copy
// that slept takes its characters only if the positions were not set anew meanwhile.

#include "tty_internal.h"

#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/lib/ctype.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/poll.h>

namespace {

// Moves characters between a program's buffer and a terminal, and answers polls on it. A read
// passes the background check, takes `read_sem`, then loops: it sleeps until the ring holds a line
// or, in raw mode, a character, and copies out with `copy_line` or `copy_raw`. A write goes
// straight to the driver, or under OPOST as runs of plain bytes broken by single characters that
// need expansion. The paths share the discipline's state: ring positions, the reset count that
// betrays a flush, the output column, and `wake_threshold`, the amount of input worth a wakeup.
constexpr size_t buffer_size = n_tty_state::buffer_size;
constexpr size_t unthrottle_at = 128;
constexpr size_t writable_below = 256;
constexpr size_t output_block = 80;
// VTIME is multiplied by this to give a sleep in ticks: a VTIME of 5 becomes 50.
constexpr long ticks_per_vtime = 10;

// A task inside a read or a write. A close of the discipline meanwhile sends it away with -EIO, and
// the last to leave gives back the buffer that the close left.
class discipline_user : pinned {
public:
    explicit discipline_user(tty& terminal) : state_(terminal.n_tty), close_count_(state_.close_count)
    {
        state_.users++;
    }

    ~discipline_user()
    {
        // While the discipline is open the buffer stays, whatever the user count. After a close
        // the last user frees it, and the exchange leaves null behind so that it is not freed
        // twice.
        if (--state_.users == 0 && !state_.open && state_.read_buf)
            free_pages(exchange(state_.read_buf, nullptr), 0);
    }

    // The count is compared with the one seen on entry, so a close followed by a new open is still
    // noticed.
    bool closed() const { return state_.close_count != close_count_; }

private:
    n_tty_state& state_;
    u32 close_count_;
};

int check_background_read(tty& terminal, file& file)
{
    // Job control applies just to a task reading its own controlling terminal, and not through a
    // console device.
    if (is_console_device(inode_of(file).i_rdev) || current->tty != &terminal)
        return 0;
    if (terminal.pgrp <= 0) {
        printk("read_chan: tty->pgrp <= 0!\n");
        return 0;
    }
    if (current->pgrp == terminal.pgrp)
        return 0;
    // A group that refuses SIGTTIN, or is orphaned, would not be stopped and later continued by
    // the signal, so the read fails instead of restarting over and over.
    if (signal_refused(SIGTTIN) || pgrp_is_orphaned(current->pgrp))
        return -EIO;
    // The whole group gets the signal, and the restart code makes the read run again, with this
    // check, once the group is continued.
    kill_pg(current->pgrp, SIGTTIN, true);
    return -ERESTARTSYS;
}

// `timeout` is what the next sleep may last; `time` is the gap allowed between characters, copied
// into `timeout` after each raw copy that has not yet met `minimum`.
struct read_rules {
    size_t minimum = 0;
    long time = 0;
    long timeout = MAX_SCHEDULE_TIMEOUT;
};

// Turns VMIN and VTIME into limits for one read. VMIN 4 with VTIME 2 waits without limit for the
// first character, then up to 20 ticks for each further arrival until 4 are in. VMIN 0 with VTIME
// 2 waits up to 20 ticks in all for anything. Canonical mode keeps the defaults, since there a
// line ends the read.
read_rules rules_for(tty& terminal)
{
    n_tty_state& state = terminal.n_tty;
    read_rules rules;
    if (state.canonical)
        return rules;
    size_t vmin = terminal.control_char(VMIN);
    long time = terminal.control_char(VTIME) * ticks_per_vtime;
    rules.minimum = vmin;
    rules.time = time;
    if (vmin == 0) {
        // With VMIN and VTIME both 0 this is 0, and the read returns at once if nothing is
        // waiting.
        rules.timeout = time;
        rules.time = 0;
        rules.minimum = 1;
        state.wake_threshold = 1;
    } else if (time) {
        // This runs before `read_sem` is taken, so another reader may be asleep on the threshold.
        // It may then be lowered but not raised, or that reader would be woken too late.
        state.wake_threshold = 1;
    } else if (!terminal.read_wait.has_sleepers() || state.wake_threshold > vmin) {
        state.wake_threshold = vmin;
    }
    return rules;
}

// In canonical mode characters without a finished line do not count as input, however many there
// are.
bool input_available(tty& terminal)
{
    n_tty_state& state = terminal.n_tty;
    return state.canonical ? state.line_count > 0 : state.read_count() > 0;
}

// The position in the program's buffer and the outcome so far. `copied` also counts packet mode's
// status and data bytes.
struct read_progress {
    user_ptr<char> to;
    size_t wanted;
    size_t copied = 0;
    int error = 0;

    void advance(size_t n)
    {
        to += n;
        wanted -= n;
        copied += n;
    }
};

// Takes characters up to and with the end of one line, and tells whether that end was taken. A
// character that cannot be copied stays unread.
bool copy_line(tty& terminal, read_progress& progress)
{
    n_tty_state& state = terminal.n_tty;
    while (progress.wanted && state.read_count()) {
        u32 seen_resets = state.reset_count;
        u32 at = state.read_tail;
        u8 c = state.at(at);
        // Read positions keep counting up and are reduced to a ring index at each use. The bit
        // tells a real line end from the same byte value inside a line.
        bool line_end = state.line_ends.test(at % buffer_size);
        // A zero byte marked as a line end is an end-of-file mark: it is consumed but not handed
        // to the program.
        bool end_of_file = line_end && c == 0;
        if (!end_of_file && put_user(c, progress.to.as<u8>())) {
            progress.error = -EFAULT;
            return false;
        }
        {
            irq_guard guard;
            // `put_user` may have slept while a flush set the positions anew. The byte is then not
            // counted, and the new tail is left alone.
            if (state.reset_count != seen_resets)
                return false;
            // The mark, the tail and the line count change together with interrupts off, so that
            // they agree for whoever else looks at them.
            state.line_ends.clear(at % buffer_size);
            state.read_tail++;
            if (line_end && state.line_count)
                state.line_count--;
        }
        if (!end_of_file)
            progress.advance(1);
        if (line_end)
            return true;
    }
    return false;
}

// Copies in at most two pieces, because the waiting characters may wrap round the end of the ring.
// With 10 places left before the end, 30 characters waiting and 25 wanted, the first pass takes 10
// and the second takes 15 from the start.
void copy_raw(tty& terminal, read_progress& progress)
{
    n_tty_state& state = terminal.n_tty;
    for (int piece = 0; piece < 2; piece++) {
        u32 seen_resets = state.reset_count;
        size_t tail = state.read_tail % buffer_size;
        size_t n = min(min(progress.wanted, state.read_count()), buffer_size - tail);
        if (!n)
            return;
        size_t missed = copy_to_user(progress.to, state.read_buf + tail, n);
        {
            irq_guard guard;
            if (state.reset_count != seen_resets)
                return;
            // On a partial fault the tail moves over just what reached the program: of 10 with 3
            // missed it moves 7, and the 3 stay unread.
            state.read_tail += n - missed;
        }
        progress.advance(n - missed);
        if (missed) {
            progress.error = -EFAULT;
            return;
        }
    }
}

ssize_t read_once(tty& terminal, file& file, user_ptr<char> buffer, size_t count)
{
    n_tty_state& state = terminal.n_tty;
    read_rules rules = rules_for(terminal);

    if (is_nonblocking(file)) {
        // A nonblocking reader must not wait for another reader either, so a held semaphore gives
        // -EAGAIN.
        if (sem_down_trylock(state.read_sem))
            return -EAGAIN;
    } else if (sem_down_interruptible(state.read_sem)) {
        return -ERESTARTSYS;
    }
    // The semaphore is already held here; the guard just takes over its release. Being declared
    // before `user`, it outlives it, so the user count drops while reads are still shut out.
    sem_guard reading(state.read_sem, sem_guard::adopt{});
    discipline_user user(terminal);
    read_progress progress{.to = buffer, .wanted = count};
    tty* partner = terminal.link;
    bool packet = terminal.packet_mode && partner;
    {
        scoped_waiter waiter(terminal.read_wait, task_state::interruptible);
        terminal.set_flag(tty_flag::dont_flip);
        scope_exit let_flip([&] { terminal.clear_flag(tty_flag::dont_flip); });
        while (progress.wanted) {
            if (packet && partner->packet_status) {
                // A status byte travels alone. If data has been copied already, the read ends and
                // leaves the status for the next one.
                if (progress.copied)
                    break;
                if (put_user(partner->packet_status, progress.to.as<u8>())) {
                    progress.error = -EFAULT;
                    break;
                }
                // Cleared only after the copy worked, so a faulting buffer does not lose the
                // status.
                partner->packet_status = 0;
                progress.advance(1);
                break;
            }
            // The task is put in the waiting state before the conditions are tested, so a wakeup
            // that comes between the tests and the sleep is not lost.
            waiter.prepare();
            // What is still missing from the minimum, held at 0 from below. With a minimum of 10
            // and 4 copied it is 6, and a threshold of 10 comes down to 6.
            size_t still = rules.minimum - min(rules.minimum, progress.copied);
            if (still >= 1 && still < state.wake_threshold)
                state.wake_threshold = still;
            if (user.closed()) {
                progress.error = -EIO;
                break;
            }
            if (!input_available(terminal)) {
                // The closed far side is looked at only once input has run out, so what it sent
                // before closing is still read.
                if (terminal.flags.has(tty_flag::other_closed)) {
                    progress.error = -EIO;
                    break;
                }
                // This break sets no error, so a hang-up or an expired timer gives the characters
                // copied so far, or 0.
                if (tty_hung_up_p(file) || rules.timeout == 0)
                    break;
                if (is_nonblocking(file)) {
                    progress.error = -EAGAIN;
                    break;
                }
                if (waiter.interrupted()) {
                    progress.error = -ERESTARTSYS;
                    break;
                }
                // Deliveries must be let in during the sleep, or the awaited input could not
                // arrive. They are held back again before the buffer is looked at.
                terminal.clear_flag(tty_flag::dont_flip);
                // The time left carries over to the next round. At 0 the loop looks for input once
                // more before it gives up.
                rules.timeout = waiter.sleep(rules.timeout);
                terminal.set_flag(tty_flag::dont_flip);
                continue;
            }
            // The user copies below may sleep by themselves, which must not happen in the waiting
            // state.
            set_current_state(task_state::running);
            // In packet mode a read that carries data starts with one TIOCPKT_DATA byte, which
            // tells it from a status byte.
            if (packet && !progress.copied) {
                if (put_user(TIOCPKT_DATA, progress.to.as<u8>())) {
                    progress.error = -EFAULT;
                    break;
                }
                progress.advance(1);
                if (!progress.wanted)
                    break;
            }
            // A flush during the copy may leave nothing taken: then the read waits on.
            bool line_taken = state.canonical && copy_line(terminal, progress);
            if (!state.canonical)
                copy_raw(terminal, progress);
            // Tested before the error check, so characters taken ahead of a fault can still
            // release a throttled sender.
            if (n_tty_chars_in_buffer(terminal) <= unthrottle_at)
                n_tty_check_unthrottle(terminal);
            if (progress.error)
                break;
            if (state.canonical) {
                // An end-of-file mark sets `line_taken` with nothing copied, which ends the read
                // with 0.
                if (line_taken || progress.copied)
                    break;
                continue;
            }
            if (progress.copied >= rules.minimum)
                break;
            if (rules.time)
                rules.timeout = rules.time;
        }
    }
    // The waiter's block has ended, so this asks about other sleepers; their threshold must not be
    // overwritten.
    if (!terminal.read_wait.has_sleepers())
        state.wake_threshold = rules.minimum;
    // Characters already taken from the ring win over an error, since returning the error would
    // lose them.
    if (progress.copied) {
        // A read that filled its buffer leaves the flag, so that `read_chan` can pass over an end
        // mark still waiting behind the line.
        if (progress.copied < count)
            terminal.clear_flag(tty_flag::push);
        return progress.copied;
    }
    return progress.error;
}

} // namespace

// Repeats the background check on each round, as the foreground group may change between reads.
ssize_t read_chan(tty& terminal, file& file, user_ptr<char> buffer, size_t count)
{
    for (;;) {
        if (!terminal.n_tty.read_buf) {
            printk("n_tty_read_chan: called with read_buf == NULL?!?\n");
            return -EIO;
        }
        if (int refused = check_background_read(terminal, file))
            return refused;
        ssize_t result = read_once(terminal, file, buffer, count);
        // An end-of-file mark left over from a line that filled the last reader's buffer ends nothing.
        if (result == 0 && terminal.clear_flag(tty_flag::push))
            continue;
        return result;
    }
}

namespace {

// A carriage return takes the column home, or becomes a new line, which does so only under ONLRET. False
// for one that is left out at the start of a line.
bool account_return(tty& terminal, u8& c)
{
    n_tty_state& state = terminal.n_tty;
    if (terminal.oflag(ONOCR) && state.column == 0)
        return false;
    if (terminal.oflag(OCRNL)) {
        c = '\n';
        if (terminal.oflag(ONLRET))
            state.column = state.line_column = 0;
    } else {
        state.column = state.line_column = 0;
    }
    return true;
}

// Any byte but a new line, a return or a tab: a backspace moves the column back, a printing character on.
void account_plain(tty& terminal, u8& c)
{
    n_tty_state& state = terminal.n_tty;
    if (c == '\b') {
        // At column 0 a backspace leaves the column there, so it does not wrap below zero.
        if (state.column)
            state.column--;
        return;
    }
    // The byte is changed in place through the reference, so the caller sends the capital letter.
    if (terminal.oflag(OLCUC))
        c = toupper(c);
    if (!iscntrl(c))
        state.column++;
}

// Output a run of bytes that need no expansion, with one driver write. Gives the bytes taken.
ssize_t n_tty_output_block(tty& terminal, user_ptr<const char> from, size_t count)
{
    n_tty_state& state = terminal.n_tty;
    size_t space = terminal.ops().write_room(terminal);
    if (!space)
        return 0;
    u8 bytes[output_block];
    size_t n = min(min(count, space), output_block);
    n -= copy_from_user(bytes, from, n);
    // A fault on the first byte also gives 0. `write_processed` then fetches that byte itself and
    // reports -EFAULT.
    if (!n)
        return 0;
    size_t i = 0;
    for (; i < n; i++) {
        u8& c = bytes[i];
        if (c == '\n') {
            // Under ONLCR the new line becomes two bytes, so the run stops before it. "ab\ncd"
            // goes out as the run "ab", a single expanded character, then the run "cd".
            if (terminal.oflag(ONLCR))
                break;
            if (terminal.oflag(ONLRET))
                state.column = 0;
            state.line_column = state.column;
        } else if (c == '\r') {
            // A return that is to be left out also ends the run; `n_tty_output_char` drops it and
            // it still counts as taken.
            if (!account_return(terminal, c))
                break;
        } else if (c == '\t') {
            break;
        } else {
            account_plain(terminal, c);
        }
    }
    if (terminal.ops().flush_chars)
        terminal.ops().flush_chars(terminal);
    if (!i)
        return 0;
    return terminal.ops().write(terminal, tty_output(span<const u8>(bytes, i)));
}

// Gives the bytes of the program's buffer that were taken, or an error.
ssize_t write_processed(tty& terminal, user_ptr<const char> from, size_t count, size_t& done)
{
    while (done < count) {
        ssize_t n = n_tty_output_block(terminal, from + done, count - done);
        if (n < 0)
            return n;
        done += n;
        if (done == count)
            break;
        set_current_state(task_state::running);
        u8 c;
        if (get_user(c, (from + done).as<const u8>()))
            return -EFAULT;
        // Back in the waiting state before the room is tested again, so a wakeup that follows a
        // failed test still ends the caller's sleep.
        set_current_state(task_state::interruptible);
        if (n_tty_output_char(c, terminal) < 0)
            break;
        done++;
    }
    if (terminal.ops().flush_chars)
        terminal.ops().flush_chars(terminal);
    return 0;
}

} // namespace

ssize_t n_tty_write_chan(tty& terminal, file& file, user_ptr<const char> buffer, size_t count)
{
    if (terminal.lflag(TOSTOP) && !is_console_device(inode_of(file).i_rdev))
        if (int refused = tty_check_change(terminal))
            return refused;
    discipline_user user(terminal);
    size_t done = 0;
    ssize_t error = 0;
    scoped_waiter waiter(terminal.write_wait, task_state::interruptible);
    for (;;) {
        waiter.prepare();
        if (waiter.interrupted()) {
            error = -ERESTARTSYS;
            break;
        }
        // A far side with no opens left would not take the output, so the writer leaves instead of
        // sleeping.
        if (tty_hung_up_p(file) || (terminal.link && terminal.link->count == 0) || user.closed()) {
            error = -EIO;
            break;
        }
        if (terminal.oflag(OPOST) && !terminal.flags.has(tty_flag::hardware_cooks_output)) {
            error = write_processed(terminal, buffer, count, done);
            if (error)
                break;
        } else {
            set_current_state(task_state::running);
            ssize_t n = terminal.ops().write(terminal, tty_output(buffer + done, count - done));
            set_current_state(task_state::interruptible);
            if (n < 0) {
                error = n;
                break;
            }
            done += n;
        }
        if (done == count)
            break;
        if (is_nonblocking(file)) {
            error = -EAGAIN;
            break;
        }
        waiter.sleep();
    }
    // A partial write reports its count, and the error that stopped it is dropped.
    return done ? static_cast<ssize_t>(done) : error;
}

unsigned n_tty_poll(tty& terminal, file& file, poll_table* table)
{
    n_tty_state& state = terminal.n_tty;
    poll_wait(file, terminal.read_wait, table);
    poll_wait(file, terminal.write_wait, table);
    unsigned mask = 0;
    size_t vmin = terminal.control_char(VMIN);
    bool timed = terminal.control_char(VTIME);
    // With VMIN 5 and VTIME 0 the terminal is readable from 5 characters on; with a VTIME set, or
    // in canonical mode, the need is 1.
    size_t needed = state.canonical ? 1 : (!timed && vmin ? vmin : 1);
    if (state.canonical ? state.line_count > 0 : state.read_count() >= needed)
        mask |= poll_readable;
    if (terminal.packet_mode && terminal.link && terminal.link->packet_status)
        mask |= POLLPRI | poll_readable;
    if (terminal.flags.has(tty_flag::other_closed) || tty_hung_up_p(file))
        mask |= POLLHUP;
    // Nothing to report on the read side yet, so the threshold is set for the wakeup that the
    // poller will wait for. This must come before the write bits join the mask.
    if (!(mask & (POLLIN | POLLHUP | POLLRDNORM)))
        state.wake_threshold = vmin && !timed ? vmin : 1;
    if (terminal.ops().chars_in_buffer(terminal) < writable_below)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

// Sends one character with its expansion. -1 means that it did not fit and nothing was sent, so
// the caller may offer it again; a dropped return gives 0, as taken.
int n_tty_output_char(u8 c, tty& terminal)
{
    n_tty_state& state = terminal.n_tty;
    size_t space = terminal.ops().write_room(terminal);
    if (!space)
        return -1;
    if (!terminal.oflag(OPOST)) {
        terminal.ops().put_char(terminal, c);
        return 0;
    }
    switch (c) {
    case '\n':
        if (terminal.oflag(ONLRET))
            state.column = 0;
        if (terminal.oflag(ONLCR)) {
            // The return and the new line go out together or not at all, or a retry would send the
            // return twice.
            if (space < 2)
                return -1;
            terminal.ops().put_char(terminal, '\r');
            state.column = 0;
        }
        state.line_column = state.column;
        break;
    case '\r':
        if (!account_return(terminal, c))
            return 0;
        break;
    case '\t': {
        // Spaces to the next multiple of 8: from column 10 it is 6, from column 16 a full 8.
        unsigned spaces = 8 - state.column % 8;
        if ((terminal.termios->c_oflag & TABDLY) == XTABS) {
            if (space < spaces)
                return -1;
            state.column += spaces;
            static constexpr u8 blanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
            terminal.ops().write(terminal, tty_output(span<const u8>(blanks, spaces)));
            return 0;
        }
        state.column += spaces;
        break;
    }
    default:
        account_plain(terminal, c);
    }
    terminal.ops().put_char(terminal, c);
    return 0;
}
