// Moving text up and down on the frame-buffer console: the scroll method of each display, and the two
// scroll-back views, a ring of the rows that left the foreground console's screen and, on displays that
// pan or wrap, a view offset in the hardware.
//
// A pan or wrap moves the screen's window over the virtual picture (yscroll) and tells the device; the
// rows outside the scrolling region are moved back with block moves, so that only the region seems to
// move. Everything here runs under the console layer's serialisation, with interrupts off.

#include "fbcon.h"

#include <kavro/abi/errno.h>
#include <kavro/console/vc.h>
#include <kavro/core/log.h>
#include <kavro/lib/math.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>

// Bytes wanted for the ring. fbcon_softback_setup sets it to 0 when the allocation fails, so later
// setups do not try again. fit_ring uses the smaller of this and the allocated size, so changing
// it between setups cannot make the ring overrun its buffer.
u32 fbcon_softback_size = 32768;

namespace {

// Rows that scrolled off the foreground console, oldest at `top`; the next one goes to `in`, and
// in == top means empty, so one slot always stays free. Its rows are as wide as the console was when
// the ring was fitted; a console of another width starts it again.
struct softback_ring {
    u16* buffer = nullptr;
    u32 bytes = 0;     // allocated
    unsigned rows = 0; // slots; 0 is no scroll-back
    unsigned cols = 0;
    unsigned top = 0, in = 0;
    int lines = 0; // rows the view is moved back
};
softback_ring ring;

// The hardware view: how far it can go back at all, how far the text scrolled so far allows, and how
// far back it is now, in text rows.
int scrollback_phys_max, scrollback_max, scrollback_current;

unsigned method_of(const display& p)
{
    return p.scrollmode & scroll_method_mask;
}

// Adding ring.rows before the subtraction keeps the unsigned arithmetic from going below zero:
// with 204 slots, top 200 and in 3, the result is 207 - 200 = 7. The free slot limits it to
// ring.rows - 1.
unsigned saved_rows()
{
    return ring.rows ? (ring.in + ring.rows - ring.top) % ring.rows : 0;
}

// An index of ring.rows is allowed for comparisons only: it is the address just past the last
// slot.
u16* ring_row(unsigned i)
{
    return ring.buffer + i * ring.cols;
}

// Slots hold the foreground console's rows at one width, so they may be shown for vc only while
// both still match.
bool ring_serves(const vc_state& vc)
{
    return ring.rows && int(vc.num) == fg_console && ring.cols == vc.cols;
}

void fit_ring(const vc_state& vc)
{
    ring.top = ring.in = 0;
    ring.lines = 0;
    ring.cols = vc.cols;
    // A cell takes two bytes: 32768 bytes at 80 columns give 32768 / 160 = 204 slots. No buffer or
    // no columns gives none.
    unsigned rows = ring.buffer && vc.cols ? min(fbcon_softback_size, ring.bytes) / (vc.cols * 2) : 0;
    // A ring of five rows or fewer is not used, and fbcon_scrolldelta then turns to the hardware
    // view.
    ring.rows = rows > 5 ? rows : 0;
}

// Must run before the screen buffer is moved or filled, since it copies the rows that are about to
// leave from there.
void save_rows(const vc_state& vc, int top, int count)
{
    if (!ring.buffer || int(vc.num) != fg_console)
        return;
    // A changed width makes the old slots unusable, so the ring starts again empty. This can also
    // leave it with no slots, hence the test that follows.
    if (ring.cols != vc.cols)
        fit_ring(vc);
    if (!ring.rows)
        return;
    for (int r = 0; r < count; r++) {
        memcpy(ring_row(ring.in), vc.origin + unsigned(top + r) * vc.cols, vc.cols * 2);
        ring.in = (ring.in + 1) % ring.rows;
        // The ring is full: the oldest row is given up, so that in == top keeps meaning empty.
        if (ring.in == ring.top)
            ring.top = (ring.top + 1) % ring.rows;
    }
}

// What screen row r shows with the view `lines` rows back.
const u16* row_shown(const vc_state& vc, int lines, int r)
{
    // With 3 lines back and ring.in at 10, screen rows 0 to 2 come from slots 7 to 9, and row 3 is
    // the first row of the screen buffer.
    if (r < lines)
        return ring_row((ring.in + ring.rows - unsigned(lines - r)) % ring.rows);
    return vc.origin + unsigned(r - lines) * vc.cols;
}

// Draws the cells of a row that differ from what the screen shows, in runs of one attribute.
void draw_changes(vc_state& vc, const u16* now, const u16* before, int y)
{
    int cols = int(vc.cols), start = -1;
    // x goes one past the last column so that a run reaching the right edge is still drawn. The
    // tests on x come first and keep that extra step from reading a cell of the next row.
    for (int x = 0; x <= cols; x++) {
        bool same = x < cols && now[x] == before[x];
        if (start >= 0 && (x == cols || same || ((now[x] ^ now[start]) & cell_attribute))) {
            fbcon_putcs(vc, now + start, x - start, y, start);
            start = -1;
        }
        // Not an else: a changed cell whose attribute has just ended one run starts the next one
        // in the same step.
        if (x < cols && !same && start < 0)
            start = x;
    }
}

// A negative delta goes back to older text, a positive one towards the newest. The clamp stops the
// view at the oldest saved row and at the live screen.
void fbcon_draw_softback(vc_state& vc, int delta)
{
    int before = ring.lines;
    int after = clamp(before - delta, 0, int(saved_rows()));
    if (after == before)
        return;
    ring.lines = after;
    for (int r = 0; r < int(vc.rows); r++)
        draw_changes(vc, row_shown(vc, after, r), row_shown(vc, before, r), r);
}

// A program may have turned the cursor off; the view does not bring it back.
bool cursor_wanted(const vc_state& vc)
{
    return vc.cursor_visible && (vc.cursor_type & cursor_shape::size) != cursor_shape::no_hardware_cursor;
}

void tell_device(vc_state& vc, display& p)
{
    if (p.fb_info && p.fb_info->updatevar)
        p.fb_info->updatevar(vc.num, *p.fb_info);
}

// A block move in rows of the virtual picture, cut down to the picture.
void picture_bmove(display& p, int sy, int dy, int height, int width)
{
    // Cells are counted as 8 pixels wide here. The height is then cut so that neither the source
    // nor the destination runs past the last row of the picture.
    width = min(width, int(p.virtual_width / 8));
    height = min(height, p.vrows - max(sy, dy));
    if (height > 0 && width > 0 && sy >= 0 && dy >= 0)
        p.dispsw->bmove(p, sy, 0, dy, 0, height, width);
}

// yscroll counts text rows and the device's offset pixel lines: row 10 with a 16-line font is
// offset 160. The wrap flag is set or cleared each time, so a display whose method changed does
// not keep the old one.
void show_offset(vc_state& vc, display& p, bool wrap)
{
    p.var.x_offset = 0;
    p.var.vmode = wrap ? p.var.vmode | fb_vmode_ywrap : p.var.vmode & ~fb_vmode_ywrap;
    p.var.y_offset = u32(p.yscroll) * p.fontheight;
    tell_device(vc, p);
}

// Each row scrolled forward leaves one more row of old text in the picture to go back to, until
// the physical limit. The device has just been set to yscroll, so the view is at the live text
// again.
void scrolled_forward(int count)
{
    scrollback_max = min(scrollback_max + count, scrollback_phys_max);
    scrollback_current = 0;
}

void scrolled_back(int count)
{
    scrollback_max = max(scrollback_max - count, 0);
    scrollback_current = 0;
}

// With 60 picture rows, yscroll 55 and a count of 10 give 65, which becomes 5. One subtraction is
// enough while count is no more than vrows.
void wrap_forward(vc_state& vc, display& p, int count)
{
    p.yscroll = s16(p.yscroll + count);
    if (p.yscroll >= p.vrows)
        p.yscroll = s16(p.yscroll - p.vrows);
    show_offset(vc, p, true);
    scrolled_forward(count);
}

void wrap_back(vc_state& vc, display& p, int count)
{
    p.yscroll = s16(p.yscroll - count);
    if (p.yscroll < 0)
        p.yscroll = s16(p.yscroll + p.vrows);
    show_offset(vc, p, true);
    scrolled_back(count);
}

// Past the end of the picture the last screenful goes back to its top.
void pan_forward(vc_state& vc, display& p, int count)
{
    int rows = int(vc.rows), span = p.vrows - rows;
    p.yscroll = s16(p.yscroll + count);
    // With 60 picture rows and 25 on screen, span is 35. From yscroll 30 a count of 10 gives 40,
    // so rows 35 to 59 are copied to 0 to 24 and yscroll becomes 5: the text that was at row 40 is
    // now at row 5.
    if (p.yscroll > span) {
        picture_bmove(p, span, 0, rows, int(vc.cols));
        p.yscroll = s16(p.yscroll - span);
    }
    show_offset(vc, p, false);
    if (p.dispsw->clear_margins)
        p.dispsw->clear_margins(vc, p, true);
    scrolled_forward(count);
}

void pan_back(vc_state& vc, display& p, int count)
{
    int rows = int(vc.rows), span = p.vrows - rows;
    p.yscroll = s16(p.yscroll - count);
    // The mirror of pan_forward: with span 35, yscroll 3 and a count of 10 give -7, so the first
    // screenful is copied to row 35 and yscroll becomes 28.
    if (p.yscroll < 0) {
        picture_bmove(p, 0, span, rows, int(vc.cols));
        p.yscroll = s16(p.yscroll + span);
    }
    show_offset(vc, p, false);
    if (p.dispsw->clear_margins)
        p.dispsw->clear_margins(vc, p, true);
    scrolled_back(count);
}

// Draws `count` rows from `line` with the cells `offset` away, moving the screen buffer as it goes;
// a cell that already shows its new content is not drawn.
void fbcon_redraw_lines(vc_state& vc, int line, int count, int offset)
{
    // Text moving up is handled from the top row down, text moving down from the bottom row up.
    // Each source row is thus read before it is overwritten.
    int cols = int(vc.cols), step = offset > 0 ? 1 : -1;
    for (int i = 0; i < count; i++, line += step) {
        u16* row = vc.origin + unsigned(line) * vc.cols;
        int start = -1;
        for (int x = 0; x <= cols; x++) {
            u16 fresh = x < cols ? row[x + offset] : 0;
            bool same = x < cols && fresh == row[x];
            // row[start] already holds its new content, so this compares the attributes of two new
            // cells.
            if (start >= 0 && (x == cols || same || ((fresh ^ row[start]) & cell_attribute))) {
                fbcon_putcs(vc, row + start, x - start, line, start);
                start = -1;
            }
            // The cell at x == cols belongs to the next row and must not be written.
            if (x == cols || same)
                continue;
            row[x] = fresh;
            if (start < 0)
                start = x;
        }
    }
}

void fill_rows(vc_state& vc, int first, int count)
{
    u16* cell = vc.origin + unsigned(first) * vc.cols;
    for (unsigned i = 0; i < unsigned(count) * vc.cols; i++)
        cell[i] = vc.erase_char;
}

// Returns 1, as redraw_down does, because the screen buffer was moved along with the picture. The
// other paths of move_up and move_down return 0: they move only the picture.
int redraw_up(vc_state& vc, int t, int b, int count)
{
    fbcon_redraw_lines(vc, t, b - t - count, count * int(vc.cols));
    fbcon_clear(vc, b - count, 0, count, int(vc.cols));
    fill_rows(vc, b - count, count);
    return 1;
}

// The top `count` rows of the region become blank, in the picture and in the buffer. The redraw
// starts at b - 1 and takes each row from `count` rows above.
int redraw_down(vc_state& vc, int t, int b, int count)
{
    fbcon_redraw_lines(vc, b - 1, b - t - count, -count * int(vc.cols));
    fbcon_clear(vc, t, 0, count, int(vc.cols));
    fill_rows(vc, t, count);
    return 1;
}

int move_up(vc_state& vc, display& p, int t, int b, int count, bool hardware_fits, bool fallback)
{
    int rows = int(vc.rows), cols = int(vc.cols);
    // Comes first because the redraw paths overwrite these rows in the screen buffer.
    save_rows(vc, t, count);
    if (fbcon_logo_shown >= 0)
        return redraw_up(vc, t, b, count);
    unsigned method = method_of(p);
    if (method == scroll_redraw)
        return redraw_up(vc, t, b, count);
    // Without the hardware, a display set to pan or wrap may ask for a redraw instead of a block
    // move; one whose method is the block move always gets it.
    if (method == scroll_move || !hardware_fits) {
        if (method != scroll_move && fallback)
            return redraw_up(vc, t, b, count);
        fbcon_bmove(vc, t + count, 0, t, 0, b - t - count, cols);
    } else {
        // The window is about to move down by `count`, so the fixed rows above the region are
        // first copied that far down. With t 2 and count 3, rows 0 and 1 go to 3 and 4 and show at
        // 0 and 1 again after the move.
        if (t > 0)
            fbcon_bmove(vc, 0, 0, count, 0, t, cols);
        if (method == scroll_wrap)
            wrap_forward(vc, p, count);
        else
            pan_forward(vc, p, count);
        // The fixed rows below the region now show `count` rows too high and are put back. This
        // has to follow the window move, as their places at the bottom were outside the window
        // before it.
        if (b != rows)
            fbcon_bmove(vc, b - count, 0, b, 0, rows - b, cols);
    }
    fbcon_clear(vc, b - count, 0, count, cols);
    return 0;
}

int move_down(vc_state& vc, display& p, int t, int b, int count, bool hardware_fits, bool fallback)
{
    int rows = int(vc.rows), cols = int(vc.cols);
    unsigned method = method_of(p);
    if (method == scroll_redraw)
        return redraw_down(vc, t, b, count);
    if (method == scroll_move || !hardware_fits) {
        if (method != scroll_move && fallback)
            return redraw_down(vc, t, b, count);
        fbcon_bmove(vc, t, 0, t + count, 0, b - t - count, cols);
    } else {
        // The order is the reverse of move_up: the rows below the region would leave the window
        // when it moves back, so they are copied up first, and the rows above are put back
        // afterwards.
        if (b != rows)
            fbcon_bmove(vc, b, 0, b - count, 0, rows - b, cols);
        if (method == scroll_wrap)
            wrap_back(vc, p, count);
        else
            pan_back(vc, p, count);
        if (t > 0)
            fbcon_bmove(vc, count, 0, 0, 0, t, cols);
    }
    fbcon_clear(vc, t, 0, count, cols);
    return 0;
}

int hardware_scrolldelta(int lines)
{
    // No spare rows in the picture, or a method that does not move the window: there is no
    // hardware view.
    if (!scrollback_phys_max)
        return -ENOSYS;
    int before = scrollback_current;
    scrollback_current = clamp(before - lines, 0, scrollback_max);
    if (scrollback_current == before)
        return 0;
    vc_state& vc = vc_of(unsigned(fg_console));
    display& p = fbcon_display_of(vc);
    if (fbcon_blanked_out(p) || vc_in_graphics(vc.num) || !lines)
        return 0;
    fbcon_cursor(vc, cursor_erase | cursor_in_view);
    bool wrap = method_of(p) == scroll_wrap;
    int limit = wrap ? p.vrows : p.vrows - int(vc.rows);
    // yscroll itself stays, so the way back to the live text is not lost; only the device's offset
    // changes. When panning, the rows from `limit` on were copied to the top, so an offset of -5
    // with a limit of 75 is the same text at 70.
    int offset = p.yscroll - scrollback_current;
    if (offset < 0)
        offset += limit;
    else if (offset >= limit)
        offset -= limit;
    p.var.x_offset = 0;
    p.var.vmode = wrap ? p.var.vmode | fb_vmode_ywrap : p.var.vmode & ~fb_vmode_ywrap;
    p.var.y_offset = u32(offset) * p.fontheight;
    tell_device(vc, p);
    // The cursor returns only when the view is back at the live text.
    if (!scrollback_current && cursor_wanted(vc))
        fbcon_cursor(vc, cursor_draw | cursor_in_view);
    return 0;
}

// The logo gives way to text when the view first moves: the newest saved rows take its place.
void end_logo_for_view(vc_state& vc)
{
    // A logo still waiting for the next switch (-2) is left as it is.
    if (fbcon_logo_shown < 0)
        return;
    fbcon_unreserve_logo_lines();
    if (fbcon_logo_shown == int(vc.num)) {
        int lines = min(fbcon_logo_lines, int(vc.rows));
        // With 5 logo rows and 2 saved ones, the newest goes to row 4 and the other to row 3; rows
        // 0 to 2 keep what the buffer holds. Stepping ring.in back takes the rows out of the ring,
        // so the view does not show them twice.
        unsigned back = ring_serves(vc) ? min(unsigned(lines), saved_rows()) : 0;
        for (unsigned i = 0; i < back; i++) {
            ring.in = (ring.in + ring.rows - 1) % ring.rows;
            memcpy(vc.origin + (unsigned(lines) - 1 - i) * vc.cols, ring_row(ring.in), vc.cols * 2);
        }
        fbcon_logo_shown = -1;
        vc_update_region(vc.num, vc.origin, unsigned(lines) * vc.cols);
    }
    fbcon_logo_shown = -1;
}

} // namespace

