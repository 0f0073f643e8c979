// The standard line discipline's input side: line editing, echo, signal and flow-control characters,
// and the marks of line errors.
//
// Characters arrive from the timer bottom half (or a low-latency driver, or the far side of a pseudo
// terminal) while a reader takes them away in process context, so every change of the positions and
// line ends is made with interrupts off.

#include "tty_internal.h"

#include <kavro/core/log.h>
#include <kavro/core/signal.h>
#include <kavro/core/softirq.h>
#include <kavro/core/timer.h>
#include <kavro/lib/ctype.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/vfs/fasync.h>

namespace {

// With PARMRK, a break or a bad byte reaches the reader behind this byte and a 0; a true byte of this
// value comes doubled, so that it is not taken for a mark.
constexpr u8 parity_mark = 0xff;
constexpr u8 seven_bits = 0x7f; // what ISTRIP keeps

constexpr size_t buffer_size = n_tty_state::buffer_size;
constexpr size_t echo_limit = buffer_size - 1; // room kept for a line's end
// Once n_tty_receive_room falls below this many characters, n_tty_receive_chars asks the driver to
// stop sending. The margin leaves space for what is still on its way.
constexpr size_t throttle_below = 128;
constexpr u32 overrun_report_ticks = HZ;
constexpr u8 end_of_file_mark = 0;
constexpr u8 control_to_letter = 0x40; // ^A for 0x01, ^? for 0x7f

// These become special under ICANON alone, while the next group needs IEXTEN as well. VREPRINT is
// in neither, because it also depends on ECHO; n_tty_set_termios adds it by itself.
constexpr size_t canonical_chars[] = {VERASE, VKILL, VEOF, VEOL};
constexpr size_t extended_chars[] = {VWERASE, VLNEXT, VEOL2};
constexpr size_t signal_chars[] = {VINTR, VQUIT, VSUSP};

n_tty_state& state_of(tty& terminal)
{
    return terminal.n_tty;
}

// Goes straight to the driver and leaves state.column alone, so a caller that moves the cursor
// must correct the column itself.
void put_char(tty& terminal, u8 c)
{
    terminal.ops().put_char(terminal, c);
}

// A full buffer refuses the character and returns false. The room is checked under the same guard
// as the write, since a reader may move the tail at any moment. read_head counts on without being
// wrapped; only the place in the buffer is taken modulo buffer_size.
bool store(tty& terminal, u8 c)
{
    n_tty_state& state = state_of(terminal);
    irq_guard guard;
    if (state.read_count() >= buffer_size)
        return false;
    state.at(state.read_head++) = c;
    return true;
}

void wake_readers(tty& terminal)
{
    wake_queue_interruptible_all(terminal.read_wait);
}

void notify_input(tty& terminal)
{
    if (!terminal.fasync.empty())
        kill_fasync(terminal.fasync, SIGIO, POLL_IN);
    if (terminal.read_wait.has_sleepers())
        wake_readers(terminal);
}

// Under ECHOPRT erased characters are printed between a backslash and a slash. Whatever is echoed
// next must first close that group, so the echoing paths call this before their own output; it
// does nothing when no group is open.
void finish_erasing(tty& terminal)
{
    n_tty_state& state = state_of(terminal);
    if (!state.erasing)
        return;
    put_char(terminal, '/');
    state.column += 2;
    state.erasing = false;
}

void n_tty_echo_char(u8 c, tty& terminal)
{
    // Flipping bit 0x40 turns a control code into its letter: 0x03 becomes 0x43, shown as ^C. A
    // tab is left to n_tty_output_char, because column_of_line_end counts it as a move to the next
    // tab stop and not as two characters.
    if (terminal.lflag(ECHOCTL) && iscntrl(c) && c != '\t') {
        put_char(terminal, '^');
        put_char(terminal, c ^ control_to_letter);
        state_of(terminal).column += 2;
    } else {
        n_tty_output_char(c, terminal);
    }
}

void beep(tty& terminal)
{
    put_char(terminal, '\a');
}

void back_up(tty& terminal)
{
    // The column is unsigned, so stepping back from 0 would wrap to a huge value and upset the
    // loop that erases tabs.
    unsigned& column = state_of(terminal).column;
    if (column)
        column--;
}

// Compares with the start of the unfinished line, not with read_tail: finished lines may still
// wait for a reader while this is true, and editing must not reach back into them.
bool line_empty(const n_tty_state& state)
{
    return state.read_head == state.line_start;
}

// Where the cursor stands at the end of the line being edited, as far as its echo moved it.
unsigned column_of_line_end(tty& terminal)
{
    // Replays the line from line_column, the column noted before its first echo. With line_column
    // 2 and the line "ab" plus a tab, the column goes 3, 4, and then (4 | 7) + 1 = 8.
    n_tty_state& state = state_of(terminal);
    unsigned column = state.line_column;
    for (u32 at = state.line_start; at != state.read_head; at++) {
        u8 c = state.at(at);
        if (c == '\t')
            column = (column | 7) + 1;
        else if (iscntrl(c))
            column += terminal.lflag(ECHOCTL) ? 2 : 0;
        else
            column++;
    }
    return column;
}

// Expects the character to be gone from the buffer already, since the tab case measures what
// remains of the line. The choice of style goes from ECHOPRT, to a single erase without ECHOE, to
// wiping the character off the screen.
void echo_erasure(tty& terminal, u8 erased, bool plain_erase)
{
    n_tty_state& state = state_of(terminal);
    if (terminal.lflag(ECHOPRT)) {
        if (!state.erasing) {
            put_char(terminal, '\\');
            state.column++;
            state.erasing = true;
        }
        n_tty_echo_char(erased, terminal);
    } else if (plain_erase && !terminal.lflag(ECHOE)) {
        // Without ECHOE a single erase cannot wipe anything, so the erase character itself is
        // shown instead.
        n_tty_echo_char(terminal.control_char(VERASE), terminal);
    } else if (erased == '\t') {
        // A tab's width depends on where it began, so the cursor is moved back to the end of the
        // remaining line. If "ab" ends at column 4 and the tab had moved to 8, four backspaces go
        // out. No blanks are needed over a tab.
        unsigned target = column_of_line_end(terminal);
        while (state.column > target) {
            put_char(terminal, '\b');
            back_up(terminal);
        }
    } else {
        // Wipes as many cells as the echo used: one for a printing character, two for a control
        // character shown as ^X, none for one that was not shown that way.
        int sequences = !iscntrl(erased) ? 1 : terminal.lflag(ECHOCTL) ? 2 : 0;
        for (int i = 0; i < sequences; i++) {
            put_char(terminal, '\b');
            put_char(terminal, ' ');
            put_char(terminal, '\b');
            back_up(terminal);
        }
    }
}

bool is_word_char(u8 c)
{
    return isalnum(c) || c == '_';
}

enum class erase_kind { one, word, line };

// Gives up the unfinished line by moving the head back to its start. Finished lines before it stay
// readable.
void drop_line(tty& terminal)
{
    n_tty_state& state = state_of(terminal);
    irq_guard guard;
    state.read_head = state.line_start;
}

// Serves VERASE, VWERASE and VKILL; a character that matches neither of the first two is taken as
// the kill. It stops at line_start, so a finished line cannot be changed.
void n_tty_erase(tty& terminal, u8 c)
{
    n_tty_state& state = state_of(terminal);
    if (line_empty(state))
        return;
    erase_kind kind;
    if (c == terminal.control_char(VERASE)) {
        kind = erase_kind::one;
    } else if (c == terminal.control_char(VWERASE)) {
        kind = erase_kind::word;
    } else {
        // Without echo there is nothing to show, so the line is dropped in one step.
        if (!terminal.lflag(ECHO)) {
            drop_line(terminal);
            return;
        }
        // Wiping a killed line character by character needs ECHOK, ECHOKE and ECHOE together. If
        // one is missing, the line is dropped at once and the kill character is echoed, followed
        // by a new line under ECHOK.
        if (!terminal.lflag(ECHOK) || !terminal.lflag(ECHOKE) || !terminal.lflag(ECHOE)) {
            drop_line(terminal);
            finish_erasing(terminal);
            n_tty_echo_char(c, terminal);
            if (terminal.lflag(ECHOK))
                n_tty_output_char('\n', terminal);
            return;
        }
        kind = erase_kind::line;
    }

    // A word erase first eats whatever is not part of a word, then the word, and stops before the
    // next separator. From "foo bar, " it removes the blank, the comma and "bar", leaving "foo ".
    bool seen_word = false;
    while (!line_empty(state)) {
        u8 erased = state.at(state.read_head - 1);
        if (kind == erase_kind::word) {
            if (is_word_char(erased))
                seen_word = true;
            else if (seen_word)
                break;
        }
        {
            // The guard covers just the position; the echo after it goes to the driver outside
            // this guard.
            irq_guard guard;
            state.read_head--;
        }
        if (terminal.lflag(ECHO))
            echo_erasure(terminal, erased, kind == erase_kind::one);
        if (kind == erase_kind::one)
            break;
    }
    // With the line gone there is nothing left to erase, so an open ECHOPRT group is closed now
    // and does not wait for the next character.
    if (line_empty(state))
        finish_erasing(terminal);
}

// A terminal without a foreground group gets no signal, but the flush still happens. The flush
// drops the unread input and then what the driver still holds.
void send_signal_and_flush(tty& terminal, int signal, bool flush)
{
    if (terminal.pgrp > 0)
        kill_pg(terminal.pgrp, signal, true);
    if (flush) {
        n_tty_flush_buffer(terminal);
        driver_flush(terminal);
    }
}

// IGNBRK wins over BRKINT, and BRKINT over PARMRK. BRKINT flushes regardless of NOFLSH. With
// PARMRK the reader sees 0xff 0 0, otherwise a single 0.
void receive_break(tty& terminal)
{
    if (terminal.iflag(IGNBRK))
        return;
    if (terminal.iflag(BRKINT)) {
        send_signal_and_flush(terminal, SIGINT, true);
        return;
    }
    if (terminal.iflag(PARMRK)) {
        store(terminal, parity_mark);
        store(terminal, 0);
    }
    store(terminal, 0);
    wake_readers(terminal);
}

// With PARMRK a bad 0x41 is stored as 0xff 0 0x41. Without it, INPCK turns the bad byte into 0,
// and with INPCK clear the byte is kept as it came.
void receive_error(tty& terminal, u8 c)
{
    if (terminal.iflag(IGNPAR))
        return;
    if (terminal.iflag(PARMRK)) {
        store(terminal, parity_mark);
        store(terminal, 0);
        store(terminal, c);
    } else {
        store(terminal, terminal.iflag(INPCK) ? 0 : c);
    }
    wake_readers(terminal);
}

// Overruns come in bursts, so they are counted and reported together at most about once a second.
// The count includes the current one and starts again after each report.
void receive_overrun(tty& terminal)
{
    n_tty_state& state = state_of(terminal);
    state.overrun_count++;
    if (time_after(jiffies, state.overrun_time + overrun_report_ticks)) {
        printk("%s: %d input overrun(s)\n", tty_format_name(&terminal).text, state.overrun_count);
        state.overrun_time = jiffies;
        state.overrun_count = 0;
    }
}

// A line's end is stored when there is any room at all, and only a stored one is marked.
void end_line(tty& terminal, u8 c)
{
    n_tty_state& state = state_of(terminal);
    {
        irq_guard guard;
        if (state.read_count() >= buffer_size)
            return;
        // A reader needs this bit to tell a true end from the same byte inside a line, such as a
        // newline typed after VLNEXT or a plain 0. The bit, the byte and the new line_start must
        // change together, or a reader could see a line half finished.
        state.line_ends.set(state.read_head % buffer_size);
        state.at(state.read_head++) = c;
        state.line_start = state.read_head;
        state.line_count++;
    }
    notify_input(terminal);
}

// Must run before the first character of a line is echoed: column_of_line_end starts from this
// column, so a prompt printed earlier on the same row is counted.
void note_line_column(n_tty_state& state)
{
    if (line_empty(state))
        state.line_column = state.column;
}

// The characters that no setting makes special.
void receive_ordinary(tty& terminal, u8 c)
{
    n_tty_state& state = state_of(terminal);
    finish_erasing(terminal);
    // Canonical input keeps the last place for the line's end, echoed or not.
    size_t needed = terminal.iflag(PARMRK) && c == parity_mark ? 2 : 1;
    // A doubled 0xff needs two places and is refused whole if just one is left, so that the reader
    // is not given half a pair. At a count of echo_limit - 1 a plain character still fits, but a
    // doubled one does not.
    if (state.canonical && state.read_count() + needed > echo_limit) {
        if (terminal.lflag(ECHO))
            beep(terminal);
        return;
    }
    if (terminal.lflag(ECHO)) {
        if (!state.canonical && state.read_count() >= echo_limit) {
            beep(terminal);
            return;
        }
        // A newline goes out directly, since n_tty_echo_char would show it as ^J under ECHOCTL.
        if (c == '\n') {
            n_tty_output_char('\n', terminal);
        } else {
            note_line_column(state);
            n_tty_echo_char(c, terminal);
        }
    }
    if (c == parity_mark && terminal.iflag(PARMRK))
        store(terminal, parity_mark);
    store(terminal, c);
}

// A control character set to 0 is switched off, so a received 0 matches nothing here.
bool is_char(tty& terminal, u8 c, size_t which)
{
    u8 special = terminal.control_char(which);
    return special && c == special;
}

// True when the character was taken as a line-editing one.
bool receive_canonical(tty& terminal, u8 c)
{
    n_tty_state& state = state_of(terminal);
    bool extended = terminal.lflag(IEXTEN);
    bool echo = terminal.lflag(ECHO);
    if (is_char(terminal, c, VERASE) || is_char(terminal, c, VKILL) ||
        (extended && is_char(terminal, c, VWERASE))) {
        n_tty_erase(terminal, c);
        return true;
    }
    if (extended && is_char(terminal, c, VLNEXT)) {
        // The flag is consumed by the next character that gets as far as the special-character
        // test in receive_char, which then stores it as ordinary.
        state.literal_next = true;
        if (echo) {
            finish_erasing(terminal);
            // Shows a caret and steps back onto it, so that the next character's echo overwrites
            // it. The cursor ends where it was, and the column needs no change.
            if (terminal.lflag(ECHOCTL)) {
                put_char(terminal, '^');
                put_char(terminal, '\b');
            }
        }
        return true;
    }
    // Shows the unfinished line again on a fresh row. The buffer is not touched.
    if (echo && extended && is_char(terminal, c, VREPRINT)) {
        finish_erasing(terminal);
        n_tty_echo_char(c, terminal);
        n_tty_output_char('\n', terminal);
        for (u32 at = state.line_start; at != state.read_head; at++)
            n_tty_echo_char(state.at(at), terminal);
        return true;
    }
    // Taken before the echo so that a newline or VEOL which end_line is going to refuse is
    // answered with a beep and not shown as accepted.
    bool room = state.read_count() < buffer_size;
    if (c == '\n') {
        if (echo || terminal.lflag(ECHONL)) {
            if (room)
                n_tty_output_char('\n', terminal);
            else
                beep(terminal);
        }
        end_line(terminal, '\n');
        return true;
    }
    if (is_char(terminal, c, VEOF)) {
        // The push flag tells an end of file typed behind some characters from one typed on an
        // empty line; only the first sets it.
        if (!line_empty(state))
            terminal.set_flag(tty_flag::push);
        // The mark 0 is stored in place of the typed character, and nothing is echoed. It is the
        // bit in line_ends, not the value 0, that makes it an end.
        end_line(terminal, end_of_file_mark);
        return true;
    }
    if (is_char(terminal, c, VEOL) || (extended && is_char(terminal, c, VEOL2))) {
        if (echo) {
            if (!room) {
                beep(terminal);
                return true;
            }
            note_line_column(state);
            n_tty_echo_char(c, terminal);
        }
        if (terminal.iflag(PARMRK) && c == parity_mark)
            store(terminal, parity_mark);
        end_line(terminal, c);
        return true;
    }
    return false;
}

// The order of the steps matters: stripping and case folding come first, so the later tests see
// the changed character. Then come flow control, signals and line editing, and what none of them
// takes is ordinary.
void receive_char(tty& terminal, u8 c)
{
    n_tty_state& state = state_of(terminal);
    // Raw but not real_raw: characters need no work, yet they come one by one so that breaks and
    // errors among them are still handled.
    if (state.raw) {
        store(terminal, c);
        return;
    }
    // With IXANY any character restarts stopped output and is itself dropped. Output held by
    // flow_stopped is not restarted this way.
    if (terminal.stopped && !terminal.flow_stopped && terminal.iflag(IXON) && terminal.iflag(IXANY)) {
        tty_start_output(terminal);
        return;
    }
    if (terminal.iflag(ISTRIP))
        c &= seven_bits;
    if (terminal.iflag(IUCLC) && terminal.lflag(IEXTEN))
        c = tolower(c);
    // While draining, input is thrown away, but start and stop are still obeyed, since they govern
    // the output that is being waited for.
    if (terminal.draining) {
        if (terminal.iflag(IXON)) {
            if (is_char(terminal, c, VSTART))
                tty_start_output(terminal);
            else if (is_char(terminal, c, VSTOP))
                tty_stop_output(terminal);
        }
        return;
    }
    // Most characters leave here after one bit test. A character after VLNEXT leaves too, so a
    // carriage return then stays 0x0d even with ICRNL; ISTRIP and IUCLC have already been applied
    // to it.
    if (!state.special_chars.test(c) || state.literal_next) {
        state.literal_next = false;
        receive_ordinary(terminal, c);
        return;
    }
    if (c == '\r') {
        if (terminal.iflag(IGNCR))
            return;
        if (terminal.iflag(ICRNL))
            c = '\n';
    } else if (c == '\n' && terminal.iflag(INLCR)) {
        c = '\r';
    }
    if (terminal.iflag(IXON)) {
        if (is_char(terminal, c, VSTART)) {
            tty_start_output(terminal);
            return;
        }
        if (is_char(terminal, c, VSTOP)) {
            tty_stop_output(terminal);
            return;
        }
    }
    if (terminal.lflag(ISIG)) {
        // If one character is set for several signals, the first in this order wins.
        int signal = is_char(terminal, c, VINTR)   ? SIGINT
                     : is_char(terminal, c, VQUIT) ? SIGQUIT
                     : is_char(terminal, c, VSUSP) ? SIGTSTP
                                                   : 0;
        if (signal) {
            send_signal_and_flush(terminal, signal, !terminal.lflag(NOFLSH));
            return;
        }
    }
    if (state.canonical && receive_canonical(terminal, c))
        return;
    receive_ordinary(terminal, c);
}

// Two pieces are enough, as a run can wrap past the end of the buffer just once. With the head 3
// places before the end and 10 characters to store, 3 go to the end and 7 to the start. Characters
// beyond the free room are dropped.
void copy_raw_run(n_tty_state& state, span<const u8> chars)
{
    size_t taken = 0;
    for (int piece = 0; piece < 2 && taken < chars.size(); piece++) {
        size_t head = state.read_head % buffer_size;
        size_t n = min(min(chars.size() - taken, buffer_size - state.read_count()), buffer_size - head);
        memcpy(state.read_buf + head, chars.data() + taken, n);
        state.read_head += n;
        taken += n;
    }
}

// Copies the characters as they came. An overrun's mark only says that some were lost after the
// character before it: it is no character itself.
void receive_real_raw(tty& terminal, span<const u8> chars, const tty_char_status* statuses)
{
    n_tty_state& state = state_of(terminal);
    irq_guard guard;
    if (!statuses) {
        copy_raw_run(state, chars);
        return;
    }
    size_t start = 0;
    // Runs one step past the last character to copy the final run. With an overrun at index 2 of
    // 4, the runs are 0 to 1 and 3 alone, and the character at 2 is skipped.
    for (size_t i = 0; i <= chars.size(); i++) {
        if (i < chars.size() && statuses[i] != tty_char_status::overrun)
            continue;
        copy_raw_run(state, span<const u8>(chars.data() + start, i - start));
        if (i < chars.size())
            receive_overrun(terminal);
        start = i + 1;
    }
}

} // namespace

