// The VRC4171 LCD controller: a 320 by 240 grey panel of 4 bits a pixel in 256 KB of video memory,
// with a palette of sixteen 6-bit grey levels (63 is black).
//
// Settings from programs are checked in 64 bits before anything is changed: no width, height or depth
// of theirs can make a picture that passes the end of video memory. Lines are whole 32-bit words, and a
// console's palette is made with its depth, in the process that sets it.

#include <asm/io.h>
#include <asm/page.h>
#include <kavro/abi/errno.h>
#include <kavro/core/log.h>
#include <kavro/lib/math.h>
#include <kavro/lib/string.h>
#include <kavro/video/fb.h>

namespace {

constexpr uintptr_t video_memory = 0x0a000000;
constexpr u32 video_memory_size = 0x40000;
constexpr uintptr_t registers = 0x0a800000;
constexpr u32 kernel_video_address = 0xaa000000;

enum : u32 {
    control = 0x02,
    timing = 0x1e,
    palette_index = 0x40,
    palette_data = 0x42,
    palette_data_2 = 0x44
};

void write_register(u32 offset, u16 value)
{
    register16{registers + offset}.write(value);
}

fb_device vrc4171;
u8 hardware_grey[16];

constexpr fb_screen_var default_settings = {
    .visible_width = 320,
    .visible_height = 240,
    .virtual_width = 320,
    .virtual_height = 240,
    .bits_per_pixel = 4,
    .grayscale = 1,
    .height = u32(-1),
    .width = u32(-1),
    .pixel_clock = 20000,
    .left_margin = 64,
    .right_margin = 64,
    .upper_margin = 32,
    .lower_margin = 32,
    .hsync_len = 64,
    .vsync_len = 2,
};

int vrc4171fb_setcolreg(unsigned index, unsigned red, unsigned green, unsigned blue, unsigned)
{
    if (index > 15)
        return 1;
    unsigned grey = (red + green + blue + 1) / 768;
    hardware_grey[index] = u8(grey);
    write_register(palette_index, u16(index));
    u16 level = u16(63 - (grey * 63 + 128) / 255);
    write_register(palette_data, u16(level | level << 8));
    write_register(palette_data_2, u16(level | level << 8));
    return 0;
}

int vrc4171fb_getcolreg(unsigned index, unsigned& red, unsigned& green, unsigned& blue, unsigned& transp)
{
    if (index > 15)
        return 1;
    red = green = blue = hardware_grey[index] * 257u;
    transp = 0;
    return 0;
}

void vrc4171fb_set_bitfields(fb_screen_var& var)
{
    u32 depth = var.bits_per_pixel;
    if (depth == 16) {
        var.red = {11, 5, 0};
        var.green = {5, 6, 0};
        var.blue = {0, 5, 0};
    } else {
        var.red = var.green = var.blue = {0, depth, 0};
    }
    var.transparency = {0, 0, 0};
}

u32 pixels_per_word(u32 depth)
{
    return 32 / depth;
}

u32 vrc4171fb_line_length(const fb_screen_var& var)
{
    return u32((u64(var.virtual_width) * var.bits_per_pixel + 7) / 8);
}

u32 visual_of(u32 depth)
{
    return depth == 1 ? 0 : depth == 16 ? 2 : 3;
}

void vrc4171fb_fill_fix(fb_screen_fix& fix, const fb_screen_var& var)
{
    fix = {};
    memcpy(fix.id, "VRC4171 FB", 11);
    fix.video_memory_start = kernel_video_address;
    fix.video_memory_length = video_memory_size;
    fix.visual = visual_of(var.bits_per_pixel);
    fix.x_pan_step = fix.y_pan_step = fix.y_wrap_step = 1;
    fix.line_length = vrc4171fb_line_length(var);
}

display& display_for(int console, fb_device& device)
{
    return console < 0 ? device.disp : fb_display[console];
}

int vrc4171fb_get_fix(fb_screen_fix& fix, int console, fb_device& device)
{
    vrc4171fb_fill_fix(fix, console < 0 ? default_settings : display_for(console, device).var);
    return 0;
}

int vrc4171fb_get_var(fb_screen_var& var, int console, fb_device& device)
{
    var = console < 0 ? default_settings : display_for(console, device).var;
    vrc4171fb_set_bitfields(var);
    return 0;
}

// The console whose palette the hardware holds; it changes only at switches.
int loaded_console;

const fb_cmap& palette_of(const display& d)
{
    return d.cmap.len ? d.cmap : fb_default_cmap(1u << d.var.bits_per_pixel);
}

void vrc4171fb_install_cmap(int console, fb_device& device)
{
    if (console == loaded_console)
        fb_set_cmap(palette_of(display_for(console, device)), vrc4171fb_setcolreg);
}

// A console's own colours, for the depth it is given, made where the depth is set: allocation may sleep
// there, and a console switch loads them from the console tasklet, where it may not.
int make_palette(fb_cmap& fresh, u32 depth)
{
    fresh = {};
    if (fb_alloc_cmap(fresh, 1u << depth, false)) {
        fb_free_cmap(fresh);
        return -ENOMEM;
    }
    return 0;
}

// A console left without colours of its own, when they could not be made with its depth, gets them when a
// program sets some: programs ask in process context.
int own_palette(display& d)
{
    if (!d.cmap.len && make_palette(d.cmap, d.var.bits_per_pixel))
        return -ENOMEM;
    return 0;
}

int vrc4171fb_set_var(fb_screen_var& var, int console, fb_device& device)
{
    display& d = display_for(console, device);
    if (var.vmode & fb_vmode_keep_offsets) {
        var.vmode |= fb_vmode_ywrap;
        var.x_offset = d.var.x_offset;
        var.y_offset = d.var.y_offset;
    }
    var.visible_width = var.visible_width ? var.visible_width : 1;
    var.visible_height = var.visible_height ? var.visible_height : 1;
    var.virtual_width = var.virtual_width < var.visible_width ? var.visible_width : var.virtual_width;
    var.virtual_height = var.virtual_height < var.visible_height ? var.visible_height : var.virtual_height;
    u32 depth = var.bits_per_pixel;
    if (depth <= 1)
        depth = 1;
    else if (depth <= 2)
        depth = 2;
    else if (depth <= 4)
        depth = 4;
    else if (depth <= 8)
        depth = 8;
    else if (depth <= 16)
        depth = 16;
    else
        return -EINVAL;
    var.bits_per_pixel = depth;
    // The console draws a line a 32-bit word at a time, so every line starts on a word.
    if (!checked_round_up(var.virtual_width, pixels_per_word(depth), var.virtual_width))
        return -ENOMEM;
    u64 line = (u64(var.virtual_width) * depth + 7) / 8;
    if (line * var.virtual_height > video_memory_size)
        return -ENOMEM;
    vrc4171fb_set_bitfields(var);
    if (var.activate & FB_ACTIVATE_MASK)
        return 0;

    // The colours of the old depth do not carry over; a depth whose palette cannot be made is refused.
    fb_cmap palette = {};
    if (d.var.bits_per_pixel != depth && make_palette(palette, depth))
        return -ENOMEM;
    fb_screen_var old = d.var;
    d.var = var;
    if (old.visible_width == var.visible_width && old.visible_height == var.visible_height &&
        old.virtual_width == var.virtual_width && old.virtual_height == var.virtual_height &&
        old.bits_per_pixel == var.bits_per_pixel)
        return 0;
    d.screen_base = phys_to_uncached<u8>(video_memory);
    d.width = var.visible_width;
    d.height = var.visible_height;
    d.virtual_width = var.virtual_width;
    d.virtual_height = var.virtual_height;
    d.bits_per_pixel = depth;
    d.line_length = vrc4171fb_line_length(var);
    d.type = 0;
    d.visual = visual_of(depth);
    d.ypanstep = d.ywrapstep = 1;
    d.can_soft_blank = 0;
    // The panel shows the start of video memory only: scrolling draws the text again.
    d.scrollmode = scroll_fixed | scroll_redraw;
    d.dispsw = depth == 4 ? &fbcon_cfb4 : &fbcon_dummy;
    if (device.changevar && console >= 0)
        device.changevar(console);
    if (old.bits_per_pixel != depth) {
        fb_free_cmap(d.cmap);
        d.cmap = palette;
        vrc4171fb_install_cmap(console, device);
    }
    return 0;
}

int vrc4171fb_get_cmap(const fb_cmap_arg& map, int kernel_space, int console, fb_device& device)
{
    const fb_cmap& kept = palette_of(display_for(console, device));
    if (kernel_space) {
        if (console == loaded_console)
            return fb_get_cmap(*map.kernel, vrc4171fb_getcolreg);
        fb_copy_cmap(kept, *map.kernel);
        return 0;
    }
    if (console == loaded_console)
        return fb_get_cmap_user(*map.user, vrc4171fb_getcolreg);
    return fb_copy_cmap_to_user(kept, *map.user);
}

int vrc4171fb_set_cmap(const fb_cmap_arg& map, int kernel_space, int console, fb_device& device)
{
    display& d = display_for(console, device);
    if (kernel_space) {
        // The console layer loads colours from its tasklet too, where nothing may be allocated: a console
        // without a palette of its own has nowhere to keep them until it is shown.
        if (console == loaded_console)
            return fb_set_cmap(*map.kernel, vrc4171fb_setcolreg);
        if (!d.cmap.len)
            return -ENOMEM;
        fb_copy_cmap(*map.kernel, d.cmap);
        return 0;
    }
    if (int error = own_palette(d))
        return error;
    if (console == loaded_console)
        return fb_set_cmap_user(*map.user, vrc4171fb_setcolreg);
    return fb_copy_cmap_from_user(*map.user, d.cmap);
}

// The hardware's colours go back to the console that leaves, when it has colours of its own.
void vrc4171fb_switch(int console, fb_device& device)
{
    display& leaving = display_for(loaded_console, device);
    if (leaving.cmap.len)
        fb_get_cmap(leaving.cmap, vrc4171fb_getcolreg);
    loaded_console = console;
    vrc4171fb_install_cmap(console, device);
}

int vrc4171fb_open(fb_device&, int)
{
    return 0;
}

int vrc4171fb_release(fb_device&, int)
{
    return 0;
}

int vrc4171fb_pan_display(fb_screen_var&, int, fb_device&)
{
    return -EINVAL;
}

int vrc4171fb_ioctl(inode&, file&, unsigned, unsigned long, int, fb_device&)
{
    return -EINVAL;
}

int vrc4171fb_updatevar(int, fb_device&)
{
    return 0;
}

int vrc4171fb_blank(int, fb_device&)
{
    return 0;
}

constinit const fb_device_operations vrc4171_fb_operations = {
    .open = vrc4171fb_open,
    .release = vrc4171fb_release,
    .get_fix = vrc4171fb_get_fix,
    .get_var = vrc4171fb_get_var,
    .set_var = vrc4171fb_set_var,
    .get_cmap = vrc4171fb_get_cmap,
    .set_cmap = vrc4171fb_set_cmap,
    .pan_display = vrc4171fb_pan_display,
    .ioctl = vrc4171fb_ioctl,
};

} // namespace

