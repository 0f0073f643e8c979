// The built-in console font: 256 glyphs of 8 by 8 pixels in the code page 437 repertoire.
//
// Letters, digits and symbols are drawn in font_pictures.h. The line-drawing, block and shade glyphs
// are computed from the strokes they join, and the accented letters from a base letter and a mark.

#include <kavro/lib/string.h>
#include <kavro/video/font.h>

#include "font_pictures.h"

namespace {

using glyph = u8[8];

struct font_bytes {
    u8 data[256 * 8];
};

constexpr u8 parse_row(const char* row)
{
    u8 bits = 0;
    for (unsigned x = 0; x < 8; x++)
        if (row[x] == '#')
            bits = u8(bits | 0x80 >> x);
    return bits;
}

// Each side of a box glyph: 0 none, 1 single, 2 double.
struct box_sides {
    u8 code, up, down, left, right;
};

constexpr box_sides box_glyphs[] = {
    {0xb3, 1, 1, 0, 0}, {0xb4, 1, 1, 1, 0}, {0xb5, 1, 1, 2, 0}, {0xb6, 2, 2, 1, 0}, {0xb7, 0, 2, 1, 0},
    {0xb8, 0, 1, 2, 0}, {0xb9, 2, 2, 2, 0}, {0xba, 2, 2, 0, 0}, {0xbb, 0, 2, 2, 0}, {0xbc, 2, 0, 2, 0},
    {0xbd, 2, 0, 1, 0}, {0xbe, 1, 0, 2, 0}, {0xbf, 0, 1, 1, 0}, {0xc0, 1, 0, 0, 1}, {0xc1, 1, 0, 1, 1},
    {0xc2, 0, 1, 1, 1}, {0xc3, 1, 1, 0, 1}, {0xc4, 0, 0, 1, 1}, {0xc5, 1, 1, 1, 1}, {0xc6, 1, 1, 0, 2},
    {0xc7, 2, 2, 0, 1}, {0xc8, 2, 0, 0, 2}, {0xc9, 0, 2, 0, 2}, {0xca, 2, 0, 2, 2}, {0xcb, 0, 2, 2, 2},
    {0xcc, 2, 2, 0, 2}, {0xcd, 0, 0, 2, 2}, {0xce, 2, 2, 2, 2}, {0xcf, 1, 0, 2, 2}, {0xd0, 2, 0, 1, 1},
    {0xd1, 0, 1, 2, 2}, {0xd2, 0, 2, 1, 1}, {0xd3, 2, 0, 0, 1}, {0xd4, 1, 0, 0, 2}, {0xd5, 0, 1, 0, 2},
    {0xd6, 0, 2, 0, 1}, {0xd7, 2, 2, 1, 1}, {0xd8, 1, 1, 2, 2}, {0xd9, 1, 0, 1, 0}, {0xda, 0, 1, 0, 1},
};

// Single strokes run through column 3 and row 3; double ones through columns 2 and 5, rows 2 and 5.
constexpr void draw_box(u8* g, const box_sides& s)
{
    auto set = [&](unsigned x, unsigned y) { g[y] = u8(g[y] | 0x80 >> x); };
    bool vertical_double = s.up == 2 || s.down == 2;
    bool horizontal_double = s.left == 2 || s.right == 2;
    auto columns = [&](u8 kind, auto each) {
        if (kind == 1) {
            each(3u);
            each(4u);
        } else if (kind == 2) {
            each(2u);
            each(5u);
        }
    };
    // How far a vertical stroke reaches into the middle so that it meets the horizontal ones.
    unsigned h_low = horizontal_double ? 2 : 3, h_high = horizontal_double ? 5 : 4;
    unsigned v_low = vertical_double ? 2 : 3, v_high = vertical_double ? 5 : 4;
    columns(s.up, [&](unsigned x) {
        for (unsigned y = 0; y <= (s.left || s.right ? h_high : 4); y++)
            set(x, y);
    });
    columns(s.down, [&](unsigned x) {
        for (unsigned y = (s.left || s.right ? h_low : 3); y < 8; y++)
            set(x, y);
    });
    columns(s.left, [&](unsigned y) {
        for (unsigned x = 0; x <= (s.up || s.down ? v_high : 4); x++)
            set(x, y);
    });
    columns(s.right, [&](unsigned y) {
        for (unsigned x = (s.up || s.down ? v_low : 3); x < 8; x++)
            set(x, y);
    });
    // A double corner has an inner and an outer line: trim what crosses into the inside.
    if (vertical_double && horizontal_double && !(s.up && s.down) && !(s.left && s.right)) {
        unsigned inner_x = s.right ? 5 : 2, inner_y = s.down ? 5 : 2;
        unsigned outer_x = s.right ? 2 : 5, outer_y = s.down ? 2 : 5;
        for (unsigned y = 0; y < 8; y++)
            for (unsigned x = 0; x < 8; x++) {
                bool beyond_inner =
                    (s.right ? x < inner_x : x > inner_x) && (s.down ? y < inner_y : y > inner_y);
                bool on_inner = (x == inner_x && (s.down ? y < inner_y : y > inner_y)) ||
                                (y == inner_y && (s.right ? x < inner_x : x > inner_x));
                (void)outer_x;
                (void)outer_y;
                if (on_inner || beyond_inner)
                    g[y] = u8(g[y] & ~(0x80 >> x));
            }
    }
}

// Accented letters: the base letter is pushed down into rows 2..7 and a mark drawn above it.
enum mark : u8 { acute, grave, circumflex, diaeresis, ring, tilde, cedilla };

struct accented {
    u8 code;
    char base;
    mark accent;
};

constexpr accented accented_glyphs[] = {
    {0x80, 'C', cedilla},    {0x81, 'u', diaeresis},  {0x82, 'e', acute},     {0x83, 'a', circumflex},
    {0x84, 'a', diaeresis},  {0x85, 'a', grave},      {0x86, 'a', ring},      {0x87, 'c', cedilla},
    {0x88, 'e', circumflex}, {0x89, 'e', diaeresis},  {0x8a, 'e', grave},     {0x8b, 'i', diaeresis},
    {0x8c, 'i', circumflex}, {0x8d, 'i', grave},      {0x8e, 'A', diaeresis}, {0x8f, 'A', ring},
    {0x90, 'E', acute},      {0x93, 'o', circumflex}, {0x94, 'o', diaeresis}, {0x95, 'o', grave},
    {0x96, 'u', circumflex}, {0x97, 'u', grave},      {0x98, 'y', diaeresis}, {0x99, 'O', diaeresis},
    {0x9a, 'U', diaeresis},  {0xa0, 'a', acute},      {0xa1, 'i', acute},     {0xa2, 'o', acute},
    {0xa3, 'u', acute},      {0xa4, 'n', tilde},      {0xa5, 'N', tilde},
};

constexpr u8 mark_rows[][2] = {
    {0x18, 0x30}, {0x30, 0x18}, {0x30, 0x48}, {0x6c, 0x00}, {0x30, 0x30}, {0x76, 0xdc}, {0, 0},
};

constexpr font_bytes make_font()
{
    font_bytes font{};
    u8* data = font.data;
    for (const glyph_picture& picture : drawn_glyphs)
        for (unsigned y = 0; y < 8; y++)
            data[picture.code * 8 + y] = parse_row(picture.rows + 9 * y);

    for (const box_sides& sides : box_glyphs)
        draw_box(data + sides.code * 8, sides);

    // Shades, blocks and halves.
    for (unsigned y = 0; y < 8; y++) {
        data[0xb0 * 8 + y] = y % 2 ? 0x22 : 0x88;
        data[0xb1 * 8 + y] = y % 2 ? 0x55 : 0xaa;
        data[0xb2 * 8 + y] = y % 2 ? 0xdd : 0x77;
        data[0xdb * 8 + y] = 0xff;
        data[0xdc * 8 + y] = y >= 4 ? 0xff : 0;
        data[0xdd * 8 + y] = 0xf0;
        data[0xde * 8 + y] = 0x0f;
        data[0xdf * 8 + y] = y < 4 ? 0xff : 0;
    }

    for (const accented& letter : accented_glyphs) {
        const u8* base = data + u8(letter.base) * 8;
        u8* to = data + letter.code * 8;
        bool capital = letter.base >= 'A' && letter.base <= 'Z';
        if (letter.accent == cedilla) {
            for (unsigned y = 0; y < 7; y++)
                to[y] = base[y];
            to[6] = u8(to[6] | 0x10);
            to[7] = 0x30;
            continue;
        }
        // Small letters have empty top rows already; capitals are squeezed by dropping two rows.
        if (capital) {
            const unsigned kept[] = {0, 2, 3, 4, 6, 7};
            for (unsigned i = 0; i < 6; i++)
                to[2 + i] = base[kept[i]];
        } else {
            for (unsigned y = 2; y < 8; y++)
                to[y] = base[y];
        }
        to[0] = mark_rows[letter.accent][0];
        to[1] = mark_rows[letter.accent][1];
    }
    // Ligatures and the letters that are neither drawn nor accented.
    const u8 ae[8] = {0x00, 0x00, 0x7e, 0x1b, 0x7f, 0xd8, 0x7e, 0x00};
    const u8 AE[8] = {0x3e, 0x6c, 0xcc, 0xfe, 0xcc, 0xcc, 0xce, 0x00};
    for (unsigned y = 0; y < 8; y++) {
        data[0x91 * 8 + y] = ae[y];
        data[0x92 * 8 + y] = AE[y];
    }
    // A non-breaking space is blank; glyph 0 stays blank too.
    return font;
}

constexpr font_bytes built_font = make_font();

} // namespace

const console_font font_vga_8x8 = {
    .index = 0,
    .name = "VGA8x8",
    .width = 8,
    .height = 8,
    .data = built_font.data,
    .preference = 0,
};

namespace {

const console_font* const console_fonts[] = {&font_vga_8x8};

} // namespace

const console_font* find_console_font(const char* name)
{
    for (const console_font* font : console_fonts)
        if (!strcmp(font->name, name))
            return font;
    return nullptr;
}

const console_font* default_console_font(int, int visible_height)
{
    const console_font* best = nullptr;
    int best_score = -10000;
    for (const console_font* font : console_fonts) {
        int score = font->preference;
        if ((visible_height < 400 && font->height <= 8) || (visible_height >= 400 && font->height > 8))
            score += 1000;
        if (score > best_score) {
            best = font;
            best_score = score;
        }
    }
    return best;
}