void fbcon_choose_scroll_method(display& p)
{
    if (p.scrollmode & scroll_fixed)
        return;
    unsigned height = p.fontheight;
    unsigned method;
    // Wrapping needs a font height the device can step by and a picture of whole text rows, or a
    // row would be cut at the wrap. Panning needs at least one spare text row below the screen.
    if (p.ywrapstep && height % p.ywrapstep == 0 && p.virtual_height % height == 0)
        method = scroll_wrap;
    else if (p.ypanstep && height % p.ypanstep == 0 && p.height + height <= p.virtual_height)
        method = scroll_pan;
    else
        method = p.scrollmode & scroll_prefer_redraw ? scroll_redraw : scroll_move;
    // Only the method bits are replaced; the preference and fallback flags stay for the next
    // choice.
    p.scrollmode = u16((p.scrollmode & ~scroll_method_mask) | method);
}

int fbcon_scroll_lines(vc_state& vc, int t, int b, int direction, int count)
{
    display& p = fbcon_display_of(vc);
    if (fbcon_blanked_out(p) || !count || vc_in_graphics(vc.num))
        return 0;
    // The inverted cursor cell must be restored before pixels move, or it would be carried along
    // with the text.
    fbcon_cursor(vc, cursor_erase);
    int rows = int(vc.rows);
    count = min(count, rows);
    bool fallback = p.scrollmode & scroll_redraw_fallback;
    // With 25 rows the limit is 18: a full-screen scroll by one keeps 24 rows and may use the
    // hardware, while a region of 10 rows may not, because too many fixed rows would have to be
    // moved back.
    bool most_stays = b - t - count > rows * 3 / 4;
    bool panned_region = p.scrollmode & scroll_whole_screen ? t == 0 && b == rows : most_stays;
    int span = p.vrows - rows;
    // The pan limits let a single jump by `span` bring yscroll back into 0 to span: forward, at
    // most 2 * span before the subtraction; backward, at least -span before the addition.
    bool fits = method_of(p) == scroll_wrap ? most_stays
                : direction == scroll_up    ? p.yscroll + count <= 2 * span && panned_region
                                            : count - p.yscroll <= span && panned_region;
    if (direction == scroll_up)
        return move_up(vc, p, t, b, count, fits, fallback);
    return move_down(vc, p, t, b, count, fits, fallback);
}

