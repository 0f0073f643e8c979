// The terminal that a virtual console emulates: bytes become cells, and control codes and escape
// sequences move the cursor, edit the screen and change modes.
//
// The parse-and-draw loop runs with interrupts off and never touches a program's memory: its bytes
// are staged first, under the copy lock that the screen-memory devices share. Displayable characters
// of one row go to the driver as one run.

#include <asm/irqflags.h>
#include <kavro/abi/errno.h>
#include <kavro/console/keyboard.h>
#include <kavro/console/vc.h>
#include <kavro/core/log.h>
#include <kavro/core/semaphore.h>
#include <kavro/lib/ctype.h>
#include <kavro/lib/math.h>
#include <kavro/lib/string.h>
#include <kavro/tty/tty.h>

// con_write stages a program's bytes in console_copy_buffer and hands them to write_bytes, which
// feeds write_piece a little at a time. write_piece stores displayable characters in the cells at
// the cursor, gathers them into a draw_run for the driver and passes other bytes to vt_do_control.
// That is a state machine whose state, parameters and cursor live in vc_state, so a sequence may
// be split between writes; a completed CSI sequence ends in do_final. Answers go back through
// vt_respond_string as terminal input. con_write checks that the console is allocated, and the
// functions it calls rely on that.
semaphore console_copy_lock{.count = 1};
u8 console_copy_buffer[console_copy_buffer_size];

