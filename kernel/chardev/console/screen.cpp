// Virtual console records and their cell buffers: allocation, geometry, attributes, the cursor and the
// screen primitives that the terminal emulation is made of.
//
// Only a console that is shown reaches its driver; the others change in their buffers and are drawn
// again when they come to the front. Callers disable interrupts around screen changes; a resize changes
// the buffer, the size and the cursor with interrupts off, since the console's writers run in them too.

#include <asm/irqflags.h>
#include <kavro/abi/errno.h>
#include <kavro/abi/signal.h>
#include <kavro/console/keyboard.h>
#include <kavro/console/unimap.h>
#include <kavro/console/vc.h>
#include <kavro/core/log.h>
#include <kavro/core/signal.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/math.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/tty/tty.h>

// Keeps a record for each allocated console and edits its cells through a current position, pos,
// that has to agree with x, y and origin. vc_alloc_console binds a driver and a buffer,
// vc_set_origin decides where the cells lie, and the erase, insert and scroll calls change the
// cells and involve the driver when the console is visible. The software cursor and the pointer
// are painted into the cells themselves, so the covered cell is remembered and put back later. A
// caller therefore hides the cursor before the position moves and sets it again afterwards, as
// vc_put_xy does.
vc_state* vc_state_table[max_consoles];
vt_record* vt_record_table[max_consoles];
int fg_console;
const console_switch* default_console_switch = &dummy_console;
const console_switch* console_driver_map[max_consoles];
vc_state* display_foreground;
// Rows the view still has to move: vc_scroll_back subtracts, vc_scroll_front adds, so requests
// made before the tasklet runs add up.
int scroll_delta;

const u8 color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
int default_red[16] = {0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa,
                       0x55, 0xff, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff};
int default_grn[16] = {0x00, 0x00, 0xaa, 0xaa, 0x00, 0x00, 0xaa, 0xaa,
                       0x55, 0x55, 0xff, 0xff, 0x55, 0x55, 0xff, 0xff};
int default_blu[16] = {0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa,
                       0x55, 0x55, 0x55, 0x55, 0xff, 0xff, 0xff, 0xff};

namespace {

// The cell under the drawn software cursor, or -1 while none is drawn. A 16-bit cell held in an
// int is never negative, so no cell can be mistaken for the mark.
int soft_cursor_saved = -1;

// The cell the pointer is drawn over and what it held before. A null address means that no pointer
// is drawn; the address has to be dropped before the buffer it points into is freed.
struct pointer_state {
    u16* address = nullptr;
    u16 covered = 0;
} pointer;

// One allocation holds a console's record and its VT record.
struct console_block {
    // Must stay the first member: vc_free_console frees the whole block through the address of vc.
    vc_state vc;
    vt_record vt;
};

void fill_cells(u16* to, u16 cell, size_t count)
{
    for (size_t i = 0; i < count; i++)
        to[i] = cell;
}

u16* cell_at(vc_state& vc, unsigned y, unsigned x)
{
    return vc.origin + y * vc.cols + x;
}

void recompute_pos(vc_state& vc)
{
    vc.pos = cell_at(vc, vc.y, vc.x);
}

// Paints the cursor into the cell at pos. While one is drawn a further call does nothing,
// otherwise the altered cell would be saved as if it were the text.
void vc_add_soft_cursor(vc_state& vc)
{
    u32 type = vc.cursor_type;
    if (!(type & cursor_shape::software) || soft_cursor_saved != -1)
        return;
    u16 saved = *vc.pos;
    soft_cursor_saved = saved;
    // The cursor type carries two attribute masks: the upper one, shifted down by 8, sets bits,
    // and the lower one then flips bits.
    u16 c = u16((saved | ((type >> 8) & cell_attribute)) ^ (type & cell_attribute));
    // The colours without the blink and intensity bits.
    constexpr u16 background = 0x7000, foreground = 0x0700;
    // The masks may leave the background as it was, which would hide the cursor; flipping its
    // three bits makes it differ from the saved cell.
    if ((type & cursor_shape::change_background) && (c & background) == (saved & background))
        c ^= background;
    // Compared after the background is settled, as that step may itself have made both colours
    // equal. Foreground 7 on background 7 becomes foreground 0.
    if ((type & cursor_shape::distinct_foreground) && (c & foreground) == ((c & background) >> 4))
        c ^= foreground;
    *vc.pos = c;
    if (vc_is_visible(vc))
        vc.driver->putc(vc, c, vc.y, vc.x);
}

void send_erase_cells(vc_state& vc, unsigned y, unsigned x, unsigned width)
{
    if (vc_is_visible(vc) && width)
        vc.driver->clear(vc, y, x, 1, width);
}

// Nonzero when lines * cols * 2 fits in a size_t, with the product left in bytes: 25 by 80 gives
// 4000. On an overflow the result is 0 and bytes must not be used.
unsigned allowed_cells(unsigned lines, unsigned cols, size_t& bytes)
{
    return checked_multiply(size_t(lines), size_t(cols), bytes) && checked_multiply(bytes, size_t(2), bytes);
}

// Rows t to b (exclusive) scroll by `lines`, cut to fit. A visible console's driver may take the whole
// scroll on itself; false when it did, or when there is nothing to scroll.
bool scroll_needs_cells_moved(vc_state& vc, unsigned t, unsigned b, scroll_direction direction, int& lines)
{
    // The count is cut to one less than the region's height: 30 lines over rows 0 to 25 become 24.
    // A negative count is taken as 0 here, so the sum cannot wrap, and is refused by the next
    // test.
    if (t + unsigned(max(lines, 0)) >= b)
        lines = int(b) - int(t) - 1;
    if (b > vc.rows || t >= b || lines < 1)
        return false;
    return !(vc_is_visible(vc) && vc.driver->scroll(vc, int(t), int(b), direction, lines));
}

} // namespace