void fbcon_bmove_split(display& p, int sy, int sx, int dy, int dx, int height, int width, int wrap_row)
{
    int b = wrap_row;
    // Only one edge is cut at a time; the recursion cuts the other. With the wrap at 10, moving 5
    // rows from 8 to 6 splits into 2 and 3 rows, and the 3 rows from 10 to 8 split again into 2
    // and 1.
    if ((sy < b && sy + height > b) || (dy < b && dy + height > b)) {
        int upper = sy < b && sy + height > b ? b - sy : b - dy;
        auto move_upper = [&] { fbcon_bmove_split(p, sy, sx, dy, dx, upper, width, b); };
        auto move_lower = [&] {
            fbcon_bmove_split(p, sy + upper, sx, dy + upper, dx, height - upper, width, b);
        };
        // The halves can overlap, so the one whose destination may cover the other's source goes
        // last.
        if (dy < sy) {
            move_upper();
            move_lower();
        } else {
            move_lower();
            move_upper();
        }
        return;
    }
    p.dispsw->bmove(p, fbcon_real_row(p, sy), sx, fbcon_real_row(p, dy), dx, height, width);
}

void fbcon_redraw_bmove(display& p, int sy, int sx, int dy, int dx, int height, int width)
{
    if (sy != dy)
        panic("fbcon_redraw_bmove width sy != dy");
    if (!p.conp)
        return;
    vc_state& vc = *p.conp;
    int shift = sx - dx; // the screen shows at x what the buffer now holds at x - shift
    for (int row = sy; row < sy + height; row++) {
        // The reverse of fbcon_real_row: with 60 picture rows and yscroll 50, picture row 2 is
        // screen row 12. Rows outside the screen have no text in the buffer and are skipped.
        int screen_row = row - p.yscroll < 0 ? row - p.yscroll + p.vrows : row - p.yscroll;
        if (screen_row >= int(vc.rows))
            continue;
        const u16* cells = vc.origin + unsigned(screen_row) * vc.cols;
        int start = -1;
        for (int x = dx; x <= dx + width; x++) {
            int was = x - shift;
            // Only cells that came from inside the moved range have a known old content; the
            // others are drawn without comparing.
            bool same = x < dx + width && was >= dx && was < dx + width && cells[was] == cells[x];
            if (start >= 0 && (x == dx + width || same || ((cells[x] ^ cells[start]) & cell_attribute))) {
                // putcs of the drawing operations is given the row of the picture, not the screen
                // row.
                p.dispsw->putcs(vc, p, cells + start, x - start, row, start);
                start = -1;
            }
            if (x < dx + width && !same && start < 0)
                start = x;
        }
    }
}