namespace {

// Held in vc.esc_state from byte to byte. The parser never waits in esc_final: vt_do_control sets
// it just before do_final, which returns to esc_normal.
enum esc : u32 {
    esc_normal = 0,
    esc_escape = 1,
    esc_bracket = 2,
    esc_parameters = 3,
    esc_final = 4,
    esc_function_key = 5,
    esc_hash = 6,
    esc_set_g0 = 7,
    esc_set_g1 = 8,
    esc_percent = 9,
    esc_os_command = 11,
    esc_palette = 12,
};

// The control codes that the terminal acts on; a CSI byte stands for ESC [.
enum control_code : u8 {
    nul_code = 0,
    bell_code = 7,
    backspace_code = 8,
    tab_code = 9,
    line_feed_code = 10,
    vertical_tab_code = 11,
    form_feed_code = 12,
    return_code = 13,
    shift_out_code = 14,
    shift_in_code = 15,
    cancel_code = 24,
    substitute_code = 26,
    escape_code = 27,
    delete_code = 127,
    csi_code = 155,
};

// Bit c: control code c is acted on rather than shown.
constexpr u32 action_set = 0x0d00ff81;
// Takes the place of action_set while display_controls is on. Bits 7, 9, 11, 24 and 26 are clear
// here, so bell, tab, vertical tab, cancel and substitute are then drawn as glyphs outside a
// sequence, while escape, line feed and return still act.
constexpr u32 always_set = 0x0800f501;

bool warned_unallocated;

kbd_modes& keyboard_of(unsigned n)
{
    return vt_record_table[n]->keyboard;
}

// The stops are a bitmap with 32 columns to a word: column 40 is bit 8 of word 1. Columns past the
// bitmap have no stops, so a tab there runs on to the last column.
bool is_tab_stop(const vc_state& vc, unsigned x)
{
    return x < tab_stop_columns && (vc.tab_stops[x / 32] >> (x % 32)) & 1;
}

void set_tab_stop(vc_state& vc, unsigned x, bool on)
{
    if (x >= tab_stop_columns)
        return;
    if (on)
        vc.tab_stops[x / 32] |= 1u << (x % 32);
    else
        vc.tab_stops[x / 32] &= ~(1u << (x % 32));
}

// write_piece reads just the cached table, so a change of charset, g0_charset or g1_charset must
// be followed by this or by a direct set_translate.
void reload_translation(vc_state& vc)
{
    vc.translate = set_translate(vc.charset ? vc.g1_charset : vc.g0_charset);
}

unsigned at_least_one(u32 value)
{
    return value ? value : 1;
}

// Parameters have 32 bits; a move longer than any screen stops at its edge all the same, so counts and
// positions are cut to this before they reach the signed arithmetic of a cursor move.
constexpr u32 longest_move = 0x10000;

// 0 gives 1, 5 gives 5 and 4000000000 gives 65536, so adding it to a screen coordinate or taking
// it away cannot overflow an int.
int distance(u32 value)
{
    return int(min(at_least_one(value), longest_move));
}

// A 1-based position; 0 is the first.
int position(u32 value)
{
    return value ? int(min(value, longest_move)) - 1 : 0;
}

void vt_cursor_report(unsigned n, tty& terminal)
{
    vc_state& vc = vc_of(n);
    // In origin mode the row is counted from the region, as CSI H takes it.
    unsigned row = vc.origin_mode ? vc.y - vc.top + 1 : vc.y + 1;
    char text[40];
    snprintf(text, sizeof text, "\033[%u;%uR", row, vc.x + 1);
    vt_respond_string(text, terminal);
}

// Applies the parameters from left to right to separate fields, then has vc_update_attr combine
// them once. CSI 1;31 m sets intensity 2 and then the foreground from color_table[1]. The loop
// includes npar itself, so a bare CSI m still runs once, with 0, and resets the attributes.
void vc_select_rendition(unsigned n)
{
    vc_state& vc = vc_of(n);
    for (unsigned i = 0; i <= vc.npar; i++) {
        u32 value = vc.par[i];
        switch (value) {
        case 0:
            vc_default_attr(n);
            break;
        case 1:
            vc.intensity = 2;
            break;
        case 2:
            vc.intensity = 0;
            break;
        case 4:
            vc.underline = 1;
            break;
        case 5:
            vc.blink = 1;
            break;
        case 7:
            vc.reverse = 1;
            break;
        case 10:
            reload_translation(vc);
            vc.display_controls = 0;
            vc.toggle_meta = 0;
            break;
        case 11:
        case 12:
            // Besides showing control codes as glyphs, 12 makes write_piece set bit 7 of a byte
            // before the table lookup, so 0x41 is looked up as 0xc1. Parameter 10 undoes both.
            vc.translate = set_translate(2);
            vc.display_controls = 1;
            vc.toggle_meta = value == 12;
            break;
        case 21:
        case 22:
            vc.intensity = 1;
            break;
        case 24:
            vc.underline = 0;
            break;
        case 25:
            vc.blink = 0;
            break;
        case 27:
            vc.reverse = 0;
            break;
        case 38:
        case 39:
            vc.color = u8((vc.default_color & attribute_foreground) | (vc.color & attribute_background));
            vc.underline = value == 38;
            break;
        case 49:
            vc.color = u8((vc.default_color & attribute_background) | (vc.color & attribute_foreground));
            break;
        default:
            // The low half of color is the foreground and the high half the background: 44 shifts
            // color_table[4] up by 4 and keeps the low half.
            if (value >= 30 && value <= 37)
                vc.color = u8(color_table[value - 30] | (vc.color & attribute_background));
            else if (value >= 40 && value <= 47)
                vc.color = u8((color_table[value - 40] << 4) | (vc.color & attribute_foreground));
            break;
        }
    }
    vc_update_attr(n);
}

// private_mode, set by a ? after the bracket, picks between two separate sets of numbers: 3 is the
// column mode in one and the display of control codes in the other. One sequence may carry several
// modes, and unknown ones are ignored.
void vc_set_mode(unsigned n, bool on)
{
    vc_state& vc = vc_of(n);
    kbd_modes& keys = keyboard_of(n);
    for (unsigned i = 0; i <= vc.npar; i++) {
        u32 value = vc.par[i];
        if (vc.private_mode) {
            switch (value) {
            case 1:
                keys.cursor_keys_application = on;
                break;
            case 3:
                vc.column_mode = on;
                break;
            case 5:
                // Inverting is a toggle, so it runs on a real change alone; asking for the same
                // mode twice would otherwise turn the screen back.
                if (vc.screen_reverse != on) {
                    vc.screen_reverse = on;
                    vc_invert_region(n, 0, vc.screen_buffer_size, false);
                    vc_update_attr(n);
                }
                break;
            case 6:
                vc.origin_mode = on;
                vc_goto_xy_origin(n, 0, 0);
                break;
            case 7:
                vc.autowrap = on;
                break;
            case 8:
                keys.autorepeat = on;
                break;
            case 9:
                // Modes 9 and 1000 share this field: setting either replaces the other, and
                // clearing either ends reporting.
                vc.report_mouse = on ? 1 : 0;
                break;
            case 25:
                vc.cursor_visible = on;
                break;
            case 1000:
                vc.report_mouse = on ? 2 : 0;
                break;
            default:
                break;
            }
        } else {
            switch (value) {
            case 3:
                vc.display_controls = on;
                break;
            case 4:
                vc.insert_mode = on;
                break;
            case 20:
                keys.newline = on;
                break;
            default:
                break;
            }
        }
    }
}

void vc_setterm_command(unsigned n)
{
    vc_state& vc = vc_of(n);
    switch (vc.par[0]) {
    case 1:
        if (vc.can_do_color && vc.par[1] < 16) {
            vc.underline_color = color_table[vc.par[1]];
            if (vc.underline)
                vc_update_attr(n);
        }
        break;
    case 2:
        if (vc.can_do_color && vc.par[1] < 16) {
            vc.half_color = color_table[vc.par[1]];
            if (vc.intensity == 0)
                vc_update_attr(n);
        }
        break;
    case 8:
        // The current attribute becomes the default. When the lowest attribute bit serves as the
        // ninth glyph bit, the colours sit one bit higher in attr and are shifted back down first.
        vc.default_color = vc.hi_font_mask == cell_ninth_glyph_bit ? u8(vc.attr >> 1) : vc.attr;
        vc_default_attr(n);
        vc_update_attr(n);
        break;
    case 9:
        vt_set_blank_interval(int(min(vc.par[1], 60u) * 6000), true);
        break;
    case 10:
        vc.bell_pitch = vc.npar >= 1 ? vc.par[1] : 750;
        break;
    case 11:
        // 250 becomes 25. Values under 10 and from 2000 up give 0, which vt_do_control takes as a
        // silent bell.
        if (vc.npar >= 1)
            vc.bell_duration = vc.par[1] < 2000 ? vc.par[1] / 10 : 0;
        else
            vc.bell_duration = 12;
        break;
    case 12:
        // Consoles count from 1 in the sequence and from 0 inside. The range is tested before the
        // cast, and the switch is left to the tasklet rather than made in the middle of drawing.
        if (vc.par[1] >= 1 && vc.par[1] <= max_consoles && vc_is_allocated(int(vc.par[1]) - 1)) {
            requested_console = int(vc.par[1]) - 1;
            vt_schedule_tasklet();
        }
        break;
    case 13:
        vt_poke_blank_timer();
        break;
    case 14:
        powerdown_interval = int(min(vc.par[1], 60u) * 6000);
        break;
    default:
        break;
    }
}

// Carries out a CSI sequence once its last byte is known. The first switch takes the letters that
// also have a private meaning; after it any other private sequence is dropped, so CSI ? 5 A does
// not move the cursor.
void do_final(tty& terminal, unsigned n, u8 c)
{
    vc_state& vc = vc_of(n);
    vc.esc_state = esc_normal;
    switch (c) {
    case 'h':
        vc_set_mode(n, true);
        return;
    case 'l':
        vc_set_mode(n, false);
        return;
    case 'c':
        if (vc.private_mode) {
            // The parameters are packed at bits 0, 8 and 16, so CSI ? 6;0;64 c gives 0x400006.
            vc.cursor_type =
                vc.par[0] ? vc.par[0] | vc.par[1] << 8 | vc.par[2] << 16 : cursor_shape::underline;
            return;
        }
        break;
    case 'm':
        if (vc.private_mode) {
            clear_selection_of(n);
            vc.complement_mask = vc.par[0] ? u16(vc.par[0] << 8 | vc.par[1]) : vc.saved_complement_mask;
            return;
        }
        break;
    case 'n':
        if (!vc.private_mode) {
            if (vc.par[0] == 5)
                vt_respond_string("\033[0n", terminal);
            else if (vc.par[0] == 6)
                vt_cursor_report(n, terminal);
        }
        return;
    default:
        break;
    }
    if (vc.private_mode) {
        vc.private_mode = 0;
        return;
    }
    int x = int(vc.x), y = int(vc.y);
    u32 p0 = vc.par[0], p1 = vc.par[1];
    switch (c) {
    case '@':
        // The count is held to the cells left in the row: at column 75 of 80, a request for 100
        // inserts 5. P does the same, and L and M hold theirs to the rows from the cursor down.
        vc_insert_chars(n, min(at_least_one(p0), vc.cols - vc.x));
        break;
    case 'A':
        vc_goto_xy(n, x, y - distance(p0));
        break;
    case 'B':
    case 'e':
        vc_goto_xy(n, x, y + distance(p0));
        break;
    case 'C':
    case 'a':
        vc_goto_xy(n, x + distance(p0), y);
        break;
    case 'D':
        vc_goto_xy(n, x - distance(p0), y);
        break;
    case 'E':
        vc_goto_xy(n, 0, y + distance(p0));
        break;
    case 'F':
        vc_goto_xy(n, 0, y - distance(p0));
        break;
    case 'G':
    case '`':
        vc_goto_xy(n, position(p0), y);
        break;
    case 'd':
        vc_goto_xy_origin(n, x, position(p0));
        break;
    case 'H':
    case 'f':
        // The row comes first in the sequence: CSI 5;10 H gives x 9 and y 4.
        vc_goto_xy_origin(n, position(p1), position(p0));
        break;
    case 'J':
        vc_erase_display(n, p0);
        break;
    case 'K':
        vc_erase_line(n, p0);
        break;
    case 'L':
        vc_insert_lines(n, min(at_least_one(p0), vc.rows - vc.y));
        break;
    case 'M':
        vc_delete_lines(n, min(at_least_one(p0), vc.rows - vc.y));
        break;
    case 'P':
        vc_delete_chars(n, min(at_least_one(p0), vc.cols - vc.x));
        break;
    case 'X':
        vc_erase_chars(n, p0);
        break;
    case 'c':
        if (!p0)
            vt_respond_string("\033[?6c", terminal);
        break;
    case 'g':
        if (p0 == 0)
            set_tab_stop(vc, vc.x, false);
        else if (p0 == 3)
            memset(vc.tab_stops, 0, sizeof vc.tab_stops);
        break;
    case 'm':
        vc_select_rendition(n);
        break;
    case 'q':
        if (p0 <= 3) {
            static constexpr u8 leds[] = {0, 1, 2, 4};
            kbd_set_led_value(n, leds[p0]);
        }
        break;
    case 'r': {
        // Omitted bounds mean the whole screen. top counts from 0 and bottom is one past the last
        // row, so CSI 5;20 r gives top 4 and bottom 20. A region of fewer than two rows, or one
        // that passes the screen's end, is ignored.
        u32 first = p0 ? p0 : 1, last = p1 ? p1 : vc.rows;
        if (first < last && last <= vc.rows) {
            vc.top = first - 1;
            vc.bottom = last;
            vc_goto_xy_origin(n, 0, 0);
        }
        break;
    }
    case 's':
        vc_save_cursor(n);
        break;
    case 'u':
        vc_restore_cursor(n);
        break;
    case ']':
        vc_setterm_command(n);
        break;
    default:
        break;
    }
}

// An unknown letter changes nothing. The translation is reloaded only if the set being changed is
// in use, so a program can prepare G1 and bring it in later with shift out.
void designate(vc_state& vc, bool g1, u8 c)
{
    int table = c == '0' ? 1 : c == 'B' ? 0 : c == 'U' ? 2 : c == 'K' ? 3 : -1;
    if (table < 0)
        return;
    (g1 ? vc.g1_charset : vc.g0_charset) = u8(table);
    if (vc.charset == g1)
        reload_translation(vc);
}
} // namespace

