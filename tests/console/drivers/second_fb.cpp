// Two frame buffers beside the panel's. "spare" is a 4-bit picture in RAM with every operation of its
// own, counting the calls that reach it; the boot maps every other console to its slot. "plain" maps
// nothing itself, and shows parts of the panel's video memory as its picture and its registers. Filling
// the table to its end and emptying it again, the driver lets the boot go on to init, whose guest uses
// the two devices.
#include <asm/uaccess.h>
#include <kavro/abi/errno.h>
#include <kavro/core/initcall.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/slab.h>
#include <kavro/video/fb.h>
#include <support/check.h>

#include "../second_fb.h"

namespace {

using namespace second_fb;

constexpr unsigned width = 320, height = 240;

constinit tally calls = {};
bool opens_refused;

int spare_open(fb_device&, int user)
{
    if (opens_refused)
        return -EBUSY;
    calls.opens[user]++;
    return 0;
}

int spare_release(fb_device&, int user)
{
    calls.releases[user]++;
    return 0;
}

int spare_get_fix(fb_screen_fix& fix, int, fb_device& device)
{
    fix = {};
    memcpy(fix.id, "spare", 6);
    fix.video_memory_start = u32(uintptr_t(device.disp.screen_base));
    fix.video_memory_length = width * height / 2;
    fix.visual = 3;
    fix.line_length = width / 2;
    return 0;
}

// The one picture it has.
int spare_var(fb_screen_var& var, int, fb_device& device)
{
    var = device.disp.var;
    return 0;
}

int spare_colours(const fb_cmap_arg&, int kernel_space, int, fb_device&)
{
    calls.colour_maps[kernel_space]++;
    return 0;
}

int no_pan(fb_screen_var&, int, fb_device&)
{
    return -EINVAL;
}

int spare_ioctl(inode&, file&, unsigned request, unsigned long argument, int, fb_device&)
{
    switch (request) {
    case tally_request:
        return copy_to_user(user_ptr<void>(argument), &calls, sizeof calls) ? -EFAULT : 0;
    case refuse_opens:
        opens_refused = argument != 0;
        return 0;
    default:
        calls.requests++;
        calls.last_request = request;
        calls.last_argument = unsigned(argument);
        return own_answer;
    }
}

int spare_mmap(fb_device&, file&, vm_area_struct& area)
{
    calls.maps++;
    calls.last_map_offset = area.file_pgoff;
    return -EACCES;
}

int spare_rasterimg(fb_device&, int)
{
    return 0;
}

constinit const fb_device_operations spare_operations = {
    .open = spare_open,
    .release = spare_release,
    .get_fix = spare_get_fix,
    .get_var = spare_var,
    .set_var = spare_var,
    .get_cmap = spare_colours,
    .set_cmap = spare_colours,
    .pan_display = no_pan,
    .ioctl = spare_ioctl,
    .mmap = spare_mmap,
    .rasterimg = spare_rasterimg,
};

constinit fb_screen_var plain_settings = {};

int plain_take(fb_device&, int)
{
    return 0;
}

int plain_get_fix(fb_screen_fix& fix, int, fb_device&)
{
    constexpr u32 panel_memory = 0x0a000000;
    fix = {};
    memcpy(fix.id, "plain", 6);
    fix.video_memory_start = 0xa0000000 + panel_memory; // as the processor's uncached segment sees it
    fix.video_memory_length = plain_video_length;
    fix.register_start = panel_memory + plain_video_length;
    fix.register_length = plain_register_length;
    return 0;
}

int plain_get_var(fb_screen_var& var, int, fb_device&)
{
    var = plain_settings;
    return 0;
}

// Takes only whether an acceleration engine is on.
int plain_set_var(fb_screen_var& var, int, fb_device&)
{
    plain_settings.accel_flags = var.accel_flags;
    return 0;
}

int plain_colours(const fb_cmap_arg&, int, int, fb_device&)
{
    return 0;
}

int plain_ioctl(inode&, file&, unsigned, unsigned long, int, fb_device&)
{
    return -EINVAL;
}

constinit const fb_device_operations plain_operations = {
    .open = plain_take,
    .release = plain_take,
    .get_fix = plain_get_fix,
    .get_var = plain_get_var,
    .set_var = plain_set_var,
    .get_cmap = plain_colours,
    .set_cmap = plain_colours,
    .pan_display = no_pan,
    .ioctl = plain_ioctl,
};

constinit fb_device spare;
constinit fb_device plain;
constinit fb_device fillers[fb_max - 3];
constinit fb_device one_too_many;

void make_spare()
{
    auto* memory = static_cast<u8*>(kmalloc_zeroed(width * height / 2, MEM_KERNEL));
    CHECK(memory);
    memcpy(spare.id, "spare", 6);
    spare.ops = &spare_operations;
    display& d = spare.disp;
    d.var.visible_width = d.var.virtual_width = width;
    d.var.visible_height = d.var.virtual_height = height;
    d.var.bits_per_pixel = 4;
    d.screen_base = memory;
    d.width = d.virtual_width = width;
    d.height = d.virtual_height = height;
    d.visual = 3;
    d.scrollmode = scroll_fixed | scroll_redraw;
    d.dispsw = &fbcon_cfb4;
}

void register_the_spares()
{
    make_spare();
    // Every other console is mapped to slot 1: each of them opens the device once.
    CHECK_EQ(register_framebuffer(spare), 0);
    CHECK_EQ(spare.node, 1);
    CHECK_EQ(calls.opens[0], 31u);
    memcpy(plain.id, "plain", 6);
    plain.ops = &plain_operations;
    CHECK_EQ(register_framebuffer(plain), 0);
    CHECK_EQ(plain.node, 2);

    // The table holds 32 devices.
    for (fb_device& filler : fillers) {
        filler.ops = &spare_operations;
        CHECK_EQ(register_framebuffer(filler), 0);
    }
    CHECK_EQ(fillers[0].node, 3);
    CHECK_EQ(num_registered_fb, int(fb_max));
    one_too_many.ops = &spare_operations;
    CHECK_EQ(register_framebuffer(one_too_many), -ENXIO);
    for (fb_device& filler : fillers)
        CHECK_EQ(unregister_framebuffer(filler), 0);
    CHECK_EQ(unregister_framebuffer(fillers[0]), -EINVAL);
    CHECK_EQ(unregister_framebuffer(spare), -EBUSY);

    // A device that comes back to a slot that was opened before is not opened for its consoles again.
    constexpr unsigned last = max_consoles - 1;
    unsigned opens = calls.opens[0];
    con2fb_map[last] = 3;
    CHECK_EQ(register_framebuffer(fillers[0]), 0);
    CHECK_EQ(fillers[0].node, 3);
    CHECK_EQ(calls.opens[0], opens);
    con2fb_map[last] = 0;
    CHECK_EQ(unregister_framebuffer(fillers[0]), 0);
    CHECK_EQ(num_registered_fb, 3);
}
INITCALL(register_the_spares);

} // namespace