// Gives 0 for a console the ring does not serve, so callers then use its screen buffer unshifted.
int fbcon_view_lines(const vc_state& vc)
{
    return ring_serves(vc) ? ring.lines : 0;
}

void fbcon_softback_setup(vc_state& vc)
{
    if (fbcon_softback_size) {
        if (!ring.buffer) {
            // Interrupts are off here, so the allocation must not sleep and may fail; the console
            // then runs without saved rows.
            ring.buffer = static_cast<u16*>(kmalloc(fbcon_softback_size, MEM_ATOMIC));
            ring.bytes = ring.buffer ? fbcon_softback_size : 0;
            if (!ring.buffer)
                fbcon_softback_size = 0;
        }
    } else if (ring.buffer) {
        kfree(ring.buffer);
        ring.buffer = nullptr;
        ring.bytes = 0;
    }
    ring.rows = 0;
    fit_ring(vc);
}

void fbcon_softback_fit(const vc_state& vc)
{
    if (int(vc.num) == fg_console)
        fit_ring(vc);
}

void fbcon_scroll_reset(vc_state& vc, display& p)
{
    // The views belong to the foreground console; another display's redraw leaves them alone.
    if (int(vc.num) != fg_console)
        return;
    fit_ring(vc);
    unsigned method = method_of(p);
    int rows = int(vc.rows);
    // Going back must not reach rows that newer text has overwritten. Wrapping leaves all but one
    // screenful; panning loses a second one, because the last screenful is also kept at the top.
    scrollback_phys_max = method == scroll_pan    ? max(p.vrows - 2 * rows, 0)
                          : method == scroll_wrap ? max(p.vrows - rows, 0)
                                                  : 0;
    scrollback_max = scrollback_current = 0;
}