// Control codes are tested before the parser state, so a line feed in the middle of a CSI sequence
// acts at once and the sequence then goes on. Cancel and substitute abandon a sequence, and escape
// or the CSI byte starts a new one. Any other byte goes to the state machine below.
void vt_do_control(tty& terminal, unsigned n, u8 c)
{
    vc_state& vc = vc_of(n);
    switch (c) {
    case nul_code:
    case delete_code:
        return;
    case bell_code:
        if (vc.bell_duration)
            vt_sound_hook(vc.bell_pitch, vc.bell_duration);
        return;
    case backspace_code:
        if (vc.x) {
            // x and pos name the same cell and must move together.
            vc.x--;
            vc.pos--;
            vc.wrap_pending = 0;
        }
        return;
    case tab_code: {
        unsigned x = vc.x;
        // Goes to the next stop or, failing one, to the last column; a tab never wraps. From
        // column 3 with the default stops it reaches 8, and pos moves 5 cells.
        while (x < vc.cols - 1) {
            x++;
            if (is_tab_stop(vc, x))
                break;
        }
        vc.pos += x - vc.x;
        vc.x = x;
        return;
    }
    case line_feed_code:
    case vertical_tab_code:
    case form_feed_code:
        vc_line_feed(n);
        if (keyboard_of(n).newline)
            vc_carriage_return(n);
        return;
    case return_code:
        vc_carriage_return(n);
        return;
    case shift_out_code:
        vc.charset = 1;
        vc.translate = set_translate(vc.g1_charset);
        vc.display_controls = 1;
        return;
    case shift_in_code:
        vc.charset = 0;
        vc.translate = set_translate(vc.g0_charset);
        vc.display_controls = 0;
        return;
    case cancel_code:
    case substitute_code:
        vc.esc_state = esc_normal;
        return;
    case escape_code:
        vc.esc_state = esc_escape;
        return;
    case csi_code:
        vc.esc_state = esc_bracket;
        return;
    default:
        break;
    }

    switch (vc.esc_state) {
    case esc_escape:
        vc.esc_state = esc_normal;
        switch (c) {
        case '[':
            vc.esc_state = esc_bracket;
            break;
        case ']':
            vc.esc_state = esc_os_command;
            break;
        case '%':
            vc.esc_state = esc_percent;
            break;
        case '(':
            vc.esc_state = esc_set_g0;
            break;
        case ')':
            vc.esc_state = esc_set_g1;
            break;
        case '#':
            vc.esc_state = esc_hash;
            break;
        case 'E':
            vc_carriage_return(n);
            vc_line_feed(n);
            break;
        case 'D':
            vc_line_feed(n);
            break;
        case 'M':
            vc_reverse_line_feed(n);
            break;
        case 'H':
            set_tab_stop(vc, vc.x, true);
            break;
        case 'Z':
            vt_respond_string("\033[?6c", terminal);
            break;
        case '7':
            vc_save_cursor(n);
            break;
        case '8':
            vc_restore_cursor(n);
            break;
        case 'c':
            vc_reset_terminal(n, true);
            break;
        case '=':
            keyboard_of(n).application_keypad = true;
            break;
        case '>':
            keyboard_of(n).application_keypad = false;
            break;
        default:
            break;
        }
        return;
    case esc_os_command:
        if (c == 'P') {
            memset(vc.par, 0, sizeof vc.par);
            vc.npar = 0;
            vc.esc_state = esc_palette;
            return;
        }
        if (c == 'R')
            vc_reset_palette(n);
        vc.esc_state = esc_normal;
        return;
    case esc_palette: {
        if (!isxdigit(c)) {
            vc.esc_state = esc_normal;
            return;
        }
        vc.par[vc.npar++] = hex_digit_value(c);
        // par serves here as a store of hex digits: one for the entry, then two for each of its
        // three bytes. ESC ] P 1ff8000 writes 255, 128 and 0 at byte 3 of the palette. One digit
        // is at most 15, which bounds the entry number.
        if (vc.npar == 7) {
            u8* entry = vc.palette + 3 * vc.par[0];
            entry[0] = u8(16 * vc.par[1] + vc.par[2]);
            entry[1] = u8(16 * vc.par[3] + vc.par[4]);
            entry[2] = u8(16 * vc.par[5] + vc.par[6]);
            vc_set_palette(n);
            vc.esc_state = esc_normal;
        }
        return;
    }
    case esc_bracket:
        memset(vc.par, 0, sizeof vc.par);
        vc.npar = 0;
        vc.esc_state = esc_parameters;
        // The first five function keys send ESC [ [ and a letter. That letter is swallowed, so an
        // echoed key prints nothing.
        if (c == '[') {
            vc.esc_state = esc_function_key;
            return;
        }
        vc.private_mode = c == '?';
        if (vc.private_mode)
            return;
        [[fallthrough]];
    case esc_parameters:
        // The test keeps npar a valid index of par. A separator beyond the last slot counts as the
        // final byte, which do_final ignores, and the sequence ends there.
        if (c == ';' && vc.npar < max_escape_parameters - 1) {
            vc.npar++;
            return;
        }
        if (c >= '0' && c <= '9') {
            vc.par[vc.npar] = vc.par[vc.npar] * 10 + (c - '0');
            return;
        }
        vc.esc_state = esc_final;
        [[fallthrough]];
    case esc_final:
        do_final(terminal, n, c);
        return;
    case esc_function_key:
        vc.esc_state = esc_normal;
        return;
    case esc_hash:
        vc.esc_state = esc_normal;
        if (c == '8') {
            vc.erase_char = u16((vc.erase_char & cell_attribute) | 'E');
            vc_erase_display(n, 2);
            vc.erase_char = u16((vc.erase_char & cell_attribute) | ' ');
            // The size is in bytes and a cell takes two, so half of it is the number of cells.
            if (vc_is_visible(vc))
                vc_draw_region(n, vc.origin, vc.screen_buffer_size / 2);
        }
        return;
    case esc_set_g0:
    case esc_set_g1:
        // This must come before the state is reset, since the state tells which set is meant.
        designate(vc, vc.esc_state == esc_set_g1, c);
        vc.esc_state = esc_normal;
        return;
    case esc_percent:
        vc.esc_state = esc_normal;
        if (c == '@')
            vc.utf8_mode = 0;
        else if (c == '8' || c == 'G')
            vc.utf8_mode = 1;
        return;
    default:
        vc.esc_state = esc_normal;
        return;
    }
}

