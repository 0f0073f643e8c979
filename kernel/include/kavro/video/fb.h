// Frame buffers and the console that draws text into them.
#pragma once

#include <kavro/abi/fb.h>
#include <kavro/console/vc.h>
#include <kavro/lib/boot_table.h>
#include <kavro/lib/types.h>

// How the console moves text up and down on a display: the low four bits of `scrollmode`.
inline constexpr u16 scroll_pan = 1, scroll_wrap = 2, scroll_move = 3, scroll_redraw = 4;
inline constexpr u16 scroll_method_mask = 0x0f;
inline constexpr u16 scroll_fixed = 0x10;           // the driver chose the method
inline constexpr u16 scroll_prefer_redraw = 0x20;   // rather than moving pixels
inline constexpr u16 scroll_redraw_fallback = 0x40; // redraw when the hardware cannot take a scroll
inline constexpr u16 scroll_whole_screen = 0x80;    // pan only scrolls of the whole screen
// Vertical scrolling wraps round the virtual picture; the offsets are those of the console's settings.
inline constexpr u32 fb_vmode_ywrap = 0x100;
inline constexpr u32 fb_vmode_keep_offsets = 0x200;

// A colour map the kernel keeps: `len` entries from colour `start`, each array owned by the map.
struct fb_cmap {
    u32 start = 0, len = 0;
    u16 *red = nullptr, *green = nullptr, *blue = nullptr, *transp = nullptr;
};

// What the 4-bit drawing needs to know of one console's picture.
struct display {
    fb_screen_var var = {};
    fb_cmap cmap = {}; // the console's own palette; len 0: the default one of its depth
    u8* screen_base = nullptr;
    u32 line_length = 0;       // 0: not given
    u32 next_line = 0;         // bytes from one pixel line to the next, as the drawing set it up
    u32 width = 0, height = 0; // visible, in pixels
    u32 virtual_width = 0, virtual_height = 0; // of the whole picture
    u32 bits_per_pixel = 4;
    u32 type = 0, visual = 0;        // as the fixed description gives them
    u16 ypanstep = 0, ywrapstep = 0; // lines a pan or wrap moves by; 0 = none
    u16 scrollmode = scroll_redraw;  // a method, with the flags above
    const struct display_draw_ops* dispsw = nullptr;
    vc_state* conp = nullptr;
    struct fb_device* fb_info = nullptr;
    s32 vrows = 0;
    u16 cursor_x = 0, cursor_y = 0;
    const u8* fontdata = nullptr;
    u16 fontheight = 8, fontwidth = 8;
    s32 userfont = 0;
    s16 yscroll = 0;
    u8 fgshift = 8, bgshift = 12;
    u16 charmask = glyphs_256_mask;
    u16 can_soft_blank = 0;
};

// Drawing in character cells; rows are rows of the virtual picture.
struct display_draw_ops {
    void (*setup)(display& p);
    void (*bmove)(display& p, int sy, int sx, int dy, int dx, int height, int width);
    void (*clear)(vc_state& vc, display& p, int y, int x, int height, int width);
    void (*putc)(vc_state& vc, display& p, int cell, int y, int x);
    void (*putcs)(vc_state& vc, display& p, const u16* cells, int count, int y, int x);
    void (*revc)(display& p, int x, int y);
    void (*cursor)(display& p, int mode, int x, int y) = nullptr;                // optional
    void (*set_font)(display& p, int width, int height) = nullptr;               // optional
    void (*clear_margins)(vc_state& vc, display& p, bool bottom_only) = nullptr; // optional
    u32 fontwidthmask;
};

// In `fontwidthmask`, bit w - 1 says that glyphs w pixels wide can be drawn.
inline constexpr u32 font_width_8 = 1u << (8 - 1);

extern const display_draw_ops fbcon_cfb4;
extern const display_draw_ops fbcon_dummy;

using colour_writer = int (*)(unsigned index, unsigned red, unsigned green, unsigned blue, unsigned transp);
using colour_reader = int (*)(unsigned index, unsigned& red, unsigned& green, unsigned& blue,
                              unsigned& transp);