// A buffer left from an earlier use is taken again and cleared. In an interrupt the page must come
// from an allocation that cannot sleep. If there is none, -ENOMEM is returned before the state is
// marked open.
int n_tty_open(tty& terminal)
{
    n_tty_state& state = state_of(terminal);
    if (!state.read_buf) {
        void* page = get_zeroed_page(in_interrupt() ? MEM_ATOMIC : MEM_KERNEL);
        if (!page)
            return -ENOMEM;
        state.read_buf = static_cast<u8*>(page);
    }
    memset(state.read_buf, 0, buffer_size);
    n_tty_flush_buffer(terminal);
    state.column = 0;
    state.open = true;
    n_tty_set_termios(terminal, nullptr);
    state.wake_threshold = 1;
    terminal.draining = false;
    return 0;
}

// Tasks may still be inside a read or a write: they are woken and leave with -EIO, and the last of
// them gives the buffer back.
void n_tty_close(tty& terminal)
{
    n_tty_state& state = state_of(terminal);
    n_tty_flush_buffer(terminal);
    // From here on n_tty_receive_chars drops its input, even while tasks inside a read or write
    // keep the buffer alive.
    state.open = false;
    state.close_count++;
    if (state.users) {
        wake_queue_interruptible_all(terminal.read_wait);
        wake_queue_interruptible_all(terminal.write_wait);
        return;
    }
    if (state.read_buf)
        free_pages(exchange(state.read_buf, nullptr), 0);
}