// There is one saved state for each console, so a second save replaces the first. Modes such as
// origin, insert and autowrap are not part of it.
void vc_save_cursor(unsigned n)
{
    vc_state& vc = vc_of(n);
    vc.saved_x = vc.x;
    vc.saved_y = vc.y;
    vc.saved_intensity = vc.intensity;
    vc.saved_underline = vc.underline;
    vc.saved_blink = vc.blink;
    vc.saved_reverse = vc.reverse;
    vc.saved_charset = vc.charset;
    vc.saved_color = vc.color;
    vc.saved_g0 = vc.g0_charset;
    vc.saved_g1 = vc.g1_charset;
}

void vc_restore_cursor(unsigned n)
{
    vc_state& vc = vc_of(n);
    vc_goto_xy(n, int(vc.saved_x), int(vc.saved_y));
    vc.intensity = vc.saved_intensity;
    vc.underline = vc.saved_underline;
    vc.blink = vc.saved_blink;
    vc.reverse = vc.saved_reverse;
    vc.charset = vc.saved_charset;
    vc.color = vc.saved_color;
    vc.g0_charset = vc.saved_g0;
    vc.g1_charset = vc.saved_g1;
    // The translation table and the attribute are derived from the fields above, so both are
    // recomputed after the last of them is restored.
    reload_translation(vc);
    vc_update_attr(n);
    vc.wrap_pending = 0;
}

