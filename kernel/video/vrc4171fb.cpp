// The VRC4171 LCD controller: a 320 by 240 grey panel of 4 bits a pixel in 256 KB of video memory,
// with a palette of sixteen 6-bit grey levels (63 is black).

#include <asm/io.h>
#include <asm/page.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/video/fb.h>

namespace {

constexpr uintptr_t video_memory = 0x0a000000;
constexpr u32 video_memory_size = 0x40000;
constexpr uintptr_t registers = 0x0a800000;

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

} // namespace

int vrc4171fb_attach()
{
    write_register(control, 0xf002);
    write_register(timing, 0x0014);
    memcpy(vrc4171.id, "VRC4171 FB", 11);
    vrc4171.video_memory_start = video_memory;
    vrc4171.video_memory_length = video_memory_size;
    vrc4171.setcolreg = vrc4171fb_setcolreg;
    display& d = vrc4171.disp;
    d.screen_base = phys_to_uncached<u8>(video_memory);
    d.width = d.virtual_width = 320;
    d.height = d.virtual_height = 240;
    d.bits_per_pixel = 4;
    d.line_length = (d.virtual_width * d.bits_per_pixel + 7) / 8;
    d.dispsw = &fbcon_cfb4;
    d.can_soft_blank = 0;
    int slot = register_framebuffer(vrc4171);
    if (slot < 0)
        return -22;
    printk(KERN_INFO "fb%d: VRC4171 frame buffer device, using %ldK of video memory\n", slot, 256L);
    return 0;
}