void vc_visual_init(unsigned n, int first)
{
    vc_state& vc = vc_of(n);
    // A driver mapped to this console number wins over the default one.
    vc.driver = console_driver_map[n] ? console_driver_map[n] : default_console_switch;
    vc.num = u16(n);
    vc.display_fg = &display_foreground;
    vc.unimap_loc = &vc.unimap;
    vc.hi_font_mask = 0;
    vc.complement_mask = 0;
    vc.can_do_color = 0;
    vc.driver->init(vc, first);
    // The masks were zeroed before the driver's init, so a value found here is the driver's own
    // choice. Otherwise colour flips both three-bit colour fields and monochrome flips the reverse
    // bit.
    if (!vc.complement_mask)
        vc.complement_mask = vc.can_do_color ? 0x7700 : 0x0800;
    vc.saved_complement_mask = vc.complement_mask;
    // Worked out after the driver's init, so that a size set there is the one that counts;
    // vc_alloc_console takes its buffer size from here.
    vc.row_bytes = vc.cols * 2;
    vc.screen_buffer_size = vc.rows * vc.row_bytes;
}

void vc_set_origin(unsigned n)
{
    vc_state& vc = vc_of(n);
    // A visible console's driver may place the cells itself and return true; in the other cases
    // they start at the console's own buffer. The end and pos are derived from the origin, so both
    // are refreshed below.
    if (!vc_is_visible(vc) || !vc.driver->set_origin || !vc.driver->set_origin(vc))
        vc.origin = vc.screen_buffer;
    vc.visible_origin = vc.origin;
    vc.screen_end = vc.origin + vc.screen_buffer_size / 2;
    recompute_pos(vc);
}

void vc_init(unsigned n, unsigned rows, unsigned cols, bool clear)
{
    vc_state& vc = vc_of(n);
    vc.cols = cols;
    vc.rows = rows;
    vc.row_bytes = cols * 2;
    vc.screen_buffer_size = rows * vc.row_bytes;
    vc_set_origin(n);
    vc.pos = vc.origin;
    vt_reset_console(n);
    for (unsigned i = 0; i < 16; i++) {
        vc.palette[3 * i] = u8(default_red[i]);
        vc.palette[3 * i + 1] = u8(default_grn[i]);
        vc.palette[3 * i + 2] = u8(default_blu[i]);
    }
    vc.default_color = 0x07;
    vc.underline_color = 0x0f;
    vc.half_color = 0x08;
    wait_queue_init(vt_record_table[n]->paste_wait);
    vc_reset_terminal(n, clear);
}

int vc_alloc_console(unsigned n)
{
    if (n >= max_consoles)
        return -ENXIO;
    if (vc_state_table[n])
        return 0;
    auto* block = static_cast<console_block*>(kmalloc_zeroed(sizeof(console_block), MEM_KERNEL));
    if (!block)
        return -ENOMEM;
    new (&block->vc) vc_state();
    new (&block->vt) vt_record();
    // The record goes into the tables before the setup calls, because these take a console number
    // and look the record up by it.
    vc_state_table[n] = &block->vc;
    vt_record_table[n] = &block->vt;
    vc_visual_init(n, 1);
    vc_state& vc = block->vc;
    if (!*vc.unimap_loc)
        con_set_default_unimap(n);
    auto* buffer = static_cast<u16*>(kmalloc(vc.screen_buffer_size, MEM_KERNEL));
    if (!buffer) {
        // The driver has bound the record and it holds a map: both are given back first.
        vc.driver->deinit(vc);
        con_free_unimap(n);
        vc_state_table[n] = nullptr;
        vt_record_table[n] = nullptr;
        kfree(block);
        return -ENOMEM;
    }
    // The buffer has to be in place before vc_init, whose vc_set_origin may point the origin at
    // it.
    vc.screen_buffer = buffer;
    vc.buffer_kmalloced = 1;
    vc_init(n, vc.rows, vc.cols, true);
    return 0;
}

