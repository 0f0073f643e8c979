// The frame-buffer devices: the table of registered frame buffers, their character devices (major 29,
// 32 minors each) and the mapping of video memory into programs.

#include <asm/page.h>
#include <asm/pgtable.h>
#include <kavro/abi/errno.h>
#include <kavro/core/log.h>
#include <kavro/memory/mm.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>
#include <kavro/video/fb.h>

fb_device* registered_fb[fb_max];
int num_registered_fb;

namespace {

constexpr unsigned fb_major = 29;

fb_device* device_of(file& file)
{
    unsigned slot = minor_of(file.f_dentry->d_inode->i_rdev) / 32;
    return slot < fb_max ? registered_fb[slot] : nullptr;
}

int fb_dev_open(inode& node, file&)
{
    unsigned slot = minor_of(node.i_rdev) / 32;
    return slot < fb_max && registered_fb[slot] ? 0 : -ENODEV;
}

int fb_dev_release(inode&, file&)
{
    return 0;
}

// Programs map video memory itself; the offset and length are tested so that no sum can wrap.
int fb_dev_mmap(file& file, vm_area_struct& area)
{
    fb_device* device = device_of(file);
    if (!device)
        return -ENODEV;
    u64 offset = u64(area.file_pgoff) * PAGE_SIZE;
    u64 length = area.end - area.start;
    u64 limit = (u64(device->video_memory_length) + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    if (offset > limit || length > limit - offset)
        return -EINVAL;
    area.page_prot = without_caching(area.page_prot);
    area.flags.set(area_flag::io);
    if (remap_page_range(area.start, device->video_memory_start + uintptr_t(offset), size_t(length),
                         area.page_prot))
        return -EAGAIN;
    return 0;
}

constinit const file_operations fb_fops = {
    .mmap = fb_dev_mmap,
    .open = fb_dev_open,
    .release = fb_dev_release,
};

} // namespace

int register_framebuffer(fb_device& device)
{
    if (num_registered_fb == int(fb_max))
        return -ENXIO;
    unsigned slot = 0;
    while (registered_fb[slot])
        slot++;
    device.node = int(slot);
    registered_fb[slot] = &device;
    bool first = num_registered_fb++ == 0;
    if (first)
        take_over_console(fb_con, 0, max_consoles - 1, true);
    return int(slot);
}

void fb_dev_init()
{
    if (register_chrdev(fb_major, "fb", fb_fops))
        printk("unable to get major %d for fb devs\n", fb_major);
    vrc4171fb_attach();
}
