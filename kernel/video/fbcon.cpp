// The frame-buffer console: draws the consoles' cells into a frame buffer through the drawing
// operations of its depth, keeps the software cursor and shows the boot logo above the text.
//
// Every drawing call is clipped to the cells of the virtual picture: a console may be resized larger
// than the display, and what lies past video memory is not ours to write.

#include "fbcon.h"

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <kavro/abi/errno.h>
#include <kavro/console/unimap.h>
#include <kavro/console/vc.h>
#include <kavro/core/log.h>
#include <kavro/core/timer.h>
#include <kavro/lib/math.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/video/fb.h>
#include <kavro/video/font.h>

boot_table<display, max_consoles> fb_display;
int con2fb_map[max_consoles];

bool cursor_on;
bool cursor_drawn;
int fbcon_blink_count;
int fbcon_logo_shown = -1;
int fbcon_logo_lines;

namespace {

constexpr unsigned logo_size = 80;
constexpr int blink_rate = 20;  // timer runs between two changes of the cursor
constexpr u32 blink_period = 2; // ticks between timer runs

constinit kernel_timer cursor_timer;
bool cursor_timer_started;

display& display_of(vc_state& vc)
{
    return fbcon_display_of(vc);
}

bool blanked_out(const display& p)
{
    return fbcon_blanked_out(p);
}

int real_row(const display& p, int row)
{
    return fbcon_real_row(p, row);
}

// Cuts a rectangle of cells down to the picture; false when nothing is left.
bool clip(const display& p, int& y, int& x, int& height, int& width)
{
    int cols = int(p.virtual_width / 8), rows = p.vrows;
    if (y < 0 || x < 0 || y >= rows || x >= cols || height <= 0 || width <= 0)
        return false;
    height = min(height, rows - y);
    width = min(width, cols - x);
    return true;
}

bool cursor_inside(const display& p, int y, int x, int height, int width)
{
    return p.cursor_y >= y && p.cursor_y < y + height && p.cursor_x >= x && p.cursor_x < x + width;
}

// A drawing call over the cursor cell paints it plain: the timer draws the cursor again at its next run.
void forget_cursor_if_inside(vc_state& vc, int y, int x, int height, int width)
{
    if (cursor_inside(display_of(vc), y, x, height, width)) {
        fbcon_blink_count = 0;
        cursor_drawn = false;
    }
}

void cursor_drawn_over(vc_state& vc, int y, int x, int height, int width)
{
    if (cursor_inside(display_of(vc), y, x, height, width))
        fbcon_blink_count = 1;
}

bool cursor_cell_in_picture(const display& p)
{
    int y = p.cursor_y, x = p.cursor_x, one = 1, width = 1;
    return clip(p, y, x, one, width);
}

void invert_cursor_cell(display& p)
{
    if (p.dispsw && p.dispsw->revc && cursor_cell_in_picture(p))
        p.dispsw->revc(p, p.cursor_x, real_row(p, p.cursor_y));
}

// Clears at real rows, in two parts where the area passes the bottom of the virtual picture.
void clear_rows(vc_state& vc, display& p, int y, int x, int height, int width)
{
    if (!clip(p, y, x, height, width))
        return;
    int first = real_row(p, y);
    int above_wrap = p.vrows - first;
    if (height > above_wrap) {
        p.dispsw->clear(vc, p, first, x, above_wrap, width);
        p.dispsw->clear(vc, p, 0, x, height - above_wrap, width);
    } else {
        p.dispsw->clear(vc, p, first, x, height, width);
    }
}

// An 80 by 80 letter K: a stem and two arms, white with a light grey shade on their lower right.
u8 logo_pixel(unsigned x, unsigned y)
{
    auto inside = [](int px, int py) {
        if (px >= 14 && px < 30 && py >= 6 && py < 74)
            return true;
        // The arms run from the middle of the stem to the two right-hand corners.
        int dy = py - 40;
        int arm_x = 30 + (dy < 0 ? -dy : dy);
        return px >= arm_x - 4 && px < arm_x + 14 && px < 70 && py >= 6 && py < 74 && px >= 26;
    };
    int px = int(x), py = int(y);
    if (inside(px, py))
        return 15;
    if (inside(px - 3, py - 3))
        return 7;
    return 0;
}

// The picture goes to the top left of a 4-bit packed-pixel display only.
bool fbcon_draw_logo(display& p)
{
    if (!p.screen_base || p.bits_per_pixel != 4 || p.type != 0 || p.width <= 88)
        return false;
    for (unsigned y = 0; y < logo_size && y < p.virtual_height; y++) {
        u8* row = p.screen_base + y * p.next_line;
        for (unsigned x = 0; x < logo_size; x += 2)
            row[x / 2] = u8(logo_pixel(x, y) << 4 | logo_pixel(x + 1, y));
    }
    return true;
}

// A loaded font: this header, then `charcount` glyphs of the display's font height.
struct font_header {
    u32 checksum, charcount, size, refcount;
};

font_header& header_of(const u8* glyphs)
{
    return *reinterpret_cast<font_header*>(const_cast<u8*>(glyphs) - sizeof(font_header));
}

void fbcon_release_font(display& p);

// Consoles on one device share a font, and with it the Unicode map that goes with the glyphs.
void take_font_of_a_neighbour(vc_state& vc, display& p)
{
    unsigned lender = max_consoles;
    for (unsigned n = 0; n < max_consoles; n++)
        if (n != vc.num && fb_display[n].fb_info == p.fb_info && fb_display[n].conp &&
            fb_display[n].fontdata) {
            lender = n;
            break;
        }
    fbcon_release_font(p);
    if (lender == max_consoles || !(p.dispsw->fontwidthmask & font_width_8))
        return;
    const display& other = fb_display[lender];
    p.fontwidth = 8;
    p.fontheight = other.fontheight;
    p.fontdata = other.fontdata;
    p.userfont = other.userfont;
    if (p.userfont)
        reinterpret_cast<u32*>(const_cast<u8*>(p.fontdata))[-1]++;
    con_copy_unimap(vc.num, lender);
}

// A console without a neighbour's font takes the one its device names, or the default for its size.
void choose_font(vc_state& vc, display& p)
{
    take_font_of_a_neighbour(vc, p);
    if (!p.fontdata) {
        fb_device* device = p.fb_info;
        const console_font* font =
            device && device->fontname[0] ? find_console_font(device->fontname) : nullptr;
        if (!font)
            font = default_console_font(int(p.width), int(p.height));
        p.fontdata = font->data;
        p.fontheight = u16(font->height);
        p.fontwidth = u16(font->width);
        p.userfont = 0;
    }
    if (!(p.dispsw->fontwidthmask & font_width_8)) {
        printk(KERN_ERR "fbcon_setup: No support for fontwidth %d\n", 8);
        p.dispsw = &fbcon_dummy;
    }
    if (p.dispsw->set_font)
        p.dispsw->set_font(p, 8, p.fontheight);
}

// The logo takes the top rows. The text moves down under it when the bottom rows are blank, or when the
// console grows by the logo's height and the bottom rows can be kept aside meanwhile. Gives the rows kept
// aside, to be put back after the resize, or null.
u16* make_room_for_logo(vc_state& vc, unsigned lines, unsigned cols, unsigned rows)
{
    unsigned old_cols = vc.cols, old_rows = vc.rows;
    u16* buffer = vc.screen_buffer;
    u16* kept = nullptr;
    bool blank_bottom = true;
    for (unsigned i = (old_rows - lines) * old_cols; i < old_rows * old_cols; i++)
        if (buffer[i] != vc.erase_char)
            blank_bottom = false;
    bool shift = blank_bottom;
    if (!blank_bottom && old_rows + lines <= rows) {
        kept = static_cast<u16*>(kmalloc(lines * cols * 2, MEM_ATOMIC));
        if (kept) {
            for (unsigned r = 0; r < lines; r++) {
                for (unsigned c = 0; c < cols; c++)
                    kept[r * cols + c] = vc.erase_char;
                memcpy(kept + r * cols, buffer + (old_rows - lines + r) * old_cols, min(old_cols, cols) * 2);
            }
            shift = true;
        }
    }
    if (shift) {
        for (unsigned r = old_rows - lines; r-- > 0;)
            memcpy(buffer + (r + lines) * old_cols, buffer + r * old_cols, old_cols * 2);
        if (blank_bottom) {
            vc.y += lines;
            vc.pos += lines * old_cols;
        }
    }
    for (unsigned i = 0; i < lines * old_cols; i++)
        buffer[i] = vc.erase_char;
    return kept;
}

// A font of 512 glyphs takes a bit of the cell's attribute for its ninth glyph bit.
void set_cell_layout(vc_state& vc, display& p)
{
    vc.can_do_color = p.bits_per_pixel != 1;
    vc.complement_mask = vc.can_do_color ? 0x7700 : 0x0800;
    bool wide = p.userfont && header_of(p.fontdata).charcount == 512;
    vc.hi_font_mask = wide ? cell_ninth_glyph_bit : 0;
    if (wide && vc.can_do_color)
        vc.complement_mask = u16(vc.complement_mask << 1);
    p.fgshift = wide ? 9 : 8;
    p.bgshift = wide ? 13 : 12;
    p.charmask = wide ? glyphs_512_mask : glyphs_256_mask;
}

// A console set up again takes its new size, and gets back the rows kept aside for the logo under it.
void refit_console(vc_state& vc, unsigned cols, unsigned rows, unsigned old_rows, u16* kept)
{
    if (vc.cols != cols || vc.rows != rows)
        vc_resize(rows, cols, vc.num, vc.num);
    else if (vc_is_visible(vc) && !vc_in_graphics(vc.num))
        vc_redraw_screen(vc.num, false);
    if (kept) {
        memcpy(vc.screen_buffer + old_rows * vc.cols, kept, unsigned(fbcon_logo_lines) * vc.cols * 2);
        vc.y += unsigned(fbcon_logo_lines);
        vc.pos += unsigned(fbcon_logo_lines) * vc.cols;
        kfree(kept);
    }
}

void fbcon_setup(vc_state& vc, bool init, bool logo)
{
    display& p = display_of(vc);
    bool foreground = int(vc.num) == fg_console;
    fb_device* device = p.fb_info;
    if (!foreground || (device && device->flags & fb_flag_no_logo) || p.type == fb_type_no_console_extras)
        logo = false;
    p.yscroll = 0;
    p.var.y_offset = p.var.x_offset = 0;
    if (foreground && p.type != fb_type_no_console_extras)
        fbcon_softback_setup(vc);
    choose_font(vc, p);
    fbcon_choose_scroll_method(p);
    unsigned cols = p.width / 8, rows = p.height / p.fontheight;

    unsigned old_rows = vc.rows;
    u16* kept = nullptr;
    if (logo && vc.screen_buffer) {
        fbcon_logo_lines = int((p.fontheight + logo_size - 1) / p.fontheight);
        kept = make_room_for_logo(vc, unsigned(fbcon_logo_lines), cols, rows);
    }
    if (init) {
        vc.cols = cols;
        vc.rows = rows;
    }
    p.vrows = int(p.virtual_height / p.fontheight);
    if (p.height % p.fontheight && p.virtual_height % p.fontheight < p.height % p.fontheight)
        p.vrows--;
    set_cell_layout(vc, p);
    if (p.dispsw == &fbcon_dummy)
        printk(KERN_WARNING "fbcon_setup: type %d (aux %d, depth %d) not supported\n", int(p.type), 0,
               int(p.bits_per_pixel));
    p.dispsw->setup(p);

    if (!init)
        refit_console(vc, cols, rows, old_rows, kept);
    else
        kfree(kept); // a first set-up takes the new size as it stands, with nothing to put back
    if (logo) {
        fbcon_logo_shown = -2;
        vc.top = unsigned(fbcon_logo_lines);
    }
    if (foreground)
        fbcon_softback_fit(vc);
}

} // namespace