void vc_free_console(unsigned n)
{
    if (n >= max_consoles || !vc_state_table[n])
        return;
    vc_state& vc = vc_of(n);
    clear_selection_of(n);
    // A pointer drawn in this buffer is forgotten without restoring its cell, since the cells are
    // going away. Left set, the next vc_complement_pointer would write into freed memory.
    if (pointer.address && pointer.address >= vc.screen_buffer &&
        pointer.address < vc.screen_buffer + vc.screen_buffer_size / 2)
        pointer.address = nullptr;
    vc.driver->deinit(vc);
    con_free_unimap(n);
    if (vc.buffer_kmalloced)
        kfree(vc.screen_buffer);
    // Console 0 keeps its block and its VT record; only its entry in the console table is cleared.
    if (n != 0)
        kfree(&vc);
    vc_state_table[n] = nullptr;
    if (n != 0)
        vt_record_table[n] = nullptr;
}

namespace {

// The console takes its new buffer, size and cursor in one step: its writers run in interrupts and bottom
// halves too (the echo of its input, the kernel log), and none of them may find the new cells with the
// old size's cursor, or the old cells already freed.
void install_resized_buffer(unsigned n, u16* to, unsigned lines, unsigned cols, u32 size)
{
    irq_guard quiet;
    vc_state& vc = vc_of(n);
    // Nothing may go on pointing into the buffer that is about to go.
    clear_selection_of(n);
    if (pointer.address && pointer.address >= vc.origin && pointer.address < vc.screen_end)
        pointer.address = nullptr;
    if (vc_is_visible(vc) && vc.driver->set_origin)
        vc.driver->set_origin(vc);
    soft_cursor_saved = -1;

    unsigned old_rows = vc.rows, old_cols = vc.cols;
    u16* old_origin = vc.origin;
    vc.rows = lines;
    vc.cols = cols;
    vc.row_bytes = cols * 2;
    vc.screen_buffer_size = size;
    // The new cells are padded with erase_char, so it is brought up to date before the copy.
    vc_update_attr(n);
    // When the screen gets shorter the top rows are dropped: from 50 rows to 25, skip is 25 and
    // old rows 25 to 49 become rows 0 to 24. A taller screen skips nothing and gets blank rows at
    // the bottom.
    unsigned skip = old_rows > lines ? old_rows - lines : 0;
    unsigned copied_cols = min(old_cols, cols);
    unsigned copied_rows = min(old_rows - skip, lines);
    for (unsigned r = 0; r < copied_rows; r++) {
        // Source and target rows have different strides, old_cols and cols, so the copy goes row
        // by row. Going from 80 to 132 columns copies 80 cells and blanks 52.
        memcpy(to + r * cols, old_origin + (r + skip) * old_cols, copied_cols * 2);
        fill_cells(to + r * cols + copied_cols, vc.erase_char, cols - copied_cols);
    }
    fill_cells(to + copied_rows * cols, vc.erase_char, (lines - copied_rows) * cols);
    if (vc.buffer_kmalloced)
        kfree(vc.screen_buffer);
    vc.screen_buffer = to;
    vc.buffer_kmalloced = 1;
    vc.top = 0;
    vc.bottom = vc.rows;
    // The cursor is brought inside the new size before vc_set_origin, which computes pos from it.
    vc.x = min(vc.x, cols - 1);
    vc.y = min(vc.y, lines - 1);
    vc_set_origin(n);
    vc_goto_xy(n, int(vc.x), int(vc.y));
    vc_save_cursor(n);
}

void tell_terminal_its_size(unsigned n, unsigned lines, unsigned cols)
{
    tty* terminal = vc_tty_table[n];
    if (!terminal)
        return;
    if ((terminal->winsize.ws_row != lines || terminal->winsize.ws_col != cols) && terminal->pgrp > 0)
        kill_pg(terminal->pgrp, SIGWINCH, true);
    terminal->winsize = {.ws_row = u16(lines), .ws_col = u16(cols)};
}

} // namespace

