// Scrolling on a frame buffer in RAM that pans and wraps: after every step of a stream of escapes, the
// picture that the device shows equals the console's cells drawn afresh, for every scroll method; and
// the two scroll-back views show the rows that left the screen.
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <kavro/abi/errno.h>
#include <kavro/console/vc.h>
#include <kavro/core/initcall.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/tty/tty.h>
#include <kavro/vfs/dentry.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>
#include <kavro/video/fb.h>
#include <support/check.h>
#include <support/seeded.h>
#include <video/fbcon.h>

extern int log_redirect_console;

namespace {

constexpr unsigned width = 320, height = 240, virtual_lines = 480;
constexpr unsigned line_bytes = width / 2, cols = width / 8, rows = height / 8;
constexpr unsigned console = 1;

u8* memory;
u32 shown_offset;
bool shown_wraps;
unsigned offset_updates;

// What the hardware takes from the console's settings: where its window starts, and whether it wraps.
void take_offset(int n)
{
    const display& p = fb_display[n];
    shown_offset = p.var.y_offset;
    shown_wraps = p.var.vmode & fb_vmode_ywrap;
    offset_updates++;
}

int ram_updatevar(int n, fb_device&)
{
    take_offset(n);
    return 0;
}

void ram_switch(int n, fb_device&)
{
    take_offset(n);
}

int ram_take(fb_device&, int)
{
    return 0;
}

int ram_colours(const fb_cmap_arg&, int, int, fb_device&)
{
    return 0;
}

constinit const fb_device_operations ram_operations = {
    .open = ram_take, .release = ram_take, .get_cmap = ram_colours, .set_cmap = ram_colours};
constinit fb_device ram;
constinit display_draw_ops redraw_moves = {}; // the 4-bit drawing without a pixel move
constinit display_draw_ops counting = {};     // the 4-bit drawing, counting the cells it draws
unsigned cells_drawn;

void counted_putcs(vc_state& vc, display& p, const u16* cells, int count, int y, int x)
{
    cells_drawn += unsigned(count);
    fbcon_cfb4.putcs(vc, p, cells, count, y, x);
}

// For each glyph row, the mask of the nibbles it sets: leftmost pixel in the high nibble of byte 0.
u32 row_masks[256];

void make_row_masks()
{
    for (unsigned bits = 0; bits < 256; bits++)
        for (unsigned x = 0; x < 8; x++)
            if (bits & (0x80 >> x))
                row_masks[bits] |= 0xfu << ((x / 2) * 8 + (x % 2 ? 0 : 4));
}

// The pixel line of the virtual picture that the panel shows as line y.
const u32* shown_line(unsigned y)
{
    unsigned v = shown_offset + y;
    if (v >= virtual_lines && shown_wraps)
        v -= virtual_lines;
    if (v >= virtual_lines)
        return nullptr;
    return reinterpret_cast<const u32*>(memory + v * line_bytes);
}

// Counts the cells that the panel does not show as the cells given, row by row, would be drawn.
unsigned cells_wrong(const u16* const* row_cells)
{
    const u8* font = fb_display[console].fontdata;
    unsigned wrong = 0;
    for (unsigned r = 0; r < rows; r++)
        for (unsigned c = 0; c < cols; c++) {
            u16 cell = row_cells[r][c];
            u32 fg = ((cell >> 8) & 15) * 0x11111111u, bg = ((cell >> 12) & 15) * 0x11111111u;
            for (unsigned y = 0; y < 8; y++) {
                const u32* line = shown_line(r * 8 + y);
                u32 mask = row_masks[font[(cell & 0xff) * 8 + y]];
                if (!line || line[c] != ((fg & mask) | (bg & ~mask))) {
                    wrong++;
                    break;
                }
            }
        }
    return wrong;
}

unsigned differs_from_cells()
{
    const vc_state& vc = vc_of(console);
    const u16* row_cells[rows];
    for (unsigned r = 0; r < rows; r++)
        row_cells[r] = vc.origin + r * cols;
    return cells_wrong(row_cells);
}

constinit tty terminal;

void write(const char* text)
{
    con_write(terminal, tty_output(span<const u8>(reinterpret_cast<const u8*>(text), strlen(text))));
}

void writef(const char* format, auto... values)
{
    char text[64];
    snprintf(text, sizeof text, format, values...);
    write(text);
}

// The console comes to the front again: the picture starts at the top, drawn afresh.
void show_again()
{
    irq_guard quiet;
    vc_redraw_screen(console, true);
}

void use_method(u16 scrollmode, u16 panstep, u16 wrapstep, const display_draw_ops& ops = fbcon_cfb4)
{
    display& p = fb_display[console];
    p.scrollmode = scrollmode;
    p.ypanstep = panstep;
    p.ywrapstep = wrapstep;
    p.dispsw = &ops;
    fbcon_driver_changed(int(console));
    show_again();
    write("\033c\033[?25l");
}

seeded::congruential sequence{12345};

unsigned random_below(unsigned n)
{
    return sequence.high(16) % n;
}

// One step of a stream that scrolls in every way the emulation can.
void random_step()
{
    switch (random_below(9)) {
    case 0:
    case 1:
        writef("\033[3%u;4%um%u text %u\r\n", random_below(8), random_below(8), random_below(1000),
               random_below(100000));
        break;
    case 2:
        writef("\033[%u;%ur", 1 + random_below(rows / 2), rows / 2 + 1 + random_below(rows / 2));
        break;
    case 3:
        write("\033[r");
        break;
    case 4:
        writef("\033[%u;1H\033[%uL", 1 + random_below(rows), 1 + random_below(rows));
        break;
    case 5:
        writef("\033[%u;1H\033[%uM", 1 + random_below(rows), 1 + random_below(rows));
        break;
    case 6:
        // Reverse index at the top of the region scrolls it down.
        writef("\033[H\033M\033M%u", random_below(100));
        break;
    case 7:
        writef("\033[%u;%uH\033[%u@\033[%uP", 1 + random_below(rows), 1 + random_below(cols), random_below(8),
               random_below(8));
        break;
    default:
        for (unsigned i = random_below(40); i > 0; i--)
            write("\n");
        break;
    }
}

struct method_case {
    const char* name;
    u16 scrollmode, panstep, wrapstep;
    u16 chosen; // the method the console takes
    bool moves_hardware;
    const display_draw_ops* ops;
};

void every_method_gives_the_picture_of_a_redraw()
{
    static const method_case cases[] = {
        {"wrap", 0, 0, 1, scroll_wrap, true, &fbcon_cfb4},
        {"wrap, else redraw", scroll_fixed | scroll_wrap | scroll_redraw_fallback, 1, 1, scroll_wrap, true,
         &fbcon_cfb4},
        {"pan", 0, 1, 0, scroll_pan, true, &fbcon_cfb4},
        {"pan whole screens, else redraw", scroll_whole_screen | scroll_redraw_fallback, 1, 0, scroll_pan,
         true, &fbcon_cfb4},
        {"move", 0, 0, 0, scroll_move, false, &fbcon_cfb4},
        {"redraw", scroll_prefer_redraw, 0, 0, scroll_redraw, false, &fbcon_cfb4},
        {"redraw, moves drawn from the cells", scroll_fixed | scroll_redraw, 0, 0, scroll_redraw, false,
         &redraw_moves},
    };
    for (const method_case& m : cases) {
        NOTE(m.name);
        use_method(m.scrollmode, m.panstep, m.wrapstep, *m.ops);
        CHECK_EQ(fb_display[console].scrollmode & scroll_method_mask, unsigned(m.chosen));
        unsigned updates = offset_updates, offsets_seen = 0, steps_wrong = 0;
        for (unsigned i = 0; i < 60; i++)
            writef("\033[3%um line %u of the first screens\r\n", i % 8, i);
        CHECK_EQ(differs_from_cells(), 0u);
        // With the window past the middle of the picture, these moves cross its end.
        static const char* const across[] = {"\033[10;1H\033[9M", "\033[10;1H\033[9L",
                                             "\033[5;30r\033[5;1H\033M", "\033[30;1H\n\n\033[r",
                                             "\033[2;29r\033[29;1H\n\033[r"};
        for (const char* text : across) {
            write(text);
            if (differs_from_cells()) {
                NOTE(text + 1);
                steps_wrong++;
            }
        }
        for (unsigned step = 0; step < 150; step++) {
            random_step();
            if (differs_from_cells()) {
                NOTE("step", step);
                steps_wrong++;
            }
            if (shown_offset)
                offsets_seen++;
        }
        CHECK_EQ(steps_wrong, 0u);
        // Pans and wraps really move the window; the other methods leave it at the top.
        CHECK_EQ(offset_updates > updates, m.moves_hardware);
        CHECK_EQ(offsets_seen > 0, m.moves_hardware);
        write("\033[r");
    }
}

// A redrawing scroll draws only the cells whose content changes.
void redraw_draws_only_what_changes()
{
    use_method(scroll_fixed | scroll_redraw, 0, 0, counting);
    for (unsigned i = 0; i < rows - 1; i++)
        write("same\r\n");
    cells_drawn = 0;
    write("\n");
    // Row 28 loses its four letters; the new bottom row is cleared, not drawn.
    CHECK_EQ(cells_drawn, 4u);
    CHECK_EQ(differs_from_cells(), 0u);
    vc_state& vc = vc_of(console);
    irq_guard quiet;
    CHECK_EQ(vc.driver->scroll(vc, 0, int(rows), scroll_up, 1), 1);
    CHECK_EQ(vc.origin[(rows - 1) * cols], vc.erase_char);
}

// While the logo is shown, scrolls redraw on any display.
void scrolls_redraw_under_the_logo()
{
    use_method(scroll_fixed | scroll_pan, 1, 0);
    unsigned updates = offset_updates;
    fbcon_logo_shown = int(console);
    for (unsigned i = 0; i < 40; i++)
        writef("under the logo %u\r\n", i);
    CHECK_EQ(offset_updates, updates);
    CHECK_EQ(fb_display[console].yscroll, 0);
    CHECK_EQ(differs_from_cells(), 0u);
    fbcon_logo_shown = -1;
}

// The rows "row N" for N from `first`, and blank rows from `end` on, as a redraw would show them.
unsigned differs_from_rows(unsigned first, unsigned end)
{
    static u16 expected[rows][cols];
    const u16* row_cells[rows];
    for (unsigned r = 0; r < rows; r++) {
        char text[cols + 1] = {};
        if (first + r < end)
            snprintf(text, sizeof text, "row %03u", first + r);
        for (unsigned c = 0; c < cols; c++)
            expected[r][c] = u16(0x0700 | (text[c] ? u8(text[c]) : ' '));
        row_cells[r] = expected[r];
    }
    return cells_wrong(row_cells);
}

void write_rows(unsigned count)
{
    write("\033c\033[?25l");
    for (unsigned i = 0; i < count; i++)
        writef("row %03u\r\n", i);
}

// As a program's write to the screen device of `minor` at `position`.
ssize_t write_screen_device(unsigned minor, loff_t position, const char* bytes)
{
    constexpr unsigned screen_major = 7;
    ref<inode> node = get_empty_inode();
    CHECK(node);
    node->i_rdev = make_dev(screen_major, minor);
    ref<dentry> entry = d_alloc_root(move(node));
    file* stand_in = get_empty_filp();
    CHECK(stand_in);
    stand_in->f_dentry = entry.get();
    kernel_access_guard kernel_buffer;
    ssize_t written = lookup_char_device(screen_major)
                          ->write(*stand_in, user_ptr<const char>(uintptr_t(bytes)), strlen(bytes), position);
    stand_in->f_dentry = nullptr;
    put_filp(*stand_in);
    return written;
}

int scroll_view(int lines)
{
    irq_guard quiet;
    vc_state& vc = vc_of(console);
    return vc.driver->scrolldelta(vc, lines);
}

// Without the ring, a wrapping display moves its window back over the text still in the picture.
void hardware_view_goes_back_over_the_picture()
{
    fbcon_softback_size = 0;
    use_method(0, 0, 1);
    write_rows(100);
    // The screen shows rows 71..99 and an empty row.
    CHECK_EQ(differs_from_rows(71, 100), 0u);
    CHECK_EQ(scroll_view(-5), 0);
    CHECK_EQ(differs_from_rows(66, 100), 0u);
    // The picture holds 60 rows: the view goes back 30 at most.
    CHECK_EQ(scroll_view(-100), 0);
    CHECK_EQ(differs_from_rows(41, 100), 0u);
    CHECK_EQ(scroll_view(100), 0);
    CHECK_EQ(differs_from_rows(71, 100), 0u);

    // Displays that cannot move their window back have no scroll-back without the ring.
    static const method_case without[] = {
        {"pan over a picture of two screens", 0, 1, 0, scroll_pan, true, &fbcon_cfb4},
        {"move", 0, 0, 0, scroll_move, false, &fbcon_cfb4},
        {"redraw", scroll_prefer_redraw, 0, 0, scroll_redraw, false, &fbcon_cfb4},
    };
    for (const method_case& m : without) {
        NOTE(m.name);
        use_method(m.scrollmode, m.panstep, m.wrapstep);
        write_rows(50);
        CHECK_EQ(scroll_view(-5), -ENOSYS);
        CHECK_EQ(differs_from_rows(21, 50), 0u);
    }
}

struct ring_case {
    const char* name;
    u32 size;
    unsigned written;
    unsigned oldest_kept; // 0 when the ring is off
};

// The ring keeps the newest rows that left the screen, leaving one slot free.
void ring_of_saved_rows()
{
    static const ring_case cases[] = {
        // 409 slots of 80 bytes: 408 rows kept of the 471 that left.
        {"default size", 32768, 500, 471 - 408},
        {"six slots", 6 * 80, 100, 71 - 5},
        {"five slots are no ring", 5 * 80 + 79, 100, 0},
    };
    for (const ring_case& k : cases) {
        NOTE(k.name);
        fbcon_softback_size = k.size;
        use_method(scroll_fixed | scroll_redraw, 0, 0);
        write_rows(k.written);
        unsigned left = k.written - (rows - 1);
        if (!k.oldest_kept) {
            CHECK_EQ(scroll_view(-5), -ENOSYS);
            continue;
        }
        CHECK_EQ(scroll_view(-1000), 0);
        CHECK_EQ(differs_from_rows(k.oldest_kept, k.written), 0u);
        CHECK_EQ(scroll_view(3), 0);
        CHECK_EQ(differs_from_rows(k.oldest_kept + 3, k.written), 0u);
        CHECK_EQ(scroll_view(1000), 0);
        CHECK_EQ(differs_from_rows(left, k.written), 0u);
    }

    // Text that scrolled below the logo: the first move of the view puts the newest saved rows where
    // the logo was, and the text scrolls over the whole screen again.
    fbcon_softback_size = 32768;
    use_method(scroll_fixed | scroll_redraw, 0, 0);
    write("\033[11;1H");
    vc_state& shown = vc_of(console);
    CHECK_EQ(fbcon_logo_lines, 10);
    shown.top = unsigned(fbcon_logo_lines);
    fbcon_logo_shown = int(console);
    for (unsigned i = 0; i < 100; i++)
        writef("row %03u\r\n", i);
    CHECK_EQ(scroll_view(-5), 0);
    CHECK_EQ(fbcon_logo_shown, -1);
    CHECK_EQ(shown.top, 0u);
    CHECK_EQ(differs_from_rows(66, 100), 0u);
    CHECK_EQ(scroll_view(5), 0);
    CHECK_EQ(differs_from_rows(71, 100), 0u);

    // The shown window is what the screen devices and the selection see.
    fbcon_softback_size = 32768;
    use_method(scroll_fixed | scroll_redraw, 0, 0);
    write_rows(100);
    CHECK_EQ(scroll_view(-10), 0);
    vc_state& vc = vc_of(console);
    {
        irq_guard quiet;
        CHECK_EQ(vc_screen_glyph(console, 0), unsigned('r'));
        u16* first = vc.driver->screen_pos(vc, 4 * 2);
        CHECK_EQ(*first & 0xff, unsigned('0'));
        CHECK_EQ(*vc.driver->screen_pos(vc, 5 * 2) & 0xff, unsigned('6'));
        CHECK_EQ(*vc.driver->screen_pos(vc, 11 * cols * 2 + 10) & 0xff, unsigned('7'));
        // Row 10 of the view is the first row of the screen buffer again.
        CHECK(vc.driver->screen_pos(vc, 10 * cols * 2) == vc.origin);
        int x = -1, y = -1;
        u16* next = vc.driver->getxy(vc, first, &x, &y);
        CHECK_EQ(x, 4);
        CHECK_EQ(y, 0);
        CHECK(next == vc.driver->screen_pos(vc, int(cols) * 2));
        vc.driver->getxy(vc, vc.origin + cols + 3, &x, &y);
        CHECK_EQ(x, 3);
        CHECK_EQ(y, 11);
        // A highlight across the last saved row and the first of the buffer, drawn where it is shown.
        vc_invert_region(console, 9 * cols * 2, 2 * cols * 2, true);
    }
    u16* ninth = vc.driver->screen_pos(vc, 9 * cols * 2);
    CHECK_EQ(ninth[0], u16(0x7000 | 'r'));
    CHECK_EQ(vc.origin[cols - 1], u16(0x7000 | ' '));
    const u16* row_cells[rows];
    for (unsigned r = 0; r < rows; r++)
        row_cells[r] = vc.driver->screen_pos(vc, int(r * cols * 2));
    CHECK_EQ(cells_wrong(row_cells), 0u);
    {
        irq_guard quiet;
        vc_invert_region(console, 9 * cols * 2, 2 * cols * 2, true);
    }
    CHECK_EQ(differs_from_rows(61, 100), 0u);

    // Writes to the screen devices of the console in front land in the shown window too, and draw there.
    u16 live[2] = {vc.origin[0], vc.origin[1]};
    CHECK_EQ(write_screen_device(0, 0, "X"), 1);
    CHECK_EQ(write_screen_device(128, 4 + 2 * 1, "Y\x1f"), 2);
    CHECK_EQ(*vc.driver->screen_pos(vc, 0), u16(0x0700 | 'X'));
    CHECK_EQ(*vc.driver->screen_pos(vc, 2), u16(0x1f00 | 'Y'));
    CHECK_EQ(vc.origin[0], live[0]);
    CHECK_EQ(vc.origin[1], live[1]);
    CHECK_EQ(cells_wrong(row_cells), 0u);
    // Writing ends the view.
    write("x");
    CHECK_EQ(differs_from_cells(), 0u);
    CHECK_EQ(vc.origin[29 * cols] & 0xff, unsigned('x'));
}

void scrolling_test()
{
    make_row_masks();
    redraw_moves = fbcon_cfb4;
    redraw_moves.bmove = fbcon_redraw_bmove;
    counting = fbcon_cfb4;
    counting.putcs = counted_putcs;
    memory = static_cast<u8*>(kmalloc_zeroed(line_bytes * virtual_lines, MEM_KERNEL));
    CHECK(memory);
    ram.id[0] = 'R';
    ram.ops = &ram_operations;
    ram.updatevar = ram_updatevar;
    ram.switch_to = ram_switch;
    display& d = ram.disp;
    d.var.visible_width = d.var.virtual_width = width;
    d.var.visible_height = height;
    d.var.virtual_height = virtual_lines;
    d.var.bits_per_pixel = 4;
    d.screen_base = memory;
    d.line_length = 0; // the drawing works out the stride
    d.width = d.virtual_width = width;
    d.height = height;
    d.virtual_height = virtual_lines;
    d.visual = 3;
    d.dispsw = &fbcon_cfb4;
    CHECK_EQ(register_framebuffer(ram), 0);
    int slot = ram.node;
    CHECK_EQ(slot, 1);
    CHECK_EQ(vc_alloc_console(console), 0);
    fb_set_con2fb_map(console, slot);
    // The kernel log stays on the LCD.
    log_redirect_console = 1;
    // As an open of its terminal would.
    vt_record_table[console]->vc_num = console;
    terminal.driver_data = vt_record_table[console];
    CHECK_EQ(fb_display[console].vrows, int(virtual_lines / 8));
    CHECK_EQ(fb_display[console].next_line, line_bytes);
    {
        // A run of cells is drawn in the colours of its first.
        display& p = fb_display[console];
        const u16 cells[2] = {0x1f00 | 0xdb, 0x4e00 | 0xdb};
        irq_guard quiet;
        p.dispsw->putcs(vc_of(console), p, cells, 2, 0, 0);
        const u32* line = reinterpret_cast<const u32*>(memory);
        CHECK_EQ(line[0], 0xffffffffu);
        CHECK_EQ(line[1], 0xffffffffu);
    }

    every_method_gives_the_picture_of_a_redraw();
    redraw_draws_only_what_changes();
    scrolls_redraw_under_the_logo();
    hardware_view_goes_back_over_the_picture();
    ring_of_saved_rows();
    checks_done(0);
}
INITCALL(scrolling_test);

} // namespace
