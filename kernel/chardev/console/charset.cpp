// Character-set tables: each turns a byte into a code point. Latin-1 is the identity, the VT100 graphics
// set draws lines, the IBM table gives the code points of code page 437, and the user table starts by
// sending every byte straight to the font position of the same number.

#include <kavro/console/vc.h>
#include <kavro/nls/cp437.h>

namespace {

// The symbols code page 437 shows for the control bytes.
constexpr u16 cp437_low[32] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9,
    0x2642, 0x2640, 0x266a, 0x266b, 0x263c, 0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7,
    0x25ac, 0x21a8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
};

// The VT100 special graphics, for 0x5f..0x7e; the scan lines are private-use code points.
constexpr u16 vt100_graphics[32] = {
    0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2591, 0x240b,
    0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0xf800, 0xf801, 0x2500, 0xf803, 0xf804, 0x251c,
    0x2524, 0x2534, 0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7,
};

constexpr u16 vt100_code_point(unsigned c)
{
    switch (c) {
    case 0x2b:
        return 0x2192;
    case 0x2c:
        return 0x2190;
    case 0x2d:
        return 0x2191;
    case 0x2e:
        return 0x2193;
    case 0x30:
        return 0x2588;
    default:
        return c >= 0x5f && c <= 0x7e ? vt100_graphics[c - 0x5f] : u16(c);
    }
}

constexpr u16 ibm_code_point(unsigned c)
{
    if (c < 32)
        return cp437_low[c];
    if (c == 0x7f)
        return 0x2302;
    return c < 0x80 ? u16(c) : cp437_upper_half[c - 0x80];
}

struct tables {
    u16 t[4][256];
};

constexpr tables make_tables()
{
    tables all{};
    for (unsigned c = 0; c < 256; c++) {
        all.t[0][c] = u16(c);
        all.t[1][c] = vt100_code_point(c);
        all.t[2][c] = ibm_code_point(c);
        all.t[3][c] = u16(unicode_direct_to_font | c);
    }
    return all;
}

tables translation_tables = make_tables();

} // namespace

const u16* set_translate(unsigned table)
{
    return translation_tables.t[table < 4 ? table : 0];
}

u16* translation_table(unsigned table)
{
    return translation_tables.t[table < 4 ? table : 0];
}
