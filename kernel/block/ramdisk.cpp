// RAM disks: block devices whose blocks are buffers of the buffer cache, protected from reclaim.
//
// A unit owns no memory: writing a block fills the cache buffer of that block and protects it, reading
// gives it back. A block never written reads as zeros. The request routine runs with interrupts off;
// only the lookup of the cache buffer may sleep, so each request leaves the queue before it is served.

#include "ramdisk_units.h"

#include <asm/uaccess.h>
#include <kavro/abi/block.h>
#include <kavro/block/ramdisk.h>
#include <kavro/block/request.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/inode.h>

int ramdisk_size = 4096;
int ramdisk_blocksize = BLOCK_SIZE;
u32 rd_bytes[ramdisk_units];

namespace {

int rd_hardsect[ramdisk_units];
int rd_soft_blocksize[ramdisk_units];
int rd_size_kb[ramdisk_units];
inode* rd_pinned_inode[ramdisk_units];

// The tables are sized for every minor; those above the units stay 0.
int hardsect_table[block_minor_count];
int blocksize_table[block_minor_count];
int size_table[block_minor_count];

bool rd_complete(request& served, bool uptodate)
{
    if (uptodate) {
        served.sector += served.cur_sectors;
        served.nr_sectors -= min(served.nr_sectors, served.cur_sectors);
    }
    if (end_that_request_first(served, uptodate, "ramdisk"))
        return true;
    end_that_request_last(served);
    return false;
}

// Moves the request's first buffer to or from its cache buffer. False for a failure.
bool rd_serve_buffer(request& served)
{
    unsigned unit = minor_of(served.rq_dev);
    if (unit >= ramdisk_units || u64(served.sector + served.cur_sectors) * SECTOR_SIZE > rd_bytes[unit])
        return false;
    if (served.cmd != io_command::read && served.cmd != io_command::write) {
        printk(KERN_INFO "RAMDISK: bad command: %d\n", int(served.cmd));
        return false;
    }
    buffer_head& own = *served.bh;
    ref<buffer_head> cached = getblk(own.b_dev, own.b_blocknr, own.b_size);
    if (!cached)
        return false;
    bool reading = served.cmd == io_command::read;
    // A block never written holds what the recycled buffer held before: nobody may read that.
    if (reading && !cached->b_state.has_any(buffer_state::protected_data | buffer_state::uptodate))
        memset(cached->b_data, 0, cached->b_size);
    if (cached.get() != &own) {
        if (reading)
            memcpy(served.data, cached->b_data, own.b_size);
        else
            memcpy(cached->b_data, served.data, own.b_size);
    }
    if (!set_buffer_state(*cached, buffer_state::protected_data))
        refile_buffer(*cached);
    return true;
}

void rd_handle_request(request_queue& queue)
{
    while (!queue.requests.empty()) {
        request& served = *queue.requests.first();
        if (major_of(served.rq_dev) != RAMDISK_MAJOR)
            panic("ramdisk: request list destroyed");
        blk_dequeue_request(served);
        for (bool more = true; more;) {
            if (served.bh && !buffer_locked(*served.bh))
                panic("ramdisk: block not locked");
            more = rd_complete(served, served.bh && rd_serve_buffer(served));
        }
    }
}

int rd_dev_open(inode& node, file&)
{
    unsigned unit = minor_of(node.i_rdev);
    if (unit >= ramdisk_units)
        return -ENXIO;
    if (!rd_pinned_inode[unit] && node.i_bdev) {
        ref_acquire(node);
        rd_pinned_inode[unit] = &node;
        node.i_bdev->bd_openers++; // the unit stays open, so that its contents stay
    }
    return 0;
}

int rd_dev_release(inode&, file*)
{
    return 0;
}

int rd_flush_unit(inode& node)
{
    if (!capable(capability::sys_admin))
        return -EACCES;
    if (node.i_bdev && node.i_bdev->bd_openers > 2)
        return -EBUSY;
    __invalidate_buffers(node.i_rdev, true);
    rd_soft_blocksize[minor_of(node.i_rdev)] = 0;
    blocksize_table[minor_of(node.i_rdev)] = 0;
    return 0;
}

int rd_dev_ioctl(inode& node, file*, unsigned request, unsigned long argument)
{
    dev_t device = node.i_rdev;
    unsigned unit = minor_of(device);
    if (!device || unit >= ramdisk_units)
        return -EINVAL;
    switch (request) {
    case BLKFLSBUF:
        return rd_flush_unit(node);
    case BLKGETSIZE:
        if (!argument)
            return -EINVAL;
        return put_user(long(rd_size_kb[unit]) * 2, user_ptr<long>(argument));
    case BLKROSET:
    case BLKROGET:
    case BLKSSZGET:
        return blk_ioctl(device, request, argument);
    default:
        return -EINVAL;
    }
}

constinit const bdev_operations rd_block_ops = {
    .open = rd_dev_open,
    .release = rd_dev_release,
    .ioctl = rd_dev_ioctl,
};

bool is_valid_blocksize(int size)
{
    return size >= int(SECTOR_SIZE) && size <= int(PAGE_SIZE) && (size & (size - 1)) == 0;
}

} // namespace

void rd_boot_init()
{
    if (!is_valid_blocksize(ramdisk_blocksize)) {
        printk("RAMDISK: wrong blocksize %d, reverting to defaults\n", ramdisk_blocksize);
        ramdisk_blocksize = BLOCK_SIZE;
    }
    if (register_blkdev(RAMDISK_MAJOR, "ramdisk", rd_block_ops) < 0) {
        printk("RAMDISK: Could not get major %d", RAMDISK_MAJOR);
        return;
    }
    blk_init_queue(blk_dev[RAMDISK_MAJOR].queue, rd_handle_request);
    for (unsigned unit = 0; unit < ramdisk_units; unit++) {
        rd_bytes[unit] = u32(ramdisk_size) * KB;
        hardsect_table[unit] = rd_hardsect[unit] = ramdisk_blocksize;
        blocksize_table[unit] = rd_soft_blocksize[unit] = ramdisk_blocksize;
        size_table[unit] = rd_size_kb[unit] = ramdisk_size;
    }
    hardsect_size[RAMDISK_MAJOR] = hardsect_table;
    blksize_size[RAMDISK_MAJOR] = blocksize_table;
    blk_size[RAMDISK_MAJOR] = size_table;
    printk("RAMDISK driver initialized: %d RAM disks of %dK size %d blocksize\n", ramdisk_units, ramdisk_size,
           ramdisk_blocksize);
}