int vc_resize(unsigned lines, unsigned cols, unsigned first, unsigned last)
{
    if (!vc_is_allocated(fg_console))
        return -ENXIO;
    if (!cols)
        cols = vc_of(fg_console).cols;
    if (!lines)
        lines = vc_of(fg_console).rows;
    size_t size;
    // Zero sizes have been replaced by the foreground console's by now. The product is checked for
    // overflow before it is compared with the largest allocation.
    if (!allowed_cells(lines, cols, size) || size > kmalloc_max_size)
        return -ENOMEM;
    if (last >= max_consoles)
        last = max_consoles - 1;

    // The buffers are all allocated before a console is touched, so a failure frees those made so
    // far and leaves each screen at its old size. A console that already has the wanted size gets
    // none.
    u16* fresh[max_consoles] = {};
    bool any = false;
    for (unsigned i = first; i <= last; i++) {
        if (!vc_is_allocated(i) || (vc_of(i).rows == lines && vc_of(i).cols == cols))
            continue;
        fresh[i] = static_cast<u16*>(kmalloc(size, MEM_KERNEL));
        if (!fresh[i]) {
            for (unsigned j = first; j < i; j++)
                kfree(fresh[j]);
            return -ENOMEM;
        }
        any = true;
    }
    if (!any)
        return 0;

    // From here on nothing can fail for lack of memory. A null entry marks a console that was left
    // out above.
    for (unsigned i = first; i <= last; i++) {
        if (!fresh[i])
            continue;
        // A console let go while an allocation slept needs no buffer.
        if (!vc_is_allocated(i)) {
            kfree(fresh[i]);
            continue;
        }
        install_resized_buffer(i, fresh[i], lines, cols, u32(size));
        tell_terminal_its_size(i, lines, cols);
        if (vc_is_visible(vc_of(i)))
            vc_redraw_screen(i, false);
    }
    // NOLINTNEXTLINE(clang-analyzer-unix.Malloc): each buffer made above is a screen's now, or freed
    return 0;
}

// Builds the attribute byte of a cell. A driver with its own build_attr decides alone; otherwise
// the steps run in a fixed order, because reverse swaps the colours that underline or half
// intensity may have replaced.
u8 vc_build_attr(unsigned n, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse)
{
    vc_state& vc = vc_of(n);
    if (vc.driver->build_attr)
        return vc.driver->build_attr(vc, color, intensity, blink, underline, reverse);
    // Monochrome has no colours to pick: intensity sits in the low bits, with 4 for underline, 8
    // for reverse and 0x80 for blink.
    if (!vc.can_do_color)
        return u8(intensity | (underline ? 4 : 0) | (reverse ? 8 : 0) | (blink ? 0x80 : 0));
    u8 a = color;
    // Underline and half intensity are shown as colours, and underline wins when both are set.
    if (underline)
        a = u8((a & attribute_background) | vc.underline_color);
    else if (intensity == 0)
        a = u8((a & attribute_background) | vc.half_color);
    // Swaps the two three-bit colours and leaves bits 3 and 7 in place: 0x07 becomes 0x70, and
    // 0x0f becomes 0x78.
    if (reverse)
        a = u8((a & 0x88) | (((a >> 4) | (a << 4)) & 0x77));
    if (blink)
        a ^= 0x80;
    if (intensity == 2)
        a ^= 0x08;
    // With a 512-glyph font bit 8 of a cell belongs to the glyph number, so the attribute moves up
    // one bit, 0x07 to 0x0e, and its top bit is lost.
    if (vc.hi_font_mask == 0x100)
        a = u8(a << 1);
    return a;
}

void vc_update_attr(unsigned n)
{
    vc_state& vc = vc_of(n);
    vc.attr =
        vc_build_attr(n, vc.color, vc.intensity, vc.blink, vc.underline, vc.reverse ^ vc.screen_reverse);
    // Erased cells are spaces in the current colour, with normal intensity and no underline. The
    // text's own reverse is left out while the whole screen's reverse counts.
    vc.erase_char = u16((vc_build_attr(n, vc.color, 1, vc.blink, 0, vc.screen_reverse) << 8) | ' ');
}

void vc_default_attr(unsigned n)
{
    vc_state& vc = vc_of(n);
    vc.intensity = 1;
    vc.underline = 0;
    vc.reverse = 0;
    vc.blink = 0;
    vc.color = vc.default_color;
}

void vc_clear_attributes(unsigned n)
{
    vc_state& vc = vc_of(n);
    // Keeps the glyph number, including its ninth bit when the font has one, and takes the
    // remaining bits from erase_char.
    u16 mask = vc.hi_font_mask | 0xff;
    for (u16* cell = vc.origin; cell < vc.screen_end; cell++)
        *cell = u16((*cell & mask) | (vc.erase_char & ~mask));
}