int fbcon_driver_changed(int console)
{
    if (console >= 0 && fb_display[console].conp)
        fbcon_setup(*fb_display[console].conp, false, false);
    return 0;
}

namespace {

void fbcon_cursor_blink()
{
    if (!cursor_on || fbcon_blink_count <= 0)
        return;
    if (--fbcon_blink_count)
        return;
    if (vc_is_allocated(fg_console)) {
        display& p = fb_display[fg_console];
        // A blanked screen or a program's picture is not drawn on.
        if (p.conp && !blanked_out(p) && !vc_in_graphics(unsigned(fg_console)))
            invert_cursor_cell(p);
    }
    cursor_drawn = !cursor_drawn;
    fbcon_blink_count = blink_rate;
}

void fbcon_cursor_tick(kernel_timer& timer)
{
    {
        irq_guard quiet;
        fbcon_cursor_blink();
    }
    mod_timer(timer, jiffies + blink_period);
}

const char* fbcon_startup()
{
    if (num_registered_fb && !cursor_timer_started) {
        cursor_timer_started = true;
        timer_init<fbcon_cursor_tick>(cursor_timer, cursor_timer);
        cursor_timer.expires = jiffies + blink_period;
        add_timer(cursor_timer);
    }
    return "frame buffer device";
}

void fbcon_init(vc_state& vc, int init)
{
    // A map entry that names an empty slot draws the console on the first frame buffer.
    fb_device* named = registered_fb[con2fb_map[vc.num] & (fb_max - 1)];
    fb_device& device = named ? *named : *registered_fb[0];
    device.changevar = fbcon_driver_changed;
    display& p = display_of(vc);
    p = device.disp;
    p.conp = &vc;
    p.fb_info = &device;
    // The console's own colours, made here where allocation may sleep: switching loads them from the
    // console tasklet. Without them the console shows the default palette of its depth.
    p.cmap = {};
    if (fb_alloc_cmap(p.cmap, 1u << p.var.bits_per_pixel, false))
        fb_free_cmap(p.cmap);
    fbcon_setup(vc, init, !init);
    vc.display_fg = &device.display_fg;
    if (!device.display_fg)
        device.display_fg = &vc;
}

void fbcon_deinit(vc_state& vc)
{
    display& p = display_of(vc);
    fbcon_release_font(p);
    fb_free_cmap(p.cmap);
    p.dispsw = &fbcon_dummy;
    p.conp = nullptr;
}

} // namespace