// Empties the buffer by moving the tail and line start up to the head, not by setting positions to
// 0. An open ECHOPRT group is forgotten without its closing slash.
void n_tty_flush_buffer(tty& terminal)
{
    n_tty_state& state = state_of(terminal);
    {
        irq_guard guard;
        state.read_tail = state.read_head;
        state.line_start = state.read_head;
        state.line_count = 0;
        state.line_ends = {};
        state.reset_count++;
    }
    state.erasing = false;
    // The flush made room, so a throttled driver may send again.
    n_tty_check_unthrottle(terminal);
    tty* partner = terminal.link;
    // A partner in packet mode learns of the flush through this terminal's packet_status, and its
    // readers are woken to see it.
    if (partner && partner->packet_mode) {
        terminal.packet_status |= TIOCPKT_FLUSHREAD;
        wake_queue_interruptible_all(partner->read_wait);
    }
}

// In canonical mode only finished lines count. With the tail at 100, "ls" and a newline, then "ca"
// unfinished, the head is 105 and line_start 103, so the answer is 3.
size_t n_tty_chars_in_buffer(tty& terminal)
{
    n_tty_state& state = state_of(terminal);
    irq_guard guard;
    if (!state.canonical)
        return state.read_count();
    return state.line_count ? state.line_start - state.read_tail : 0;
}

