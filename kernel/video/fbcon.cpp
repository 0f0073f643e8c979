// The frame-buffer console: draws the consoles' cells into a frame buffer through the drawing
// operations of its depth, keeps the software cursor and shows the boot logo above the text.
//
// Every drawing call is clipped to the cells of the virtual picture: a console may be resized larger
// than the display, and what lies past video memory is not ours to write.

#include <asm/uaccess.h>
#include <kavro/abi/errno.h>
#include <kavro/console/vc.h>
#include <kavro/core/log.h>
#include <kavro/lib/math.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/video/fb.h>
#include <kavro/video/font.h>

display fb_display[max_consoles];
int con2fb_map[max_consoles];

namespace {

constexpr unsigned logo_size = 80;

int logo_shown = -1;
int logo_lines;
bool cursor_drawn;

display& display_of(vc_state& vc)
{
    return fb_display[vc.num];
}

bool blanked_out(const display& p)
{
    return console_blanked && !p.can_soft_blank;
}

int real_row(const display& p, int row)
{
    int r = row + p.yscroll;
    return r >= p.vrows ? r - p.vrows : r;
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

bool cursor_inside(vc_state& vc, int y, int x, int height, int width)
{
    display& p = display_of(vc);
    return cursor_drawn && p.cursor_y >= y && p.cursor_y < y + height && p.cursor_x >= x &&
           p.cursor_x < x + width;
}

void forget_cursor_if_inside(vc_state& vc, int y, int x, int height, int width)
{
    if (cursor_inside(vc, y, x, height, width))
        cursor_drawn = false;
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

void draw_logo(display& p)
{
    for (unsigned y = 0; y < logo_size && y < p.height; y++) {
        u8* row = p.screen_base + y * p.line_length;
        for (unsigned x = 0; x < logo_size; x += 2)
            row[x / 2] = u8(logo_pixel(x, y) << 4 | logo_pixel(x + 1, y));
    }
}

void fbcon_setup(vc_state& vc, bool init, bool logo)
{
    display& p = display_of(vc);
    if (int(vc.num) != fg_console)
        logo = false;
    p.yscroll = 0;
    if (!p.fontdata) {
        // Another console on the same device lends its font.
        for (display& other : fb_display)
            if (&other != &p && other.fb_info == p.fb_info && other.conp && other.fontdata) {
                p.fontdata = other.fontdata;
                p.fontheight = other.fontheight;
                p.userfont = other.userfont;
                if (p.userfont)
                    reinterpret_cast<u32*>(const_cast<u8*>(p.fontdata))[-1]++;
                break;
            }
    }
    if (!p.fontdata) {
        const console_font* font = default_console_font(int(p.width), int(p.height));
        p.fontdata = font->data;
        p.fontheight = u16(font->height);
        p.fontwidth = u16(font->width);
    }
    if (!(p.dispsw->fontwidthmask & 0x80)) {
        printk(KERN_ERR "fbcon_setup: No support for fontwidth %d\n", 8);
        p.dispsw = &fbcon_dummy;
    }
    unsigned cols = p.width / 8, rows = p.height / p.fontheight;

    unsigned old_cols = vc.cols, old_rows = vc.rows;
    u16* kept = nullptr;
    if (logo && vc.screen_buffer) {
        logo_lines = int((p.fontheight + logo_size - 1) / p.fontheight);
        unsigned lines = unsigned(logo_lines);
        u16* buffer = vc.screen_buffer;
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
                    memcpy(kept + r * cols, buffer + (old_rows - lines + r) * old_cols,
                           min(old_cols, cols) * 2);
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
    }
    if (init) {
        vc.cols = cols;
        vc.rows = rows;
    }
    p.vrows = int(p.virtual_height / p.fontheight);
    if (p.height % p.fontheight && p.virtual_height % p.fontheight < p.height % p.fontheight)
        p.vrows--;
    vc.can_do_color = p.bits_per_pixel != 1;
    vc.complement_mask = vc.can_do_color ? 0x7700 : 0x0800;
    vc.hi_font_mask = 0;
    p.fgshift = 8;
    p.bgshift = 12;
    p.charmask = 0xff;
    if (p.dispsw == &fbcon_dummy)
        printk(KERN_WARNING "fbcon_setup: type %d (aux %d, depth %d) not supported\n", 0, 0,
               int(p.bits_per_pixel));
    p.dispsw->setup(p);

    if (!init) {
        if (vc.cols != cols || vc.rows != rows)
            vc_resize(rows, cols, vc.num, vc.num);
        else if (vc_is_visible(vc) && !vc_in_graphics(vc.num))
            vc_redraw_screen(vc.num, false);
        if (kept) {
            memcpy(vc.screen_buffer + old_rows * vc.cols, kept, unsigned(logo_lines) * vc.cols * 2);
            vc.y += unsigned(logo_lines);
            vc.pos += unsigned(logo_lines) * vc.cols;
            kfree(kept);
        }
    }
    if (logo) {
        logo_shown = -2;
        vc.top = unsigned(logo_lines);
    }
}

} // namespace

int fbcon_driver_changed(int console)
{
    if (console >= 0 && fb_display[console].conp)
        fbcon_setup(*fb_display[console].conp, false, false);
    return 0;
}

namespace {

const char* fbcon_startup()
{
    return "frame buffer device";
}

void fbcon_init(vc_state& vc, int init)
{
    fb_device& device = *registered_fb[con2fb_map[vc.num]];
    device.changevar = fbcon_driver_changed;
    display& p = display_of(vc);
    p = device.disp;
    p.conp = &vc;
    p.fb_info = &device;
    fbcon_setup(vc, init, !init);
    vc.display_fg = &device.display_fg;
    if (!device.display_fg)
        device.display_fg = &vc;
}

void fbcon_release_font(display& p);

void fbcon_deinit(vc_state& vc)
{
    display& p = display_of(vc);
    fbcon_release_font(p);
    p.dispsw = &fbcon_dummy;
    p.conp = nullptr;
}

void fbcon_clear(vc_state& vc, int y, int x, int height, int width)
{
    display& p = display_of(vc);
    if (blanked_out(p) || !clip(p, y, x, height, width))
        return;
    forget_cursor_if_inside(vc, y, x, height, width);
    int first = real_row(p, y);
    int above_wrap = p.vrows - first;
    if (height > above_wrap) {
        p.dispsw->clear(vc, p, first, x, above_wrap, width);
        p.dispsw->clear(vc, p, 0, x, height - above_wrap, width);
    } else {
        p.dispsw->clear(vc, p, first, x, height, width);
    }
}

void fbcon_putc(vc_state& vc, int cell, int y, int x)
{
    display& p = display_of(vc);
    int height = 1, width = 1;
    if (blanked_out(p) || vc_in_graphics(vc.num) || !clip(p, y, x, height, width))
        return;
    forget_cursor_if_inside(vc, y, x, 1, 1);
    p.dispsw->putc(vc, p, cell, real_row(p, y), x);
}

void fbcon_putcs(vc_state& vc, const u16* cells, int count, int y, int x)
{
    display& p = display_of(vc);
    int height = 1;
    if (blanked_out(p) || vc_in_graphics(vc.num) || !clip(p, y, x, height, count))
        return;
    forget_cursor_if_inside(vc, y, x, 1, count);
    p.dispsw->putcs(vc, p, cells, count, real_row(p, y), x);
}

void fbcon_cursor(vc_state& vc, int mode)
{
    display& p = display_of(vc);
    if (blanked_out(p) || vc_in_graphics(vc.num))
        return;
    int x = int(vc.x), y = int(vc.y), one = 1, width = 1;
    bool moved = p.cursor_x != x || p.cursor_y != y;
    if (!moved && cursor_drawn == (mode != cursor_erase))
        return;
    if (cursor_drawn) {
        p.dispsw->revc(p, p.cursor_x, real_row(p, p.cursor_y));
        cursor_drawn = false;
    }
    p.cursor_x = u16(x);
    p.cursor_y = u16(y);
    if ((mode == cursor_draw || mode == cursor_move) && clip(p, y, x, one, width)) {
        p.dispsw->revc(p, x, real_row(p, y));
        cursor_drawn = true;
    }
}

// Redraws what a scroll changes, cell by cell, instead of moving pixels.
int fbcon_scroll_lines(vc_state& vc, int t, int b, int direction, int count)
{
    display& p = display_of(vc);
    if (!count || vc_in_graphics(vc.num))
        return 0;
    bool draw = !blanked_out(p);
    if (draw && cursor_drawn && p.cursor_y >= t && p.cursor_y < b)
        fbcon_cursor(vc, cursor_erase);
    u16* base = vc.origin;
    unsigned cols = vc.cols;
    auto move_row = [&](int to, int from) {
        u16* target = base + unsigned(to) * cols;
        const u16* source = base + unsigned(from) * cols;
        for (unsigned c = 0; c < cols; c++) {
            if (target[c] == source[c])
                continue;
            target[c] = source[c];
            if (draw)
                fbcon_putc(vc, target[c], to, int(c));
        }
    };
    int cleared_first;
    if (direction == scroll_up) {
        for (int r = t; r < b - count; r++)
            move_row(r, r + count);
        cleared_first = b - count;
    } else {
        for (int r = b - 1; r >= t + count; r--)
            move_row(r, r - count);
        cleared_first = t;
    }
    for (unsigned i = 0; i < unsigned(count) * cols; i++)
        base[unsigned(cleared_first) * cols + i] = vc.erase_char;
    if (draw)
        fbcon_clear(vc, cleared_first, 0, count, int(cols));
    return 1;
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
    if (cursor_inside(vc, sy, sx, height, width) || cursor_inside(vc, dy, dx, height, width))
        fbcon_cursor(vc, cursor_erase);
    p.dispsw->bmove(p, real_row(p, sy), sx, real_row(p, dy), dx, height, width);
}

void load_palette(vc_state& vc)
{
    display& p = display_of(vc);
    if (!p.fb_info || !p.fb_info->setcolreg || !vc_is_visible(vc))
        return;
    for (unsigned i = 0; i < 16; i++) {
        const u8* rgb = vc.palette + 3 * i;
        p.fb_info->setcolreg(color_table[i], rgb[0] * 257u, rgb[1] * 257u, rgb[2] * 257u, 0);
    }
}

int fbcon_switch(vc_state& vc)
{
    display& p = display_of(vc);
    cursor_drawn = false;
    if (p.fb_info && p.fb_info->switch_to)
        p.fb_info->switch_to(vc.num, *p.fb_info);
    load_palette(vc);
    if (logo_shown == -2) {
        logo_shown = int(vc.num);
        p.dispsw->clear(vc, p, 0, 0, logo_lines, int(vc.cols));
        draw_logo(p);
        vc_update_region(vc.num, vc.origin + unsigned(logo_lines) * vc.cols,
                         (vc.rows - unsigned(logo_lines)) * vc.cols);
        return 0;
    }
    if (logo_shown >= 0 && logo_shown != int(vc.num))
        logo_shown = -1;
    return 1;
}

int fbcon_blank(vc_state& vc, int mode)
{
    display& p = display_of(vc);
    if (mode == -1)
        return 0;
    if (mode) {
        // This device cannot blank itself: paint the picture with the background instead.
        u16 saved = vc.erase_char;
        vc.erase_char = u16(saved & 0x8f00);
        cursor_drawn = false;
        p.dispsw->clear(vc, p, 0, 0, p.vrows, int(p.virtual_width / 8));
        vc.erase_char = saved;
        return 0;
    }
    return 1;
}

// A loaded font: this header, then `charcount` glyphs of the display's font height.
struct font_header {
    u32 checksum, charcount, size, refcount;
};

font_header& header_of(const u8* glyphs)
{
    return *reinterpret_cast<font_header*>(const_cast<u8*>(glyphs) - sizeof(font_header));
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
        vc.hi_font_mask = 0x100;
        if (vc.can_do_color)
            vc.complement_mask = u16(vc.complement_mask << 1);
        p.charmask = 0x1ff;
        p.fgshift = 9;
        p.bgshift = 13;
    } else {
        vc.hi_font_mask = 0;
        if (vc.can_do_color)
            vc.complement_mask = u16(vc.complement_mask >> 1);
        p.charmask = 0xff;
        p.fgshift = 8;
        p.bgshift = 12;
    }
    auto convert = [&](u16 cell) -> u16 {
        if (!vc.can_do_color)
            return to_512 ? u16(cell & ~0x100) : cell;
        return to_512 ? u16(((cell & 0xff00) << 1) | (cell & 0xff))
                      : u16(((cell & 0xfe00) >> 1) | (cell & 0xff));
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
    if (!(p.dispsw->fontwidthmask & 0x80)) {
        // Only a font made for this request may go; one that another display uses stays.
        if (loaded && !copied && header_of(glyphs).refcount == 0)
            kfree(&header_of(glyphs));
        return -ENXIO;
    }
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
        p.vrows = int(p.virtual_height / height);
        vc_resize(p.height / height, p.width / 8, vc.num, vc.num);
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
        request.charcount = p.charmask == 0x1ff ? 512 : 256;
        if (request.data)
            for (unsigned i = 0; i < request.charcount; i++) {
                memcpy(request.data + 32 * i, p.fontdata + i * p.fontheight, p.fontheight);
                memset(request.data + 32 * i + p.fontheight, 0, 32 - p.fontheight);
            }
        return 0;
    case font_op_set: {
        if (request.width != 8 || (request.charcount != 256 && request.charcount != 512) || !request.height ||
            request.height > 32)
            return -EINVAL;
        unsigned size = request.height * request.charcount;
        auto* header = static_cast<font_header*>(kmalloc(sizeof(font_header) + size, MEM_ATOMIC));
        if (!header)
            return -ENOMEM;
        u8* glyphs = reinterpret_cast<u8*>(header + 1);
        for (unsigned i = 0; i < request.charcount; i++)
            memcpy(glyphs + i * request.height, request.data + 32 * i, request.height);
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

int fbcon_set_palette(vc_state& vc, const u8*)
{
    load_palette(vc);
    return 0;
}

int fbcon_scrolldelta(vc_state&, int)
{
    return 0;
}

} // namespace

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
};