void vc_reset_terminal(unsigned n, bool clear)
{
    vc_state& vc = vc_of(n);
    vc.top = 0;
    vc.bottom = vc.rows;
    vc.esc_state = esc_normal;
    vc.private_mode = 0;
    vc.translate = set_translate(0);
    vc.g0_charset = 0;
    vc.g1_charset = 1;
    vc.charset = 0;
    vc.wrap_pending = 0;
    vc.report_mouse = 0;
    vc.utf8_mode = 0;
    vc.utf8_pending = 0;
    vc.display_controls = 0;
    vc.toggle_meta = 0;
    vc.screen_reverse = 0;
    vc.origin_mode = 0;
    vc.insert_mode = 0;
    vc.autowrap = 1;
    vc.cursor_visible = 1;

    kbd_modes& keys = keyboard_of(n);
    keys.autorepeat = true;
    keys.cursor_keys_application = false;
    keys.application_keypad = false;
    keys.newline = false;

    vc.cursor_type = cursor_shape::underline;
    vc.complement_mask = vc.saved_complement_mask;
    vc_default_attr(n);
    vc_update_attr(n);

    // Every eighth column, but not the first.
    for (unsigned i = 0; i < tab_stop_columns / 32; i++)
        vc.tab_stops[i] = 0x01010101;
    // Bits 0, 8, 16 and 24 of each word are set above; with column 0 taken out, the stops are 8,
    // 16, 24, 32 and so on.
    vc.tab_stops[0] &= ~1u;
    vc.bell_pitch = 750;
    vc.bell_duration = 12;

    vc_goto_xy(n, 0, 0);
    // Saved after the defaults are in place, so a restore with no later save goes home with plain
    // attributes and does not bring back state from before the reset.
    vc_save_cursor(n);
    if (clear)
        vc_erase_display(n, 2);
}

