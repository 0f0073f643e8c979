// The tables that describe block devices, their read-only marks, and the ioctls that they share.

#include "elevator.h"
#include "partition_edit.h"

#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/lib/bitmap.h>
#include <kavro/lib/string.h>

// Holds tables indexed by device number and answers the block ioctls that read or change them.
// blk_ioctl is the way in: it sends changing requests through administer, which checks the
// caller's capability first, answers queries straight from the tables, and passes elevator
// settings on to the device's queue. Read-only marks are one bit for a device number, while
// read-ahead is one value for a whole major.
per_device_table blk_size, blksize_size, hardsect_size, max_sectors, max_readahead;
int read_ahead[block_major_count];

namespace {

constexpr unsigned max_read_ahead = 255;

constinit bitmap<block_major_count * block_minor_count> read_only_bits;

// The requests that change the device for everybody.
int administer(dev_t device, unsigned request, unsigned long argument)
{
    // Checked before the request is looked at, so an unprivileged caller gets -EACCES even for a
    // bad argument.
    if (!capable(capability::sys_admin))
        return -EACCES;

    if (request == BLKROSET) {
        int read_only;
        if (int error = get_user(read_only, user_ptr<const int>(argument)))
            return error;
        set_device_ro(device, read_only);
        return 0;
    }
    if (!device)
        return -EINVAL;
    if (request == BLKFLSBUF) {
        fsync_dev(device);
        invalidate_buffers(device);
        return 0;
    }
    // The argument is unsigned, so a negative number from the caller arrives as a huge one and is
    // refused here too.
    if (argument > max_read_ahead)
        return -EINVAL;
    read_ahead[major_of(device)] = argument;
    return 0;
}

int elevator_ioctl(dev_t device, unsigned request, user_ptr<blkelv_ioctl_arg> settings)
{
    request_queue* queue = blk_queue_of(device);
    if (!queue)
        return -EINVAL;
    return request == BLKELVGET ? blk_elevator_get(queue->elevator, settings)
                                : blk_elevator_set(queue->elevator, settings);
}

} // namespace

int hardsect_size_of(dev_t device)
{
    return device_entry(hardsect_size, device, SECTOR_SIZE);
}

bool is_read_only(dev_t device)
{
    return read_only_bits.test(device);
}

void set_device_ro(dev_t device, bool read_only)
{
    // Marks for the reserved major are dropped silently, so is_read_only does not report a mark
    // that was asked for there.
    if (major_of(device) != reserved_block_major)
        read_only_bits.assign(device, read_only);
}

void clear_read_only_bits()
{
    memset(read_only_bits.words, 0, sizeof read_only_bits.words);
}

int blk_ioctl(dev_t device, unsigned request, unsigned long argument)
{
    user_ptr<int> answer(argument);
    switch (request) {
    case BLKROSET:
    case BLKFLSBUF:
    case BLKRASET:
        return administer(device, request, argument);
    case BLKROGET:
        return put_user(is_read_only(device), answer);
    case BLKRAGET:
        // A null pointer gives -EINVAL here, without put_user being tried.
        return answer ? put_user(read_ahead[major_of(device)], answer) : -EINVAL;
    case BLKSSZGET:
        return put_user(hardsect_size_of(device), answer);
    case BLKPG:
        return blkpg_request(device, user_ptr<const blkpg_arg>(argument));
    case BLKELVGET:
    case BLKELVSET:
        return elevator_ioctl(device, request, user_ptr<blkelv_ioctl_arg>(argument));
    default:
        return -EINVAL;
    }
}
