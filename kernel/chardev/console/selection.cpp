// The one selection of the system: cells of the foreground console marked by a program, shown inverted,
// whose text can be pasted into a console's input as if typed.
//
// The selection's variables change with interrupts off, since the console tasklet switches consoles and
// clears the selection; allocating its text may sleep, so the range is taken again after it.

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <kavro/abi/console.h>
#include <kavro/abi/errno.h>
#include <kavro/console/vc.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/core/wait_queue.h>
#include <kavro/lib/format.h>
#include <kavro/lib/math.h>
#include <kavro/memory/slab.h>
#include <kavro/tty/tty.h>

#include <kavro/console/unimap.h>

namespace {

unsigned selection_console;
int selection_start = -1;
int selection_end;
u8* selection_buffer;
size_t selection_length;

u32 word_char_table[8] = {
    0x00000000, // control codes
    0x03ff0000, // digits
    0x87fffffe, // capitals and '_'
    0x07fffffe, // small letters
    0x00000000, 0x00000000,
    0xff7fffff, // Latin-1 capitals but the multiplication sign
    0xff7fffff, // Latin-1 small letters but the division sign
};

bool is_word_char(u8 c)
{
    return (word_char_table[c >> 5] >> (c & 31)) & 1;
}

u8 sel_pos_char(int offset)
{
    return inverse_translate(vc_of(selection_console), vc_screen_glyph(selection_console, unsigned(offset)));
}

void highlight(int from, int to)
{
    vc_invert_region(selection_console, unsigned(from), unsigned(to - from + 2), true);
}

bool at_row_start(int offset, unsigned row_bytes)
{
    return offset % int(row_bytes) == 0;
}

bool at_row_end(int offset, unsigned row_bytes)
{
    return (offset + 2) % int(row_bytes) == 0;
}

void vt_mouse_report(tty& terminal, unsigned button, unsigned x, unsigned y)
{
    char text[8];
    snprintf(text, sizeof text, "\033[M%c%c%c", char(' ' + button), char('!' + x), char('!' + y));
    vt_respond_string(text, terminal);
}

// The text of start..end, rows cut at their last non-blank and ended by '\r' when they end blank.
size_t fill_text(u8* to, int start, int end, unsigned row_bytes)
{
    u8* at = to;
    u8* after_text = to;
    for (int i = start; i <= end; i += 2) {
        u8 c = sel_pos_char(i);
        *at++ = c;
        if (c != ' ')
            after_text = at;
        if (at_row_end(i, row_bytes)) {
            if (after_text < at) {
                at = after_text;
                *at++ = '\r';
            }
            after_text = at;
        }
    }
    return size_t(at - to);
}

} // namespace

void clear_selection()
{
    if (!vc_is_allocated(int(selection_console)))
        return;
    vc_complement_pointer(selection_console, -1);
    if (selection_start != -1) {
        highlight(selection_start, selection_end);
        selection_start = -1;
    }
}

void clear_selection_of(unsigned n)
{
    if (n == selection_console)
        clear_selection();
}

bool vc_holds_selection(unsigned n)
{
    return n == selection_console;
}