namespace {

// Cells already stored in the screen buffer but not yet sent to the driver, from start up to the
// cursor; a null start means that no run is open. flush takes the row and the end from vc, so it
// must run before the cursor moves in any way but one column on.
struct draw_run {
    vc_state& vc;
    u16* start = nullptr;
    unsigned x = 0;

    void flush()
    {
        if (start && vc.pos > start)
            vc.driver->putcs(vc, start, int(vc.pos - start), vc.y, x);
        start = nullptr;
    }
};

// Parses and draws staged bytes with interrupts off; gives the number consumed.
size_t write_piece(tty& terminal, unsigned n, const u8* bytes, size_t count)
{
    irq_guard quiet;
    vc_state& vc = vc_of(n);
    unsigned charmask = vc.hi_font_mask ? glyphs_512_mask : glyphs_256_mask;
    if (int(n) == fg_console)
        vc_hide_cursor(n);
    bool shown = vc_is_visible(vc);
    draw_run run{vc};
    u16* last_drawn = nullptr; // the cell after the run when it ended in the last column
    size_t consumed = 0;
    while (!terminal.stopped && consumed < count) {
        u32 c = bytes[consumed++];
        long value;
        if (vc.utf8_mode) {
            if (c > 0x7f) {
                // The partial value and the number of bytes still due stay in vc, so a character
                // may straddle two pieces or writes. E2 82 AC builds 0x02, then 0x82, then 0x20ac,
                // and the last byte goes on to be drawn.
                if (vc.utf8_pending && (c & 0xc0) == 0x80) {
                    vc.utf8_value = (vc.utf8_value << 6) | (c & 0x3f);
                    if (--vc.utf8_pending)
                        continue;
                    c = u32(vc.utf8_value);
                    value = vc.utf8_value;
                } else {
                    // A lead byte gives its low bits and the number of bytes to follow, and
                    // replaces an unfinished character. A stray continuation byte, FE or FF clears
                    // the count and draws nothing.
                    if ((c & 0xe0) == 0xc0) {
                        vc.utf8_pending = 1;
                        vc.utf8_value = c & 0x1f;
                    } else if ((c & 0xf0) == 0xe0) {
                        vc.utf8_pending = 2;
                        vc.utf8_value = c & 0x0f;
                    } else if ((c & 0xf8) == 0xf0) {
                        vc.utf8_pending = 3;
                        vc.utf8_value = c & 0x07;
                    } else if ((c & 0xfc) == 0xf8) {
                        vc.utf8_pending = 4;
                        vc.utf8_value = c & 0x03;
                    } else if ((c & 0xfe) == 0xfc) {
                        vc.utf8_pending = 5;
                        vc.utf8_value = c & 0x01;
                    } else {
                        vc.utf8_pending = 0;
                    }
                    continue;
                }
            } else {
                vc.utf8_pending = 0;
                value = long(c);
            }
        } else {
            value = vc.translate[vc.toggle_meta ? (c | 0x80) : c];
        }

        u32 mask = vc.display_controls ? always_set : action_set;
        // The shift by c is reached for codes below 32 alone. In UTF-8 mode none of those is
        // drawn, whatever the mask says.
        bool displayable = value && (c >= 32 || (!vc.utf8_mode && !((mask >> c) & 1))) &&
                           (c != delete_code || vc.display_controls) && c != csi_code;
        if (vc.esc_state == esc_normal && displayable) {
            // A character missing from the font is tried again as the replacement character; if
            // that is missing too, or there is no map, its own code serves as the glyph number.
            int glyph = conv_uni_to_pc(vc, value);
            if (glyph == glyph_not_in_map) {
                glyph = conv_uni_to_pc(vc, unicode_replacement);
                if (glyph == glyph_not_in_map)
                    glyph = int(c);
            } else if (glyph == glyph_no_map) {
                glyph = int(c);
            }
            // A glyph number that the font cannot hold is dropped, and the cursor stays.
            if (glyph < 0 || (unsigned(glyph) & ~charmask))
                continue;
            // A wrap changes the row and an insert shifts cells, so the open run is drawn first,
            // while its cells are where it recorded them.
            if (vc.wrap_pending || vc.insert_mode) {
                run.flush();
                if (vc.wrap_pending) {
                    vc_carriage_return(n);
                    vc_line_feed(n);
                }
                if (vc.insert_mode)
                    vc_insert_chars(n, 1);
            }
            // With 512 glyphs one attribute bit serves as the ninth glyph bit: it is cleared from
            // the attribute and set again for glyphs from 256 up. Glyph 0x141 gives the low byte
            // 0x41 with that bit set.
            u16 cell = vc.hi_font_mask ? u16(((vc.attr << 8) & ~vc.hi_font_mask) +
                                             ((glyph & cell_ninth_glyph_bit) ? vc.hi_font_mask : 0) +
                                             (glyph & cell_glyph))
                                       : u16((vc.attr << 8) + glyph);
            *vc.pos = cell;
            if (shown && !run.start) {
                run.start = vc.pos;
                run.x = vc.x;
            }
            if (vc.x == vc.cols - 1) {
                // The wrap waits for the next character, so filling the bottom row to its end does
                // not scroll yet. With autowrap off, later characters overwrite this cell.
                vc.wrap_pending = vc.autowrap;
                if (run.start) {
                    // The run ends after this cell though the cursor stays on it.
                    vc.pos++;
                    run.flush();
                    vc.pos--;
                }
                (void)last_drawn;
            } else {
                vc.x++;
                vc.pos++;
            }
            continue;
        }
        run.flush();
        vt_do_control(terminal, n, u8(c));
        shown = vc_is_visible(vc);
    }
    run.flush();
    return consumed;
}

// Interrupts come in between pieces of a write: each byte may scroll, and so redraw, the screen whole, and
// a long write must not keep the clock and the disks waiting for all of them. On a screen this large one
// byte is a piece's work.
constexpr size_t piece_bytes = 64;
// 80 by 25 cells take 4000 bytes and are written 64 bytes at a time; 132 by 43 take 11352 and go
// byte by byte.
constexpr u32 large_screen_bytes = 8192;

size_t write_bytes(tty& terminal, unsigned n, const u8* bytes, size_t count)
{
    size_t done = 0;
    while (done < count && !terminal.stopped) {
        size_t piece = vc_of(n).screen_buffer_size > large_screen_bytes ? 1 : piece_bytes;
        size_t used = write_piece(terminal, n, bytes + done, min(count - done, piece));
        // Nothing consumed means that the terminal was stopped between the loop's test and
        // write_piece.
        if (!used)
            break;
        done += used;
    }
    return done;
}

} // namespace

