// Text drawing into packed pixels of 4 bits, the left pixel of a pair in the high nibble.
//
// One glyph row is eight pixels, one aligned 32-bit word: a table spreads the row's bits to nibbles,
// and the colours are laid over it with a mask and an exclusive or.

#include <kavro/lib/string.h>
#include <kavro/video/fb.h>

namespace {

struct nibble_table {
    u32 word[256];
};

// Bit 7 of the glyph row is the leftmost pixel: the high nibble of the lowest byte in memory.
constexpr nibble_table make_table()
{
    nibble_table table{};
    for (unsigned bits = 0; bits < 256; bits++) {
        u32 word = 0;
        for (unsigned x = 0; x < 8; x++) {
            if (!(bits & 0x80 >> x))
                continue;
            unsigned byte = x / 2, shift = x % 2 ? 0 : 4;
            word |= 0xfu << (byte * 8 + shift);
        }
        table.word[bits] = word;
    }
    return table;
}

constexpr nibble_table expand = make_table();

u32 spread(unsigned colour)
{
    return (colour & 0xf) * 0x11111111u;
}

u32* cell_address(display& p, int y, int x)
{
    return reinterpret_cast<u32*>(p.screen_base + unsigned(y) * p.fontheight * p.next_line + unsigned(x) * 4);
}

void fbcon_cfb4_setup(display& p)
{
    p.next_line = p.line_length ? p.line_length : p.virtual_width / 2;
}

void fbcon_cfb4_bmove(display& p, int sy, int sx, int dy, int dx, int height, int width)
{
    unsigned lines = unsigned(height) * p.fontheight;
    unsigned bytes = unsigned(width) * 4;
    u8* from = reinterpret_cast<u8*>(cell_address(p, sy, sx));
    u8* to = reinterpret_cast<u8*>(cell_address(p, dy, dx));
    if (dy < sy || (dy == sy && dx < sx)) {
        for (unsigned i = 0; i < lines; i++)
            memmove(to + i * p.next_line, from + i * p.next_line, bytes);
    } else {
        for (unsigned i = lines; i-- > 0;)
            memmove(to + i * p.next_line, from + i * p.next_line, bytes);
    }
}

void fbcon_cfb4_clear(vc_state& vc, display& p, int y, int x, int height, int width)
{
    u32 background = spread(vc.erase_char >> p.bgshift);
    unsigned lines = unsigned(height) * p.fontheight;
    for (unsigned i = 0; i < lines; i++) {
        u32* row = reinterpret_cast<u32*>(reinterpret_cast<u8*>(cell_address(p, y, x)) + i * p.next_line);
        for (int c = 0; c < width; c++)
            row[c] = background;
    }
}

inline void draw_glyph(display& p, u32* at, unsigned glyph, u32 background, u32 eor)
{
    const u8* rows = p.fontdata + glyph * p.fontheight;
    unsigned stride = p.next_line / 4;
    for (unsigned i = 0; i < p.fontheight; i++, at += stride)
        *at = (expand.word[rows[i]] & eor) ^ background;
}

void fbcon_cfb4_putc(vc_state&, display& p, int cell, int y, int x)
{
    u32 background = spread(unsigned(cell) >> p.bgshift);
    draw_glyph(p, cell_address(p, y, x), unsigned(cell) & p.charmask, background,
               spread(unsigned(cell) >> p.fgshift) ^ background);
}

// The cells of a run share their colours: those of the first.
void fbcon_cfb4_putcs(vc_state&, display& p, const u16* cells, int count, int y, int x)
{
    u32* at = cell_address(p, y, x);
    u32 background = spread(cells[0] >> p.bgshift);
    u32 eor = spread(cells[0] >> p.fgshift) ^ background;
    for (int i = 0; i < count; i++, at++)
        draw_glyph(p, at, cells[i] & p.charmask, background, eor);
}

void fbcon_cfb4_revc(display& p, int x, int y)
{
    u32* at = cell_address(p, y, x);
    unsigned stride = p.next_line / 4;
    for (unsigned i = 0; i < p.fontheight; i++, at += stride)
        *at ^= 0xffffffffu;
}

void nothing_setup(display&) {}
void nothing_bmove(display&, int, int, int, int, int, int) {}
void nothing_clear(vc_state&, display&, int, int, int, int) {}
void nothing_putc(vc_state&, display&, int, int, int) {}
void nothing_putcs(vc_state&, display&, const u16*, int, int, int) {}
void nothing_revc(display&, int, int) {}

} // namespace

constinit const display_draw_ops fbcon_cfb4 = {
    .setup = fbcon_cfb4_setup,
    .bmove = fbcon_cfb4_bmove,
    .clear = fbcon_cfb4_clear,
    .putc = fbcon_cfb4_putc,
    .putcs = fbcon_cfb4_putcs,
    .revc = fbcon_cfb4_revc,
    .fontwidthmask = font_width_8,
};

constinit const display_draw_ops fbcon_dummy = {
    .setup = nothing_setup,
    .bmove = nothing_bmove,
    .clear = nothing_clear,
    .putc = nothing_putc,
    .putcs = nothing_putcs,
    .revc = nothing_revc,
    .fontwidthmask = 0,
};
