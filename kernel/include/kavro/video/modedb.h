// Standard display timings, and the search that turns a mode string into frame-buffer settings.
#pragma once

#include <kavro/video/fb.h>

struct fb_mode {
    const char* name; // may be none
    u32 refresh;      // Hz
    u32 visible_width, visible_height;
    u32 pixel_clock; // picoseconds
    u32 left_margin, right_margin, upper_margin, lower_margin;
    u32 hsync_len, vsync_len;
    u32 sync, vmode;
};
static_assert(sizeof(fb_mode) == 52);

inline constexpr u32 fb_vmode_interlaced = 1, fb_vmode_double = 2;

extern const fb_mode fb_mode_database[];
extern const unsigned fb_mode_database_size;

// The mode string of the "video=" option, or none.
extern const char* fb_mode_option;

// Offers the mode to the driver as a trial; nonzero when the driver takes it.
int __fb_try_mode(fb_screen_var& var, fb_device& device, const fb_mode& mode, unsigned depth);

// Mode strings read "WIDTHxHEIGHT[-DEPTH][@REFRESH]" or a mode's name. The answer: 1 a mode of that size
// and refresh, 2 one of that size, 3 the default mode, 4 the first the driver takes, 0 none.
int fb_mode_lookup(fb_screen_var& var, fb_device& device, const char* mode_string, const fb_mode* database,
                   unsigned database_size, const fb_mode* default_mode, unsigned default_depth);

int fbmon_valid_timings(u32 pixel_clock, u32 horizontal_total, u32 vertical_total, const fb_device& device);
int fbmon_dpms_capable(const fb_device& device);