void fbcon_clear(vc_state& vc, int y, int x, int height, int width)
{
    display& p = display_of(vc);
    if (blanked_out(p) || !clip(p, y, x, height, width))
        return;
    forget_cursor_if_inside(vc, y, x, height, width);
    clear_rows(vc, p, y, x, height, width);
    cursor_drawn_over(vc, y, x, height, width);
}

void fbcon_putcs(vc_state& vc, const u16* cells, int count, int y, int x)
{
    display& p = display_of(vc);
    int height = 1;
    if (blanked_out(p) || vc_in_graphics(vc.num) || !clip(p, y, x, height, count))
        return;
    forget_cursor_if_inside(vc, y, x, 1, count);
    p.dispsw->putcs(vc, p, cells, count, real_row(p, y), x);
    cursor_drawn_over(vc, y, x, 1, count);
}

void fbcon_cursor(vc_state& vc, int mode)
{
    display& p = display_of(vc);
    int y = int(vc.y);
    if (mode & cursor_in_view) {
        mode &= ~cursor_in_view;
        if (int lines = fbcon_view_lines(vc)) {
            if (y + lines >= int(vc.rows))
                mode = cursor_erase;
            else
                y += lines;
        }
    } else if (fbcon_view_lines(vc)) {
        fbcon_set_origin(vc);
    }
    if (blanked_out(p) || vc_in_graphics(vc.num))
        return;
    int x = int(vc.x);
    if (p.dispsw->cursor) {
        p.cursor_x = u16(x);
        p.cursor_y = u16(y);
        int row = y, column = x, one = 1, width = 1;
        if (clip(p, row, column, one, width))
            p.dispsw->cursor(p, mode, x, real_row(p, y));
        return;
    }
    bool unchanged = p.cursor_x == x && p.cursor_y == y;
    if (unchanged && cursor_on == (mode != cursor_erase))
        return;
    cursor_on = false;
    if (cursor_drawn)
        invert_cursor_cell(p);
    p.cursor_x = u16(x);
    p.cursor_y = u16(y);
    switch (mode) {
    case cursor_erase:
        cursor_drawn = false;
        break;
    case cursor_draw:
    case cursor_move:
        if (cursor_drawn)
            invert_cursor_cell(p);
        fbcon_blink_count = 1;
        cursor_on = true;
        break;
    default:
        break;
    }
}