namespace {

// A word selection grows over the cells of the same kind as its ends, words or blanks, within their rows.
void extend_to_words(int& start, int& end, unsigned row_bytes)
{
    bool space = sel_pos_char(start) == ' ';
    auto same_kind = [&](int at) { return space ? sel_pos_char(at) == ' ' : is_word_char(sel_pos_char(at)); };
    for (int at = start;; at -= 2) {
        if (!same_kind(at))
            break;
        start = at;
        if (at_row_start(at, row_bytes))
            break;
    }
    space = sel_pos_char(end) == ' ';
    for (int at = end;; at += 2) {
        if (!same_kind(at))
            break;
        end = at;
        if (at_row_end(at, row_bytes))
            break;
    }
}

// An end among the blanks that close a row takes the rest of the row, so the text gets its line end.
void take_trailing_blanks(int start, int& end, unsigned row_bytes)
{
    if (end <= start || at_row_start(end, row_bytes) || at_row_end(end, row_bytes) ||
        sel_pos_char(end) != ' ')
        return;
    int at = end + 2;
    while (sel_pos_char(at) == ' ' && !at_row_end(at, row_bytes))
        at += 2;
    if (sel_pos_char(at) == ' ')
        end = at;
}

// Inverts only the cells that change when one end stays. False when the selection is as it was.
bool highlight_change(int new_start, int new_end)
{
    if (selection_start == -1) {
        highlight(new_start, new_end);
    } else if (new_start == selection_start) {
        if (new_end == selection_end)
            return false;
        if (new_end > selection_end)
            highlight(selection_end + 2, new_end);
        else
            highlight(new_end + 2, selection_end);
    } else if (new_end == selection_end) {
        if (new_start < selection_start)
            highlight(new_start, selection_start - 2);
        else
            highlight(selection_start, new_start - 2);
    } else {
        clear_selection();
        highlight(new_start, new_end);
    }
    return true;
}

// The text of the selection, kept for pasting. The allocation may sleep while another task moves the
// selection, resizes its console or marks another: the text is taken only when the selection is still the
// one the buffer was sized for.
int keep_selection_text(unsigned console, int start, int end)
{
    size_t size = size_t(end - start) / 2 + 1;
    auto* text = static_cast<u8*>(kmalloc(size, MEM_KERNEL));
    irq_guard quiet;
    if (!text) {
        printk(KERN_WARNING "selection: kmalloc() failed\n");
        clear_selection();
        return -ENOMEM;
    }
    if (selection_console != console || selection_start != start || selection_end != end ||
        !vc_is_allocated(int(console))) {
        kfree(text);
        return 0;
    }
    kfree(selection_buffer);
    selection_buffer = text;
    selection_length = fill_text(text, selection_start, selection_end, vc_of(console).row_bytes);
    return 0;
}

// What a request marks, in the cells of the console it belongs to.
struct marking {
    unsigned console;
    int start, end;
};

// The foreground console's geometry and the console that the selection moves to are taken together, so
// that a switch made by the console tasklet cannot come between them. Gives 1 when the selection changed
// and its text is to be kept.
int mark(tty& terminal, const u16 (&values)[5], marking& made)
{
    irq_guard quiet;
    if (!vc_is_allocated(fg_console))
        return -EINVAL;
    unsigned n = unsigned(fg_console);
    vc_state& vc = vc_of(n);
    unsigned xs = min(unsigned(u16(values[0] - 1)), vc.cols - 1),
             ys = min(unsigned(u16(values[1] - 1)), vc.rows - 1);
    unsigned xe = min(unsigned(u16(values[2] - 1)), vc.cols - 1),
             ye = min(unsigned(u16(values[3] - 1)), vc.rows - 1);
    unsigned mode = values[4];
    int ps = int(ys * vc.row_bytes + 2 * xs), pe = int(ye * vc.row_bytes + 2 * xe);

    if (mode == SELECT_CLEAR) {
        clear_selection();
        return 0;
    }
    if (vc.report_mouse && (mode & SELECT_MOUSE_REPORT)) {
        vt_mouse_report(terminal, mode & SELECT_MOUSE_BUTTON, xs, ys);
        return 0;
    }
    if (ps > pe)
        swap(ps, pe);
    if (selection_console != n) {
        clear_selection();
        selection_console = n;
    }
    unsigned row_bytes = vc.row_bytes;
    int new_start = ps, new_end = pe;
    switch (mode) {
    case SELECT_CHARS:
        break;
    case SELECT_WORDS:
        extend_to_words(new_start, new_end, row_bytes);
        break;
    case SELECT_LINES:
        new_start = ps - ps % int(row_bytes);
        new_end = pe + int(row_bytes) - pe % int(row_bytes) - 2;
        break;
    case SELECT_POINTER:
        vc_complement_pointer(selection_console, pe);
        return 0;
    default:
        return -EINVAL;
    }
    vc_complement_pointer(selection_console, -1);
    take_trailing_blanks(new_start, new_end, row_bytes);
    if (!highlight_change(new_start, new_end))
        return 0;
    selection_start = new_start;
    selection_end = new_end;
    made = {n, new_start, new_end};
    return 1;
}

} // namespace

int set_selection(user_ptr<const void> argument, tty& terminal, bool from_user)
{
    unblank_screen();
    vt_poke_blank_timer();
    u16 values[5];
    if (from_user) {
        if (copy_from_user(values, user_ptr<const u8>(argument.address()) + 1, sizeof values))
            return -EFAULT;
    } else {
        memcpy(values, reinterpret_cast<const u8*>(argument.address()) + 1, sizeof values);
    }
    marking made;
    int marked = mark(terminal, values, made);
    if (marked <= 0)
        return marked;
    return keep_selection_text(made.console, made.start, made.end);
}

int paste_selection(tty& terminal)
{
    vt_poke_blank_timer();
    auto* record = static_cast<vt_record*>(terminal.driver_data);
    if (!record)
        return 0;
    scoped_waiter waiter(record->paste_wait, task_state::interruptible);
    size_t pasted = 0;
    while (selection_buffer && pasted < selection_length) {
        waiter.prepare();
        // A signal ends the paste where it stands; what went in stays in, and the paste succeeded.
        if (signal_pending())
            break;
        if (terminal.flags.has(tty_flag::throttled)) {
            waiter.sleep();
            continue;
        }
        size_t room = terminal.ldisc.receive_room ? terminal.ldisc.receive_room(terminal) : 0;
        if (!room) {
            // A discipline may be full without saying it is throttled: look again a tick later.
            waiter.sleep(1);
            continue;
        }
        size_t n = min(selection_length - pasted, room);
        terminal.ldisc.receive_buf(terminal, span<const u8>(selection_buffer + pasted, n), nullptr);
        pasted += n;
    }
    return 0;
}

int sel_load_word_table(user_ptr<const void> argument)
{
    u32 table[8];
    if (copy_from_user(table, user_ptr<const u8>(argument.address()) + 4, sizeof table))
        return -EFAULT;
    memcpy(word_char_table, table, sizeof table);
    return 0;
}