// "font:NAME" among the comma-separated options names the consoles' font.
int vrc4171fb_setup(char* options)
{
    vrc4171.fontname[0] = 0;
    for (char* piece = options; piece && *piece;) {
        char* comma = strchr(piece, ',');
        size_t length = comma ? size_t(comma - piece) : strlen(piece);
        if (const char* name = after_prefix(piece, "font:")) {
            size_t name_length = min(length - 5, sizeof vrc4171.fontname - 1);
            memcpy(vrc4171.fontname, name, name_length);
            vrc4171.fontname[name_length] = 0;
        }
        piece = comma ? comma + 1 : nullptr;
    }
    return 0;
}

int vrc4171fb_attach()
{
    write_register(control, 0xf002);
    write_register(timing, 0x0014);
    memcpy(vrc4171.id, "VRC4171 FB", 11);
    vrc4171.ops = &vrc4171_fb_operations;
    vrc4171.setcolreg = vrc4171fb_setcolreg;
    vrc4171.blank = vrc4171fb_blank;
    vrc4171.updatevar = vrc4171fb_updatevar;
    vrc4171.switch_to = vrc4171fb_switch;
    fb_screen_var settings = default_settings;
    vrc4171fb_set_var(settings, -1, vrc4171);
    if (register_framebuffer(vrc4171) < 0)
        return -EINVAL;
    printk(KERN_INFO "fb%d: VRC4171 frame buffer device, using %ldK of video memory\n", vrc4171.node,
           static_cast<long>(video_memory_size / KB));
    return 0;
}