void fbcon_bmove(vc_state& vc, int sy, int sx, int dy, int dx, int height, int width)
{
    display& p = display_of(vc);
    if (blanked_out(p) || height <= 0 || width <= 0)
        return;
    int h1 = height, w1 = width, h2 = height, w2 = width;
    if (!clip(p, sy, sx, h1, w1) || !clip(p, dy, dx, h2, w2))
        return;
    height = min(h1, h2);
    width = min(w1, w2);
    if (cursor_inside(p, sy, sx, height, width) || cursor_inside(p, dy, dx, height, width))
        fbcon_cursor(vc, cursor_erase | cursor_in_view);
    fbcon_bmove_split(p, sy, sx, dy, dx, height, width, p.vrows - p.yscroll);
}

namespace {

void fbcon_putc(vc_state& vc, int cell, int y, int x)
{
    display& p = display_of(vc);
    int height = 1, width = 1;
    if (blanked_out(p) || vc_in_graphics(vc.num) || !clip(p, y, x, height, width))
        return;
    forget_cursor_if_inside(vc, y, x, 1, 1);
    p.dispsw->putc(vc, p, cell, real_row(p, y), x);
    cursor_drawn_over(vc, y, x, 1, 1);
}

// The logo gives way at a switch.
void end_logo()
{
    if (fbcon_logo_shown < 0)
        return;
    fbcon_unreserve_logo_lines();
    fbcon_logo_shown = -1;
}

int fbcon_switch(vc_state& vc)
{
    display& p = display_of(vc);
    cursor_drawn = false;
    end_logo();
    p.yscroll = 0;
    p.var.y_offset = 0;
    fbcon_scroll_reset(vc, p);
    if (p.fb_info && p.fb_info->switch_to)
        p.fb_info->switch_to(vc.num, *p.fb_info);
    if (p.dispsw->clear_margins && !vc_in_graphics(vc.num))
        p.dispsw->clear_margins(vc, p, false);
    if (fbcon_logo_shown == -2) {
        fbcon_logo_shown = int(vc.num);
        clear_rows(vc, p, 0, 0, fbcon_logo_lines, int(vc.cols));
        fbcon_draw_logo(p);
        vc_update_region(vc.num, vc.origin + vc.top * vc.cols, (vc.bottom - vc.top) * vc.cols);
        return 0;
    }
    return 1;
}

int fbcon_blank(vc_state& vc, int mode)
{
    display& p = display_of(vc);
    if (mode < 0)
        return 0;
    fbcon_cursor(vc, mode ? cursor_erase : cursor_draw);
    if (p.can_soft_blank) {
        if (p.fb_info && p.fb_info->blank)
            p.fb_info->blank(mode, *p.fb_info);
        return 0;
    }
    if (!mode)
        return 1;
    if (p.visual == 0 && p.screen_base) {
        u64 bytes = u64(p.virtual_width) * p.virtual_height * p.bits_per_pixel / 8;
        memset(p.screen_base, 0xff, size_t(bytes));
        return 0;
    }
    // Painted with the background of an erase cell without colour.
    u16 saved = vc.erase_char;
    vc.erase_char = u16(saved & p.charmask);
    cursor_drawn = false;
    clear_rows(vc, p, 0, 0, int(p.height / p.fontheight), int(p.width / 8));
    vc.erase_char = saved;
    return 0;
}

void drop_font(const u8* glyphs, bool loaded)
{
    if (loaded && glyphs && --header_of(glyphs).refcount == 0)
        kfree(&header_of(glyphs));
}

void fbcon_release_font(display& p)
{
    drop_font(p.fontdata, p.userfont);
    p.fontdata = nullptr;
    p.userfont = 0;
}

// Moves every cell's colour bits between the 256- and 512-glyph layouts.
void change_glyph_count(vc_state& vc, display& p, bool to_512)
{
    if (to_512) {
        vc.hi_font_mask = cell_ninth_glyph_bit;
        if (vc.can_do_color)
            vc.complement_mask = u16(vc.complement_mask << 1);
        p.charmask = glyphs_512_mask;
        p.fgshift = 9;
        p.bgshift = 13;
    } else {
        vc.hi_font_mask = 0;
        if (vc.can_do_color)
            vc.complement_mask = u16(vc.complement_mask >> 1);
        p.charmask = glyphs_256_mask;
        p.fgshift = 8;
        p.bgshift = 12;
    }
    auto convert = [&](u16 cell) -> u16 {
        if (!vc.can_do_color)
            return to_512 ? u16(cell & ~cell_ninth_glyph_bit) : cell;
        return to_512 ? u16(((cell & cell_attribute) << 1) | (cell & cell_glyph))
                      : u16(((cell & (cell_attribute & ~cell_ninth_glyph_bit)) >> 1) | (cell & cell_glyph));
    };
    for (u16* cell = vc.screen_buffer; cell < vc.screen_buffer + vc.screen_buffer_size / 2; cell++)
        *cell = convert(*cell);
    vc.erase_char = convert(vc.erase_char);
    if (vc.can_do_color)
        vc.color = to_512 ? u8(vc.color << 1) : u8(vc.color >> 1);
}

int fbcon_install_font(vc_state& vc, const u8* glyphs, unsigned height, bool loaded, bool copied)
{
    display& p = display_of(vc);
    if (!(p.dispsw->fontwidthmask & font_width_8)) {
        // Only a font made for this request may go; one that another display uses stays.
        if (loaded && !copied && header_of(glyphs).refcount == 0)
            kfree(&header_of(glyphs));
        return -ENXIO;
    }
    if (vc_is_visible(vc) && fbcon_view_lines(vc))
        fbcon_set_origin(vc);
    bool resize = height != p.fontheight;
    const u8* old = p.fontdata;
    bool old_loaded = p.userfont;
    unsigned count = loaded ? header_of(glyphs).charcount : 256;
    p.fontdata = glyphs;
    p.userfont = loaded;
    p.fontwidth = 8;
    p.fontheight = u16(height);
    if (loaded)
        header_of(glyphs).refcount++;
    if (vc.hi_font_mask && count == 256)
        change_glyph_count(vc, p, false);
    else if (!vc.hi_font_mask && count == 512)
        change_glyph_count(vc, p, true);
    if (resize) {
        p.yscroll = 0;
        p.var.x_offset = p.var.y_offset = 0;
        p.vrows = int(p.virtual_height / height);
        if (p.height % height && p.virtual_height % height < p.height % height)
            p.vrows--;
        fbcon_choose_scroll_method(p);
        vc_resize(p.height / height, p.width / 8, vc.num, vc.num);
        if (vc_is_visible(vc))
            fbcon_softback_fit(vc);
    } else if (vc_is_visible(vc) && !vc_in_graphics(vc.num)) {
        vc_redraw_screen(vc.num, false);
    }
    drop_font(old, old_loaded);
    return 0;
}

int fbcon_font_op(vc_state& vc, console_font_op& request)
{
    display& p = display_of(vc);
    switch (request.op) {
    case font_op_get:
        request.width = 8;
        request.height = p.fontheight;
        request.charcount = p.charmask == glyphs_512_mask ? 512 : 256;
        if (request.data)
            for (unsigned i = 0; i < request.charcount; i++) {
                memcpy(request.data + font_op_glyph_rows * i, p.fontdata + i * p.fontheight, p.fontheight);
                memset(request.data + font_op_glyph_rows * i + p.fontheight, 0,
                       font_op_glyph_rows - p.fontheight);
            }
        return 0;
    case font_op_set: {
        if (request.width != 8 || (request.charcount != 256 && request.charcount != 512) || !request.height ||
            request.height > font_op_glyph_rows)
            return -EINVAL;
        unsigned size = request.height * request.charcount;
        auto* header = static_cast<font_header*>(kmalloc(sizeof(font_header) + size, MEM_ATOMIC));
        if (!header)
            return -ENOMEM;
        u8* glyphs = reinterpret_cast<u8*>(header + 1);
        for (unsigned i = 0; i < request.charcount; i++)
            memcpy(glyphs + i * request.height, request.data + font_op_glyph_rows * i, request.height);
        u32 sum = 0;
        for (unsigned i = 0; i + 4 <= size; i += 4)
            sum += u32(glyphs[i]) | u32(glyphs[i + 1]) << 8 | u32(glyphs[i + 2]) << 16 |
                   u32(glyphs[i + 3]) << 24;
        *header = {sum, request.charcount, size, 0};
        // One copy serves every display that loads the same font.
        for (display& other : fb_display)
            if (other.userfont && other.fontdata && other.fontheight == request.height) {
                font_header& theirs = header_of(other.fontdata);
                if (theirs.checksum == sum && theirs.size == size && !memcmp(other.fontdata, glyphs, size)) {
                    kfree(header);
                    return fbcon_install_font(vc, other.fontdata, request.height, true, true);
                }
            }
        return fbcon_install_font(vc, glyphs, request.height, true, false);
    }
    case font_op_set_default: {
        const console_font* font = default_console_font(int(p.width), int(p.height));
        if (request.data) {
            char name[32] = {};
            auto from = user_ptr<const char>(reinterpret_cast<uintptr_t>(request.data));
            for (unsigned i = 0; i < sizeof name - 1; i++) {
                if (get_user(name[i], from + i))
                    return -EFAULT;
                if (!name[i])
                    break;
            }
            font = find_console_font(name);
            if (!font)
                return -ENOENT;
        }
        request.width = unsigned(font->width);
        request.height = unsigned(font->height);
        return fbcon_install_font(vc, font->data, unsigned(font->height), false, false);
    }
    case font_op_copy: {
        int from = int(request.height);
        // A console that no frame buffer draws has no font to give.
        if (!vc_is_allocated(from) || !fb_display[from].fontdata)
            return -ENOTTY;
        display& source = fb_display[from];
        if (from == int(vc.num) || source.fontdata == p.fontdata)
            return 0;
        request.width = 8;
        request.height = source.fontheight;
        return fbcon_install_font(vc, source.fontdata, source.fontheight, source.userfont, true);
    }
    default:
        return -ENOSYS;
    }
}

// The console's sixteen colours, each at the palette entry that the table gives it.
int fbcon_set_palette(vc_state& vc, const u8* table)
{
    display& p = display_of(vc);
    if (!vc.can_do_color || blanked_out(p))
        return -EINVAL;
    static u16 red[16], green[16], blue[16];
    for (unsigned i = 0; i < 16; i++) {
        unsigned j = table[i] & 15;
        red[j] = u16(vc.palette[3 * i] * 257u);
        green[j] = u16(vc.palette[3 * i + 1] * 257u);
        blue[j] = u16(vc.palette[3 * i + 2] * 257u);
    }
    u32 depth = p.var.bits_per_pixel;
    fb_cmap scratch = {0, depth <= 4 ? 1u << depth : 16u, red, green, blue, nullptr};
    fb_device* device = p.fb_info;
    if (!device || !device->ops)
        return 0;
    return device->ops->set_cmap({.kernel = &scratch}, 1, vc.num, *device);
}

} // namespace

void fbcon_unreserve_logo_lines()
{
    if (vc_is_allocated(fbcon_logo_shown)) {
        vc_state& shown = vc_of(unsigned(fbcon_logo_shown));
        if (int(shown.top) == fbcon_logo_lines && shown.bottom == shown.rows)
            shown.top = 0;
    }
}

constinit const console_switch fb_con = {
    .startup = fbcon_startup,
    .init = fbcon_init,
    .deinit = fbcon_deinit,
    .clear = fbcon_clear,
    .putc = fbcon_putc,
    .putcs = fbcon_putcs,
    .cursor = fbcon_cursor,
    .scroll = fbcon_scroll_lines,
    .bmove = fbcon_bmove,
    .switch_to = fbcon_switch,
    .blank = fbcon_blank,
    .font_op = fbcon_font_op,
    .set_palette = fbcon_set_palette,
    .scrolldelta = fbcon_scrolldelta,
    .set_origin = fbcon_set_origin,
    .invert_region = fbcon_invert_region,
    .screen_pos = fbcon_screen_pos,
    .getxy = fbcon_getxy,
};