void vc_hide_cursor(unsigned n)
{
    vc_state& vc = vc_of(n);
    clear_selection_of(n);
    // The saved cell is written back at pos, so pos must not have moved since the cursor was
    // drawn; otherwise a wrong cell is overwritten and the cursor stays behind.
    if (soft_cursor_saved != -1) {
        *vc.pos = u16(soft_cursor_saved);
        if (vc_is_visible(vc))
            vc.driver->putc(vc, soft_cursor_saved, vc.y, vc.x);
        soft_cursor_saved = -1;
    }
    vc.driver->cursor(vc, cursor_erase);
}

void vc_set_cursor(unsigned n)
{
    if (int(n) != fg_console || console_blanked || vc_in_graphics(n))
        return;
    vc_state& vc = vc_of(n);
    if (vc.cursor_visible) {
        clear_selection_of(n);
        vc_add_soft_cursor(vc);
        // A shape with no hardware cursor leaves just the software one painted above.
        if ((vc.cursor_type & cursor_shape::size) != cursor_shape::no_hardware_cursor)
            vc.driver->cursor(vc, cursor_draw);
    } else {
        vc_hide_cursor(n);
    }
}

// Sends count cells from start to the driver, cut into runs of one attribute that do not cross a
// row's end. It does not test for visibility, so callers do that first.
void vc_draw_region(unsigned n, u16* start, unsigned count)
{
    vc_state& vc = vc_of(n);
    int x, y;
    u16* next_row = nullptr;
    if (vc.driver->getxy) {
        next_row = vc.driver->getxy(vc, start, &x, &y);
    } else {
        // Without getxy the rows lie one after another from the origin: with 80 columns, cell 170
        // is row 2, column 10.
        unsigned offset = unsigned(start - vc.origin);
        x = int(offset % vc.cols);
        y = int(offset / vc.cols);
    }
    u16* run = start;
    int run_x = x;
    u16* cell = start;
    while (count) {
        u16 attr = *cell & cell_attribute;
        while (x < int(vc.cols) && count) {
            // The attribute changes here, so the run so far is sent and a new one begins. A run
            // still open at the row's end is sent after the inner loop.
            if ((*cell & cell_attribute) != attr) {
                if (cell > run)
                    vc.driver->putcs(vc, run, int(cell - run), y, run_x);
                run = cell;
                run_x = x;
                attr = *cell & cell_attribute;
            }
            cell++;
            x++;
            count--;
        }
        if (cell > run)
            vc.driver->putcs(vc, run, int(cell - run), y, run_x);
        if (!count)
            break;
        x = 0;
        y++;
        // With getxy the next row need not follow in memory, so the driver names it, and is asked
        // again for the one after.
        if (next_row) {
            cell = next_row;
            next_row = vc.driver->getxy(vc, cell, nullptr, nullptr);
        }
        run = cell;
        run_x = 0;
    }
}

void vc_update_region(unsigned n, u16* start, unsigned count)
{
    if (!vc_is_visible(vc_of(n)))
        return;
    vc_hide_cursor(n);
    vc_draw_region(n, start, count);
    vc_set_cursor(n);
}

void vc_redraw_screen(unsigned n, bool switching)
{
    if (!vc_is_allocated(n))
        return;
    vc_state& vc = vc_of(n);
    if (switching) {
        // Hidden while fg_console still names the old console; after the switch its software
        // cursor would no longer be recognised as its own.
        if (vc_is_allocated(fg_console))
            vc_hide_cursor(fg_console);
        if (int(n) != fg_console) {
            vc_state* shown = *vc.display_fg;
            unsigned old = shown ? shown->num : unsigned(fg_console);
            *vc.display_fg = &vc;
            fg_console = int(n);
            // The new console is in front by now, so the old one should not count as visible. Its
            // driver may save the screen first; vc_set_origin then returns the origin to the
            // console's own buffer.
            if (old != n && vc_is_allocated(old) && !vc_is_visible(vc_of(old))) {
                if (vc_of(old).driver->save_screen)
                    vc_of(old).driver->save_screen(vc_of(old));
                vc_set_origin(old);
            }
        }
    } else {
        vc_hide_cursor(n);
    }
    vc_set_origin(n);
    vc_set_palette(n);
    // The driver's switch_to tells whether the cells have to be drawn again. A console in graphics
    // mode is left alone, as its screen does not show cells.
    if (vc.driver->switch_to(vc) && !vc_in_graphics(n))
        vc_draw_region(n, vc.origin, vc.screen_buffer_size / 2);
    vc_set_cursor(n);
    if (switching) {
        // The lights and the held modifiers now belong to the console in front.
        tasklet_queue(keyboard_tasklet);
        kbd_recompute_modifiers();
    }
}