// Gives the number of bytes consumed, which falls short if the terminal is stopped on the way. An
// unallocated console takes none and gives 0.
long con_write(tty& terminal, const tty_output& bytes)
{
    auto* record = static_cast<vt_record*>(terminal.driver_data);
    unsigned n = record ? record->vc_num : terminal.index();
    if (!vc_is_allocated(int(n))) {
        if (!warned_unallocated) {
            warned_unallocated = true;
            printk("con_write: tty %d not allocated\n", n + 1);
        }
        return 0;
    }
    if (!bytes.from_user()) {
        span<const u8> text = bytes.kernel_bytes();
        return long(write_bytes(terminal, n, text.data(), text.size()));
    }
    // Held until the return, since one buffer serves all consoles and write_bytes reads from it.
    // Taking the semaphore may sleep, so it happens before write_piece turns interrupts off.
    sem_guard held(console_copy_lock);
    size_t done = 0;
    while (done < bytes.size() && !terminal.stopped) {
        size_t chunk = min(bytes.size() - done, sizeof console_copy_buffer);
        size_t got = bytes.fetch(done, span<u8>(console_copy_buffer, chunk));
        size_t used = write_bytes(terminal, n, console_copy_buffer, got);
        done += used;
        // A fault ends the write: what came before it counts.
        if (got < chunk)
            return done ? long(done) : -EFAULT;
        if (used < got)
            break;
    }
    return long(done);
}

// The foreground console's mouse reporting: 0 none, 1 as private mode 9 asks, 2 as mode 1000 asks.
int vt_mouse_reporting()
{
    return vc_is_allocated(fg_console) ? vc_of(fg_console).report_mouse : 0;
}

// Puts the answer in the terminal's input, where a program reads it as if typed. Characters past
// half_size are left out, and the push passes on what was added.
void vt_respond_string(const char* text, tty& terminal)
{
    for (; *text && terminal.flip.count < flip_buffer::half_size; text++)
        terminal.flip.add(u8(*text));
    tty_flip_buffer_push(terminal);
}