size_t n_tty_receive_room(tty& terminal)
{
    n_tty_state& state = state_of(terminal);
    // Without a finished line a canonical reader has nothing to take and could not make room. Full
    // room is claimed so that the driver is not throttled and the newline or erase that resolves
    // this can still arrive.
    if (state.canonical && state.line_count == 0)
        return buffer_size;
    size_t count = state.read_count();
    return count < echo_limit ? echo_limit - count : 0;
}

void n_tty_check_unthrottle(tty& terminal)
{
    // The order of the tests matters: with count at 0 the throttled flag stays set, and the driver
    // is called only if the flag was set before.
    if (terminal.count && terminal.clear_flag(tty_flag::throttled) && terminal.ops().unthrottle)
        terminal.ops().unthrottle(terminal);
}

// Works out from the current settings which path input takes: real_raw copies whole runs, raw
// stores single characters, and otherwise receive_char examines each one. The old settings are not
// used, so n_tty_open can pass null.
void n_tty_set_termios(tty& terminal, const termios*)
{
    n_tty_state& state = state_of(terminal);
    state.canonical = terminal.lflag(ICANON);
    if (terminal.flags.has(tty_flag::hardware_cooks_input)) {
        state.raw = state.real_raw = true;
        return;
    }
    if (terminal.iflag(ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | IXON | PARMRK) ||
        terminal.lflag(ICANON | ISIG | ECHO)) {
        irq_guard guard;
        bitmap<256>& special = state.special_chars;
        special = {};
        if (terminal.iflag(IGNCR | ICRNL))
            special.set('\r');
        if (terminal.iflag(INLCR))
            special.set('\n');
        if (terminal.lflag(ICANON)) {
            for (size_t which : canonical_chars)
                special.set(terminal.control_char(which));
            special.set('\n');
            if (terminal.lflag(IEXTEN)) {
                for (size_t which : extended_chars)
                    special.set(terminal.control_char(which));
                if (terminal.lflag(ECHO))
                    special.set(terminal.control_char(VREPRINT));
            }
        }
        if (terminal.iflag(IXON)) {
            special.set(terminal.control_char(VSTART));
            special.set(terminal.control_char(VSTOP));
        }
        if (terminal.lflag(ISIG))
            for (size_t which : signal_chars)
                special.set(terminal.control_char(which));
        // Control characters that are switched off have put bit 0 into the set. It is cleared so
        // that a received 0 goes the ordinary way.
        special.clear(0);
        state.raw = state.real_raw = false;
        return;
    }
    state.raw = true;
    // Whole runs can be copied only if neither breaks nor bad bytes need special handling and the
    // driver allows it. With BRKINT set and IGNBRK clear, raw is true but real_raw is not, so
    // receive_break still gets to send its signal.
    bool breaks_plain = terminal.iflag(IGNBRK) || !terminal.iflag(BRKINT | PARMRK);
    bool errors_plain = terminal.iflag(IGNPAR) || !terminal.iflag(INPCK);
    state.real_raw = breaks_plain && errors_plain && terminal.driver->flags.has(tty_driver_flag::real_raw);
}