int fb_alloc_cmap(fb_cmap& map, u32 len, bool transparency);
void fb_free_cmap(fb_cmap& map);
void fb_copy_cmap(const fb_cmap& from, fb_cmap& to);
const fb_cmap& fb_default_cmap(u32 len);
// Complements every entry of the default palettes.
void fb_invert_cmaps();
// Between a program's map and the registers; a fault gives -EFAULT.
int fb_get_cmap_user(const fb_cmap_record& map, colour_reader read);
int fb_set_cmap_user(const fb_cmap_record& map, colour_writer write);
int fb_set_cmap(const fb_cmap& map, colour_writer write);
int fb_get_cmap(fb_cmap& map, colour_reader read);
// Between a program's map and a kept one, entries aligned by colour index; a fault gives -EFAULT, and
// a load that faults changes nothing.
int fb_copy_cmap_to_user(const fb_cmap& from, const fb_cmap_record& to);
int fb_copy_cmap_from_user(const fb_cmap_record& from, fb_cmap& to);

// The overlap of two maps aligned by colour index, counted without overflow.
struct cmap_overlap {
    u32 from_index, to_index, count;
};
cmap_overlap fb_cmap_overlap(u32 from_start, u32 from_len, u32 to_start, u32 to_len);

struct fb_device;
struct file;
struct inode;
struct vm_area_struct;

// The colour map of a request: with kernel_space 1 a map the kernel keeps, else a program's record,
// whose arrays lie in the program's memory. The other pointer is null.
struct fb_cmap_arg {
    fb_cmap* kernel = nullptr;
    const fb_cmap_record* user = nullptr;
};

// What a driver does for the core and the console. `user` is 1 for the device file's opens and releases
// and 0 for the console's; `console` is a console number, or -1 for the device's own settings. Only
// mmap and rasterimg may be empty.
struct fb_device_operations {
    int (*open)(fb_device& device, int user);
    int (*release)(fb_device& device, int user);
    int (*get_fix)(fb_screen_fix& fix, int console, fb_device& device);
    int (*get_var)(fb_screen_var& var, int console, fb_device& device);
    int (*set_var)(fb_screen_var& var, int console, fb_device& device);
    int (*get_cmap)(const fb_cmap_arg& map, int kernel_space, int console, fb_device& device);
    int (*set_cmap)(const fb_cmap_arg& map, int kernel_space, int console, fb_device& device);
    int (*pan_display)(fb_screen_var& var, int console, fb_device& device);
    // Requests that the core does not serve itself.
    int (*ioctl)(inode& node, file& file, unsigned request, unsigned long argument, int console,
                 fb_device& device);
    int (*mmap)(fb_device& device, file& file, vm_area_struct& area) = nullptr;
    int (*rasterimg)(fb_device& device, int start) = nullptr;
};

struct fb_device {
    char id[40] = {};
    int node = -1; // the slot, once registered
    const fb_device_operations* ops = nullptr;
    display disp = {};
    vc_state* display_fg = nullptr;
    colour_writer setcolreg = nullptr;
    void (*switch_to)(int console, fb_device& device) = nullptr;
    int (*changevar)(int console) = nullptr;
    // Shows the console's settings' offsets: how panning and wrapping reach the hardware.
    int (*updatevar)(int console, fb_device& device) = nullptr;
    // Blanks the picture itself; none when the device cannot.
    int (*blank)(int mode, fb_device& device) = nullptr;
    u32 flags = 0;             // fb_flag_no_logo
    char fontname[40] = {};    // the consoles' font, when it names one
    bool dpms_capable = false; // the monitor can be put to sleep
};

inline constexpr u32 fb_flag_no_logo = 1;
inline constexpr u32 fb_type_no_console_extras = 3; // no logo and no scroll-back on this kind

inline constexpr unsigned fb_max = 32;
extern fb_device* registered_fb[fb_max];
extern int num_registered_fb;
// Made by `fb_dev_init`, before any frame buffer is registered.
extern boot_table<display, max_consoles> fb_display;
extern const console_switch fb_con;

int register_framebuffer(fb_device& device);
int unregister_framebuffer(fb_device& device);
void fb_set_con2fb_map(unsigned console, int slot);
int fbcon_driver_changed(int console);
// The console a request acts on: the caller's own console terminal, or the one shown; -1 without one.
int fb_proc_console(fb_device& device);
extern int con2fb_map[max_consoles];
void fb_dev_init();
int vrc4171fb_attach();
int vrc4171fb_setup(char* options);
// Bytes of the frame-buffer console's scroll-back ring.
extern u32 fbcon_softback_size;
