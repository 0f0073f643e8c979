// Frame-buffer requests and the records they exchange.
#pragma once

#include <kavro/abi/types.h>

inline constexpr unsigned FBIO_GET_VAR = 0x4600;
inline constexpr unsigned FBIO_PUT_VAR = 0x4601;
inline constexpr unsigned FBIO_GET_FIX = 0x4602;
inline constexpr unsigned FBIO_GET_CMAP = 0x4604;
inline constexpr unsigned FBIO_PUT_CMAP = 0x4605;
inline constexpr unsigned FBIO_PAN = 0x4606;
inline constexpr unsigned FBIO_GET_CON2FB = 0x460f;
inline constexpr unsigned FBIO_PUT_CON2FB = 0x4610;
inline constexpr unsigned FBIO_BLANK = 0x4611;

// When a setting takes effect (the low bits), and whether it is for every console of the device.
inline constexpr u32 FB_ACTIVATE_NOW = 0, FB_ACTIVATE_NXTOPEN = 1, FB_ACTIVATE_TEST = 2,
                     FB_ACTIVATE_ALL = 0x40;
inline constexpr u32 FB_ACTIVATE_MASK = 0x0f;

struct fb_bitfield {
    u32 offset, length, msb_right;
};

struct fb_screen_var {
    u32 visible_width, visible_height, virtual_width, virtual_height, x_offset, y_offset;
    u32 bits_per_pixel, grayscale;
    fb_bitfield red, green, blue, transparency;
    u32 nonstandard, activate, height, width, accel_flags;
    u32 pixel_clock, left_margin, right_margin, upper_margin, lower_margin, hsync_len, vsync_len, sync, vmode;
    u32 reserved[6];
};
static_assert(sizeof(fb_screen_var) == 160);

struct fb_screen_fix {
    char id[16];
    u32 video_memory_start, video_memory_length, type, type_aux, visual;
    u16 x_pan_step, y_pan_step, y_wrap_step;
    u16 padding;
    u32 line_length, register_start, register_length, accel;
    u16 reserved[3];
};
static_assert(sizeof(fb_screen_fix) == 68);

// In user memory the arrays are a program's; each holds `len` intensities of 0..65535.
struct fb_cmap_record {
    u32 start, len;
    u32 red, green, blue, transp;
};
static_assert(sizeof(fb_cmap_record) == 24);

struct fb_con2fb {
    u32 console, framebuffer;
};