void n_tty_receive_chars(tty& terminal, span<const u8> chars, const tty_char_status* statuses)
{
    n_tty_state& state = state_of(terminal);
    if (!state.read_buf || !state.open)
        return;
    if (state.real_raw) {
        receive_real_raw(terminal, chars, statuses);
    } else {
        for (size_t i = 0; i < chars.size(); i++) {
            tty_char_status status = statuses ? statuses[i] : tty_char_status::normal;
            switch (status) {
            case tty_char_status::normal:
                receive_char(terminal, chars[i]);
                break;
            case tty_char_status::line_break:
                receive_break(terminal);
                break;
            case tty_char_status::framing_error:
            case tty_char_status::parity_error:
                receive_error(terminal, chars[i]);
                break;
            case tty_char_status::overrun:
                receive_overrun(terminal);
                break;
            default:
                printk("%s: unknown flag %d\n", tty_format_name(&terminal).text, static_cast<int>(status));
            }
        }
        // Echoes were handed over one at a time; the driver is told once, after the whole batch,
        // to send them.
        if (terminal.ops().flush_chars)
            terminal.ops().flush_chars(terminal);
    }
    // Canonical readers are notified by end_line. Here the others are notified once enough
    // characters wait.
    if (!state.canonical && state.read_count() >= state.wake_threshold)
        notify_input(terminal);
    // set_flag gives the flag's former value, so the driver is throttled once and not again until
    // n_tty_check_unthrottle clears the flag.
    if (n_tty_receive_room(terminal) < throttle_below && !terminal.set_flag(tty_flag::throttled) &&
        terminal.ops().throttle)
        terminal.ops().throttle(terminal);
}

// The table through which this discipline is called. set_termios needs a small wrapper because the
// table passes the old settings by reference, while n_tty_set_termios takes a pointer that may be
// null.
constinit const tty_ldisc n_tty_ldisc = {
    .name = "n_tty",
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .chars_in_buffer = n_tty_chars_in_buffer,
    .read = read_chan,
    .write = n_tty_write_chan,
    .ioctl = n_tty_ioctl,
    .set_termios = [](tty& terminal, const termios& old) { n_tty_set_termios(terminal, &old); },
    .poll = n_tty_poll,
    .receive_buf = n_tty_receive_chars,
    .receive_room = n_tty_receive_room,
};