void vc_goto_xy(unsigned n, int x, int y)
{
    vc_state& vc = vc_of(n);
    if (x < 0)
        vc.x = 0;
    else if (unsigned(x) >= vc.cols)
        vc.x = vc.cols - 1;
    else
        vc.x = unsigned(x);
    // In origin mode the cursor is held within the scrolling region, whose bottom is exclusive:
    // with top 5 and bottom 20, y 30 becomes 19 and y 2 becomes 5.
    int low = vc.origin_mode ? int(vc.top) : 0;
    int high = vc.origin_mode ? int(vc.bottom) : int(vc.rows);
    if (y < low)
        vc.y = unsigned(low);
    else if (y >= high)
        vc.y = unsigned(high - 1);
    else
        vc.y = unsigned(y);
    recompute_pos(vc);
    vc.wrap_pending = 0;
}

void vc_goto_xy_origin(unsigned n, int x, int y)
{
    vc_state& vc = vc_of(n);
    // In origin mode y counts from the top of the region: with top 5, y 3 means row 8.
    vc_goto_xy(n, x, vc.origin_mode ? int(vc.top) + y : y);
}

void vc_scroll_up(unsigned n, unsigned t, unsigned b, int lines)
{
    vc_state& vc = vc_of(n);
    if (!scroll_needs_cells_moved(vc, t, b, scroll_up, lines))
        return;
    u16* to = cell_at(vc, t, 0);
    // The ranges overlap when fewer lines scroll than stay, hence memmove. Scrolling rows 0 to 25
    // by 1 moves 24 rows up, and the freed row 24 is blanked.
    memmove(to, to + lines * vc.cols, (b - t - unsigned(lines)) * vc.row_bytes);
    fill_cells(cell_at(vc, b - unsigned(lines), 0), vc.erase_char, unsigned(lines) * vc.cols);
}

void vc_scroll_down(unsigned n, unsigned t, unsigned b, int lines)
{
    vc_state& vc = vc_of(n);
    if (!scroll_needs_cells_moved(vc, t, b, scroll_down, lines))
        return;
    u16* from = cell_at(vc, t, 0);
    memmove(from + lines * vc.cols, from, (b - t - unsigned(lines)) * vc.row_bytes);
    fill_cells(from, vc.erase_char, unsigned(lines) * vc.cols);
}

void vc_line_feed(unsigned n)
{
    vc_state& vc = vc_of(n);
    // The region scrolls when the cursor is on its last row. Elsewhere it moves down one row, but
    // stays put on the screen's last row when that lies below the region.
    if (vc.y + 1 == vc.bottom) {
        vc_scroll_up(n, vc.top, vc.bottom, 1);
    } else if (vc.y < vc.rows - 1) {
        vc.y++;
        vc.pos += vc.cols;
    }
    vc.wrap_pending = 0;
}

void vc_reverse_line_feed(unsigned n)
{
    vc_state& vc = vc_of(n);
    // The mirror of the line feed: the first row of the region scrolls it down, and row 0 above
    // the region keeps the cursor where it is.
    if (vc.y == vc.top) {
        vc_scroll_down(n, vc.top, vc.bottom, 1);
    } else if (vc.y > 0) {
        vc.y--;
        vc.pos -= vc.cols;
    }
    vc.wrap_pending = 0;
}

void vc_carriage_return(unsigned n)
{
    vc_state& vc = vc_of(n);
    vc.pos -= vc.x;
    vc.x = 0;
    vc.wrap_pending = 0;
}

namespace {

// The erase cells that insertion and deletion draw carry the erase colour, not the text's.
void put_erase_cells(vc_state& vc, unsigned k, unsigned first_x)
{
    u8 saved = vc.attr;
    // Set for the length of the loop, so a driver that looks at the record's attribute sees the
    // erase colour as well.
    vc.attr = u8(vc.erase_char >> 8);
    for (unsigned i = k; i-- > 0;)
        vc.driver->putc(vc, vc.erase_char, vc.y, first_x + i);
    vc.attr = saved;
}

} // namespace