int fbcon_scrolldelta(vc_state& vc, int lines)
{
    if (!ring.rows)
        return hardware_scrolldelta(lines);
    if (int(vc.num) != fg_console || vc_in_graphics(vc.num) || !lines)
        return 0;
    // Comes before the view moves, since it may take rows out of the ring and so change how far
    // back the view can go.
    end_logo_for_view(vc);
    if (!ring_serves(vc))
        return 0;
    fbcon_cursor(vc, cursor_erase | cursor_in_view);
    fbcon_draw_softback(vc, lines);
    if (cursor_wanted(vc))
        fbcon_cursor(vc, cursor_draw | cursor_in_view);
    return 0;
}

int fbcon_set_origin(vc_state& vc)
{
    // Moving forward by the whole distance brings the view back to the live screen.
    if (fbcon_view_lines(vc) && !console_blanked)
        fbcon_draw_softback(vc, ring.lines);
    return 0;
}

u16* fbcon_screen_pos(vc_state& vc, int offset)
{
    int lines = fbcon_view_lines(vc);
    int row = offset / int(vc.cols * 2);
    // offset is in bytes from the top of the view. With 80 columns and 3 lines back, offset 640 is
    // view row 4, and cell 320 - 240 = 80 starts row 1 of the screen buffer.
    if (!lines || row >= lines)
        return vc.origin + offset / 2 - lines * int(vc.cols);
    return const_cast<u16*>(row_shown(vc, lines, row)) + unsigned(offset / 2) % vc.cols;
}

