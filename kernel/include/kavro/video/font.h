// Built-in console fonts.
#pragma once

#include <kavro/lib/types.h>

struct console_font {
    int index;
    const char* name;
    int width, height;
    const u8* data; // 256 glyphs, `height` bytes each, the leftmost pixel in the high bit
    int preference;
};

extern const console_font font_vga_8x8;

// Names compare exactly.
const console_font* find_console_font(const char* name);
const console_font* default_console_font(int visible_width, int visible_height);
