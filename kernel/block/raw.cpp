// Raw devices: character devices bound to block devices, whose reads and writes go straight between the
// program's pages and the disk, in whole units, past the buffer cache.
//
// Minor 0 is the control device that binds the others. The unit of a minor is fixed by its first open and
// kept while it is open; binding changes only while nobody has the minor open.

#include <asm/uaccess.h>
#include <kavro/abi/block.h>
#include <kavro/block/block_device.h>
#include <kavro/core/capability.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/kiobuf.h>
#include <kavro/vfs/superblock.h>

namespace {

constexpr unsigned raw_major = 162;
constexpr unsigned raw_minors = 256;
constexpr u32 bytes_per_pass = 64 * KB;

bdev* raw_bindings[raw_minors];
int raw_users[raw_minors];
u32 raw_sector_size[raw_minors];
unsigned raw_sector_bits[raw_minors];

unsigned raw_minor_of(const file& opened)
{
    return minor_of(opened.f_dentry->d_inode->i_rdev);
}

int raw_bind_ioctl(inode& node, file& opened, unsigned request, unsigned long argument);
int raw_dev_open(inode& node, file& opened);

constinit const file_operations raw_ctl_fops = {
    .ioctl = raw_bind_ioctl,
    .open = raw_dev_open,
};

// The unit of transfer: that of the volume mounted on the device, or else its sector.
u32 transfer_unit(dev_t device)
{
    int unit =
        get_super(device) ? device_entry(blksize_size, device, 0) : device_entry(hardsect_size, device, 0);
    return unit > 0 ? unit : SECTOR_SIZE;
}

int raw_dev_open(inode& node, file& opened)
{
    unsigned minor = minor_of(node.i_rdev);
    if (minor == 0) {
        opened.f_op = &raw_ctl_fops;
        return 0;
    }
    bdev* bound = raw_bindings[minor];
    if (!bound)
        return -ENODEV;
    if (int error = blkdev_get(*bound, opened.f_mode, 0, bdev_user::raw))
        return error;
    if (raw_users[minor]++)
        return 0;

    u32 unit = transfer_unit(bound->bd_dev);
    set_blocksize(bound->bd_dev, unit);
    raw_sector_size[minor] = unit;
    raw_sector_bits[minor] = __builtin_ctz(unit);
    return 0;
}

int raw_dev_release(inode& node, file&)
{
    unsigned minor = minor_of(node.i_rdev);
    if (bdev* bound = raw_bindings[minor])
        blkdev_put(*bound, bdev_user::raw);
    raw_users[minor]--;
    return 0;
}

int raw_set_binding(unsigned minor, const raw_config_request& wanted)
{
    if (!capable(capability::sys_admin))
        return -EPERM;
    if (wanted.block_major < 1 || wanted.block_major > 255 || wanted.block_minor > 255)
        return -EINVAL;
    if (raw_users[minor])
        return -EBUSY;
    ref<bdev> device = bdget(make_dev(unsigned(wanted.block_major), unsigned(wanted.block_minor)));
    if (!device)
        return -ENOMEM;
    if (bdev* old = exchange(raw_bindings[minor], device.detach()))
        bdev_put(*old);
    return 0;
}

int raw_bind_ioctl(inode&, file&, unsigned request, unsigned long argument)
{
    if (request != RAW_SETBIND && request != RAW_GETBIND)
        return -EINVAL;
    user_ptr<raw_config_request> place(argument);
    raw_config_request config;
    if (copy_from_user(&config, place, sizeof config))
        return -EFAULT;
    if (config.raw_minor < 1 || config.raw_minor > 255)
        return -EINVAL;
    unsigned minor = config.raw_minor;
    if (request == RAW_SETBIND)
        return raw_set_binding(minor, config);

    dev_t bound = raw_bindings[minor] ? raw_bindings[minor]->bd_dev : 0;
    config.block_major = major_of(bound);
    config.block_minor = minor_of(bound);
    return copy_to_user(place, &config, sizeof config) ? -EFAULT : 0;
}

ssize_t raw_transfer(io_command command, file& opened, uintptr_t buffer, size_t count, loff_t& position)
{
    unsigned minor = raw_minor_of(opened);
    bdev* bound = raw_bindings[minor];
    if (!bound)
        return -ENODEV;
    dev_t device = bound->bd_dev;
    u32 unit = raw_sector_size[minor];
    unsigned bits = raw_sector_bits[minor];
    u32 per_pass = bytes_per_pass >> bits;

    int size_kb = device_entry(blk_size, device, -1);
    u64 limit = size_kb < 0 ? 0x7fffffffu : (u64(size_kb) * KB) >> bits;
    if ((position | loff_t(count)) & (unit - 1))
        return -EINVAL;
    u64 first = u64(position) >> bits;
    if (first > limit)
        return 0;

    kiobuf* transfer;
    if (int error = alloc_kiovec(1, &transfer))
        return error;
    u32* units = static_cast<u32*>(kmalloc(per_pass * sizeof(u32), MEM_KERNEL));
    if (!units) {
        free_kiovec(1, &transfer);
        return -ENOMEM;
    }

    size_t moved = 0;
    ssize_t last = 0;
    for (u64 block = first; count > 0;) {
        u32 n = u32(min<u64>(min<u64>(count >> bits, per_pass), limit - block));
        if (n == 0)
            break;
        size_t size = size_t(n) << bits;
        last = map_user_kiobuf(command == io_command::read, *transfer, buffer, size);
        if (last)
            break;
        for (u32 i = 0; i < n; i++)
            // NOLINTNEXTLINE(clang-analyzer-security.ArrayBound): a pass has a unit a block
            units[i] = u32(block++);
        last = brw_kiovec(command, 1, &transfer, device, units, unit);
        if (last >= 0) {
            moved += last;
            buffer += last;
            count -= last;
        }
        unmap_kiobuf(*transfer);
        if (last != ssize_t(size))
            break;
    }
    kfree(units);
    free_kiovec(1, &transfer);
    if (moved > 0) {
        position += moved;
        return moved;
    }
    return last;
}

ssize_t raw_dev_read(file& opened, user_ptr<char> buffer, size_t count, loff_t& position)
{
    return raw_transfer(io_command::read, opened, buffer.address(), count, position);
}

ssize_t raw_dev_write(file& opened, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    return raw_transfer(io_command::write, opened, buffer.address(), count, position);
}

constinit const file_operations raw_fops_table = {
    .read = raw_dev_read,
    .write = raw_dev_write,
    .open = raw_dev_open,
    .release = raw_dev_release,
};

} // namespace

int raw_dev_init()
{
    return register_chrdev(raw_major, "raw", raw_fops_table);
}