// Turns a cell address into its place in the view and returns the start of the row that follows.
// An address in neither buffer gives column 0, row 0 and the start of the screen buffer; x and y
// may be null.
u16* fbcon_getxy(vc_state& vc, u16* cell, int* x, int* y)
{
    unsigned cols = vc.cols;
    int lines = fbcon_view_lines(vc);
    int column = 0, row = 0;
    u16* next = vc.origin;
    if (cell >= vc.origin && cell < vc.screen_end) {
        unsigned offset = unsigned(cell - vc.origin);
        column = int(offset % cols);
        row = int(offset / cols) + lines;
        next = cell - column + cols;
    } else if (lines && cell >= ring.buffer && cell < ring_row(ring.rows)) {
        unsigned offset = unsigned(cell - ring.buffer), slot = offset / cols;
        // The slot at the top of the view. With 204 slots, ring.in 2 and 5 lines back it is 201,
        // so slot 0 is view row (0 + 204 - 201) % 204 = 3.
        unsigned first = (ring.in + ring.rows - unsigned(lines)) % ring.rows;
        column = int(offset % cols);
        row = int((slot + ring.rows - first) % ring.rows);
        unsigned following = (slot + 1) % ring.rows;
        // After the newest saved row the text goes on in the screen buffer.
        next = following == ring.in ? vc.origin : ring_row(following);
    }
    if (x)
        *x = column;
    if (y)
        *y = row;
    return next;
}

void fbcon_invert_region(vc_state& vc, u16* cells, int count)
{
    bool in_ring = fbcon_view_lines(vc) && cells >= ring.buffer && cells < ring_row(ring.rows);
    for (u16* cell = cells; count-- > 0;) {
        *cell = vc_inverted_cell(vc, *cell);
        cell++;
        if (in_ring) {
            // The wrap is handled before the test for ring.in: when ring.in is 0, the end of the
            // last slot is also the end of the saved text, and the region goes on in the screen
            // buffer.
            if (cell == ring_row(ring.rows))
                cell = ring.buffer;
            if (cell == ring_row(ring.in)) {
                cell = vc.origin;
                in_ring = false;
            }
        }
    }
}
