// BLKPG: changes to the kernel's picture of a disk. The table on the disk is the caller's affair.

#include "partition_edit.h"
#include "partition_table.h"

#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/memory/swap.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/superblock.h>

namespace {

bool disk_exists(const gendisk& disks, unsigned minor)
{
    return minor >> disks.minor_shift < disks.nr_real;
}

bool names_a_partition(const gendisk& disks, unsigned disk_minor, int number)
{
    return disks.partition_of(disk_minor) == 0 && number > 0 && static_cast<unsigned>(number) < disks.max_p;
}

void store_partition(gendisk& disks, unsigned minor, disk_partition range)
{
    disks.partitions[minor] = range;
    publish_size(disks, minor);
}

int blkpg_add(dev_t device, const blkpg_partition& wanted)
{
    s64 start = wanted.start >> SECTOR_SHIFT;
    s64 count = wanted.length >> SECTOR_SHIFT;
    if (start < 0 || count < 0 || start + count > max_of<s32>)
        return -EINVAL;
    gendisk* disks = gendisk_for_major(device);
    unsigned disk = minor_of(device);
    if (!disks || !disk_exists(*disks, disk))
        return -ENXIO;
    if (!names_a_partition(*disks, disk, wanted.pno))
        return -EINVAL;
    if (disks->partitions[disk + wanted.pno].nr_sects)
        return -EBUSY;
    for (disk_partition& other : span(disks->partitions + disk, disks->max_p).after(1))
        if (other.start_sect < start + count && start < s64{other.start_sect} + other.nr_sects)
            return -EBUSY;
    store_partition(*disks, disk + wanted.pno, {static_cast<u32>(start), static_cast<u32>(count)});
    return 0;
}

int blkpg_delete(dev_t device, const blkpg_partition& unwanted)
{
    gendisk* disks = gendisk_for_major(device);
    unsigned disk = minor_of(device);
    if (!disks)
        return -ENXIO;
    if (!names_a_partition(*disks, disk, unwanted.pno))
        return -EINVAL;
    unsigned minor = disk + unwanted.pno;
    if (!disk_exists(*disks, disk) || !disks->partitions[minor].nr_sects)
        return -ENXIO;
    dev_t partition = make_dev(disks->major, minor);
    if (get_super(partition) || is_swap_device(partition))
        return -EBUSY;
    fsync_dev(partition);
    invalidate_buffers(partition);
    store_partition(*disks, minor, {});
    return 0;
}

} // namespace

int blkpg_request(dev_t device, user_ptr<const blkpg_arg> argument)
{
    blkpg_arg order;
    if (int error = get_user(order, argument))
        return error;
    bool known = order.op == BLKPG_ADD_PARTITION || order.op == BLKPG_DEL_PARTITION;
    if (!known || order.datalen < static_cast<int>(sizeof(blkpg_partition)))
        return -EINVAL;
    blkpg_partition partition;
    if (int error = get_user(partition, user_ptr<const blkpg_partition>(order.data)))
        return error;
    if (!capable(capability::sys_admin))
        return -EACCES;
    return order.op == BLKPG_ADD_PARTITION ? blkpg_add(device, partition) : blkpg_delete(device, partition);
}