void vc_insert_chars(unsigned n, unsigned k)
{
    vc_state& vc = vc_of(n);
    unsigned room = vc.cols - vc.x;
    // Cells pushed past the right edge are lost, and k cannot exceed what is left of the row: at
    // column 70 of 80, inserting 20 clears 10 and moves none.
    k = min(k, room);
    memmove(vc.pos + k, vc.pos, (room - k) * 2);
    fill_cells(vc.pos, vc.erase_char, k);
    vc.wrap_pending = 0;
    if (vc_is_visible(vc)) {
        if (room > k)
            vc.driver->bmove(vc, vc.y, vc.x, vc.y, vc.x + k, 1, room - k);
        put_erase_cells(vc, k, vc.x);
    }
}

void vc_delete_chars(unsigned n, unsigned k)
{
    vc_state& vc = vc_of(n);
    unsigned room = vc.cols - vc.x;
    k = min(k, room);
    memmove(vc.pos, vc.pos + k, (room - k) * 2);
    // The row's tail moves left and the gap opens at the right edge: at column 70 of 80, deleting
    // 3 moves 7 cells and blanks columns 77 to 79.
    fill_cells(vc.pos + room - k, vc.erase_char, k);
    vc.wrap_pending = 0;
    if (vc_is_visible(vc)) {
        if (room > k)
            vc.driver->bmove(vc, vc.y, vc.x + k, vc.y, vc.x, 1, room - k);
        put_erase_cells(vc, k, vc.cols - k);
    }
}

void vc_insert_lines(unsigned n, unsigned k)
{
    vc_state& vc = vc_of(n);
    vc_scroll_down(n, vc.y, vc.bottom, int(k));
    vc.wrap_pending = 0;
}

void vc_delete_lines(unsigned n, unsigned k)
{
    vc_state& vc = vc_of(n);
    vc_scroll_up(n, vc.y, vc.bottom, int(k));
    vc.wrap_pending = 0;
}

void vc_erase_display(unsigned n, unsigned mode)
{
    vc_state& vc = vc_of(n);
    bool shown = vc_is_visible(vc);
    switch (mode) {
    case 0:
        fill_cells(vc.pos, vc.erase_char, size_t(vc.screen_end - vc.pos));
        if (shown) {
            vc.driver->clear(vc, vc.y, vc.x, 1, vc.cols - vc.x);
            vc.driver->clear(vc, vc.y + 1, 0, vc.rows - vc.y - 1, vc.cols);
        }
        break;
    case 1:
        // The cell under the cursor is erased too, hence the extra one here and in the driver's
        // clear of the cursor's row.
        fill_cells(vc.origin, vc.erase_char, size_t(vc.pos - vc.origin) + 1);
        if (shown) {
            vc.driver->clear(vc, 0, 0, vc.y, vc.cols);
            vc.driver->clear(vc, vc.y, 0, 1, vc.x + 1);
        }
        break;
    case 2:
        fill_cells(vc.origin, vc.erase_char, vc.screen_buffer_size / 2);
        if (shown)
            vc.driver->clear(vc, 0, 0, vc.rows, vc.cols);
        break;
    default:
        return;
    }
    vc.wrap_pending = 0;
}

void vc_erase_line(unsigned n, unsigned mode)
{
    vc_state& vc = vc_of(n);
    u16* row = vc.pos - vc.x;
    switch (mode) {
    case 0:
        fill_cells(vc.pos, vc.erase_char, vc.cols - vc.x);
        send_erase_cells(vc, vc.y, vc.x, vc.cols - vc.x);
        break;
    case 1:
        fill_cells(row, vc.erase_char, vc.x + 1);
        send_erase_cells(vc, vc.y, 0, vc.x + 1);
        break;
    case 2:
        fill_cells(row, vc.erase_char, vc.cols);
        send_erase_cells(vc, vc.y, 0, vc.cols);
        break;
    default:
        return;
    }
    vc.wrap_pending = 0;
}

void vc_erase_chars(unsigned n, unsigned k)
{
    vc_state& vc = vc_of(n);
    // A count of 0 erases one character, and the erasing stops at the end of the row.
    k = min(max(k, 1u), vc.cols - vc.x);
    fill_cells(vc.pos, vc.erase_char, k);
    send_erase_cells(vc, vc.y, vc.x, k);
    vc.wrap_pending = 0;
}

// Colour swaps the foreground and background fields, which lie elsewhere once a 512-glyph font has taken an
// attribute bit; monochrome flips the reverse bit.
u16 vc_inverted_cell(const vc_state& vc, u16 cell)
{
    if (!vc.can_do_color)
        return cell ^ 0x0800;
    // Here the colours sit in bits 13 to 15 and 9 to 11; bit 8 stays because it selects the glyph.
    // Attribute 0x0e turns into 0xe0.
    if (vc.hi_font_mask == 0x100)
        return u16((cell & 0x11ff) | ((cell & 0xe000) >> 4) | ((cell & 0x0e00) << 4));
    return u16((cell & 0x88ff) | ((cell & 0x7000) >> 4) | ((cell & 0x0700) << 4));
}

