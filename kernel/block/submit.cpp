// The way in: buffers are checked against their device, and then join a request or get one of their own.

#include "elevator.h"
#include "request_pool.h"

#include <kavro/core/kstat.h>
#include <kavro/core/log.h>
#include <kavro/vfs/device.h>

namespace {

bool is_write(io_command command)
{
    return command == io_command::write || command == io_command::raw_write;
}

// All are locked before the first is submitted: that one may end at once, and its completion routine
// must not take the others for finished. Gives those that were free, chained through `b_reqnext`.
buffer_head* lock_free_buffers(span<buffer_head* const> buffers)
{
    buffer_head* first = nullptr;
    buffer_head** end = &first;
    irq_guard guard;
    for (buffer_head* buffer : buffers) {
        if (buffer->b_state.test_and_set(buffer_state::locked))
            continue;
        buffer->b_state.set(buffer_state::requested);
        *exchange(end, &buffer->b_reqnext) = buffer;
    }
    return first;
}

// Null, with a message, when the device cannot take these buffers.
request_queue* accepting_queue(io_command command, span<buffer_head* const> buffers)
{
    dev_t device = buffers[0]->b_dev;
    request_queue* queue = blk_queue_of(device);
    if (!queue) {
        printk(KERN_ERR "ll_rw_block: Trying to read nonexistent block-device %s (%d)\n", kdevname(device),
               buffers[0]->b_blocknr);
        return nullptr;
    }
    size_t size = block_size_of(device);
    for (const buffer_head* buffer : buffers) {
        if (buffer->b_size != size) {
            printk(KERN_NOTICE "ll_rw_block: device %s: only %d-char blocks implemented (%u)\n",
                   kdevname(device), size, buffer->b_size);
            return nullptr;
        }
    }
    if (is_write(command) && is_read_only(device)) {
        printk(KERN_NOTICE "Can't write to read-only device %s\n", kdevname(device));
        return nullptr;
    }
    return queue;
}

// A write that cannot be made is not tried again.
void fail_buffer(io_command command, buffer_head& buffer)
{
    if (clear_buffer_state(buffer, buffer_state::dirty) && buffer.b_link.linked())
        refile_buffer(buffer);
    if (is_write(command))
        note_failed_write(buffer.b_dev);
    buffer.b_end_io(buffer, false);
}

void locate_on_device(buffer_head& buffer)
{
    buffer.b_rdev = buffer.b_dev;
    if (!checked_multiply(buffer.b_blocknr, sectors_in(buffer), buffer.b_rsector))
        buffer.b_rsector = max_of<u32>;
}

// Sizes are in KB, so the limit allows for one odd sector. Drivers check exactly.
bool lies_on_device(io_command command, const buffer_head& buffer)
{
    if (!blk_size[major_of(buffer.b_rdev)])
        return true;
    int size = device_entry(blk_size, buffer.b_rdev, 0);
    u32 limit = 2 * static_cast<u32>(size) + 1;
    u32 count = sectors_in(buffer);
    if (count <= limit && buffer.b_rsector <= limit - count)
        return true;
    if (size) {
        printk(KERN_INFO "attempt to access beyond end of device\n");
        printk(KERN_INFO "%s: rw=%d, want=%d, limit=%d\n", kdevname(buffer.b_rdev), to_underlying(command),
               (buffer.b_rsector + count) / 2, size);
    }
    return false;
}

// False when there is nothing to do.
bool begin_transfer(io_command command, buffer_head& buffer)
{
    switch (command) {
    case io_command::read:
    case io_command::read_ahead:
        if (buffer_uptodate(buffer))
            return false;
        kstat.page_in++;
        return true;
    case io_command::write:
        if (!clear_buffer_state(buffer, buffer_state::dirty))
            return false;
        clear_buffer_state(buffer, buffer_state::unwritten);
        refile_buffer(buffer);
        [[fallthrough]];
    case io_command::raw_write:
        kstat.page_out++;
        return true;
    default:
        kernel_bug_report();
    }
}

// The array controllers start each request that the elevator had to place among others at once.
bool starts_at_once(dev_t device)
{
    unsigned major = major_of(device);
    return (major >= 72 && major <= 79) || (major >= 48 && major <= 55);
}

void start_request(request_queue& queue, request& fresh, buffer_head& buffer)
{
    bool among_others = !queue.requests.empty();
    fresh.sector = buffer.b_rsector;
    fresh.nr_sectors = fresh.cur_sectors = sectors_in(buffer);
    fresh.nr_segments = fresh.hw_segments = 1;
    fresh.data = buffer.b_data;
    fresh.bh = fresh.bh_tail = &buffer;
    fresh.q = &queue;
    drive_stat_acct(fresh.rq_dev, fresh.cmd, fresh.nr_sectors, true);
    elevator_add(queue, fresh);
    if (among_others && starts_at_once(fresh.rq_dev))
        queue.do_request(queue);
}

// False for read-ahead that found no free request.
bool queue_buffer(request_queue& queue, io_command command, buffer_head& buffer)
{
    bug_on(!buffer_mapped(buffer));
    io_command direction = is_write(command) ? io_command::write : io_command::read;
    dev_t device = buffer.b_rdev;

    irq_guard guard;
    elevator_audit(queue, device);
    if (queue.requests.empty())
        queue.plug(queue, device);
    else if (elevator_merge(queue, direction, buffer))
        return true;

    request* fresh = get_request(direction, device);
    if (!fresh && command == io_command::read_ahead)
        return false;
    start_request(queue, fresh ? *fresh : get_request_or_wait(direction, device), buffer);
    return true;
}

} // namespace

void generic_make_request(request_queue& first_queue, io_command command, buffer_head& buffer)
{
    request_queue* queue = &first_queue;
    while (queue && queue->make_request) {
        if (queue->make_request(*queue, command, buffer) <= 0)
            return;
        queue = blk_queue_of(buffer.b_rdev);
    }
    if (!queue || !lies_on_device(command, buffer))
        return fail_buffer(command, buffer);

    if (!begin_transfer(command, buffer) || !queue_buffer(*queue, command, buffer))
        buffer.b_end_io(buffer, buffer_uptodate(buffer));

    irq_guard guard;
    if (!queue->plugged)
        queue->do_request(*queue);
}

void ll_rw_block(io_command command, span<buffer_head* const> buffers)
{
    if (buffers.empty())
        return;
    request_queue* queue = accepting_queue(command, buffers);
    for (buffer_head* waiting = lock_free_buffers(buffers); waiting;) {
        buffer_head& buffer = *waiting;
        waiting = exchange(buffer.b_reqnext, nullptr);
        locate_on_device(buffer);
        if (queue)
            generic_make_request(*queue, command, buffer);
        else
            fail_buffer(command, buffer);
    }
}