void vc_invert_region(unsigned n, unsigned offset, unsigned bytes, bool viewed)
{
    vc_state& vc = vc_of(n);
    // Offset and size come in bytes, two to a cell.
    u16* start = vc_screen_pos(n, offset / 2, viewed);
    unsigned count = bytes / 2;
    if (vc.driver->invert_region) {
        vc.driver->invert_region(vc, start, int(count));
    } else {
        for (u16* cell = start; cell < start + count; cell++)
            *cell = vc_inverted_cell(vc, *cell);
    }
    if (vc_is_visible(vc))
        vc_draw_region(n, start, count);
}

void vc_complement_pointer(unsigned n, int offset)
{
    vc_state& vc = vc_of(n);
    // The old pointer is taken away before the new cell is read. On an unmoved pointer the
    // complemented cell would otherwise be saved as the text.
    if (pointer.address) {
        *pointer.address = pointer.covered;
        if (vc_is_visible(vc)) {
            unsigned index = unsigned(pointer.address - vc.visible_origin);
            vc.driver->putc(vc, pointer.covered, index / vc.cols, index % vc.cols);
        }
    }
    if (offset == -1) {
        pointer.address = nullptr;
        return;
    }
    u16* at = vc.driver->screen_pos ? vc.driver->screen_pos(vc, offset) : vc.visible_origin + offset / 2;
    pointer.address = at;
    pointer.covered = *at;
    // The same mask flips the cell on screen and in memory; byte offset 164 at 80 columns is cell
    // 82, drawn at row 1, column 2.
    u16 shown = u16(*at ^ vc.complement_mask);
    *at = shown;
    if (vc_is_visible(vc))
        vc.driver->putc(vc, shown, (offset / 2) / int(vc.cols), (offset / 2) % int(vc.cols));
}

void vc_scroll_back(int lines)
{
    if (!lines && vc_is_allocated(fg_console))
        lines = int(vc_of(fg_console).rows / 2);
    // Zero asks for half a screen, so 25 rows give 12.
    scroll_delta -= lines;
    vt_schedule_tasklet();
}

void vc_scroll_front(int lines)
{
    if (!lines && vc_is_allocated(fg_console))
        lines = int(vc_of(fg_console).rows / 2);
    scroll_delta += lines;
    vt_schedule_tasklet();
}

// While the view is moved back the driver knows where the shown rows are kept.
u16* vc_screen_pos(unsigned n, unsigned index, bool viewed)
{
    vc_state& vc = vc_of(n);
    if (!viewed)
        return vc.origin + index;
    return vc.driver->screen_pos ? vc.driver->screen_pos(vc, int(index * 2)) : vc.visible_origin + index;
}

unsigned vc_screen_glyph(unsigned n, unsigned offset)
{
    vc_state& vc = vc_of(n);
    u16 cell = *vc_screen_pos(n, offset / 2, true);
    // The font's extra bit adds 256, so glyphs run from 0 to 511.
    return (cell & 0xff) + ((cell & vc.hi_font_mask) ? 256 : 0);
}

void vc_get_xy(unsigned n, u8 xy[2])
{
    vc_state& vc = vc_of(n);
    xy[0] = u8(vc.x);
    xy[1] = u8(vc.y);
}

void vc_put_xy(unsigned n, const u8 xy[2])
{
    // Hidden first, since the covered cell is written back at the old pos.
    vc_hide_cursor(n);
    vc_goto_xy(n, xy[0], xy[1]);
    vc_set_cursor(n);
}

// The software cursor is drawn only on the foreground console, into the cell at its position.
namespace {

// True when the cell at this address shows the cursor in place of its text, which then is in
// soft_cursor_saved.
bool under_soft_cursor(unsigned n, const u16* at)
{
    return soft_cursor_saved != -1 && int(n) == fg_console && at == vc_of(n).pos;
}

} // namespace

u16 vc_read_cell(unsigned n, const u16* at)
{
    return under_soft_cursor(n, at) ? u16(soft_cursor_saved) : *at;
}

void vc_write_cell(unsigned n, u16 value, u16* at)
{
    // Tested before the write. Clearing the mark makes vc_add_soft_cursor save the new value as
    // the covered text and paint the cursor over it again.
    bool covered = under_soft_cursor(n, at);
    *at = value;
    if (covered) {
        soft_cursor_saved = -1;
        vc_add_soft_cursor(vc_of(n));
    }
}
