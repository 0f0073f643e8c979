// Request queues: setting them up, holding them back, and ending their requests.

#include "elevator.h"
#include "request_pool.h"

#include <kavro/core/kstat.h>
#include <kavro/core/log.h>
#include <kavro/vfs/device.h>

// Keeps the table of block devices by major number, and the code that sets up a queue, delays its
// start and completes its requests. A plugged queue gathers requests until the task on tq_disk
// runs blk_unplug_queue, which calls the driver's do_request. A request is finished buffer by
// buffer: end_that_request_first is called until it returns false, then blk_dequeue_request takes
// it off its queue, and end_that_request_last frees it. The merge routines keep the segment counts
// of the request and of the queue's elevator in step.
boot_table<blk_dev_entry, block_major_count> blk_dev;
u32 io_request_lock;

namespace {

bool adjacent_in_memory(const buffer_head& first, const buffer_head& second)
{
    return first.b_data + first.b_size == second.b_data;
}

// At the limit it refuses and changes neither count. Otherwise both rise together, because
// blk_dequeue_request later takes the request's whole count off the elevator's.
bool add_segment(request_queue& queue, request& host, u32 max_segments)
{
    if (host.nr_segments >= max_segments)
        return false;
    host.nr_segments++;
    queue.elevator.nr_segments++;
    return true;
}

bool blk_can_merge_back(request_queue& queue, request& host, buffer_head& added, u32 max_segments)
{
    // A buffer that carries on where the tail's memory ends needs no new segment, so it may join
    // even when the host is at its limit.
    return adjacent_in_memory(*host.bh_tail, added) || add_segment(queue, host, max_segments);
}

bool blk_can_merge_front(request_queue& queue, request& host, buffer_head& added, u32 max_segments)
{
    return adjacent_in_memory(added, *host.bh) || add_segment(queue, host, max_segments);
}

bool blk_can_merge_two(request_queue& queue, request& first, request& second, u32 max_segments)
{
    // One segment is saved if the second request's memory follows on from the first's: 3 and 2
    // segments then make 4, not 5. The elevator's total falls only by what was saved, as the rest
    // stays queued under the first request.
    u32 saved = adjacent_in_memory(*first.bh_tail, *second.bh);
    u32 total = first.nr_segments + second.nr_segments - saved;
    if (total > max_segments)
        return false;
    queue.elevator.nr_segments -= saved;
    first.nr_segments = total;
    return true;
}

void blk_plug_queue(request_queue& queue, dev_t)
{
    // Requests already waiting mean that the queue has been plugged or started, so only an empty
    // one is held back.
    if (!queue.requests.empty())
        return;
    queue.plugged = true;
    task_queue_add(queue.plug_task, tq_disk);
}

// Which of the four disks of /proc/stat this is; a larger number for any other.
unsigned disk_stat_index(dev_t device)
{
    constexpr unsigned xt_major = 13, scsi_major = 8, raid_major = 48;
    unsigned minor = minor_of(device);
    // Bit 6 of the minor number tells the two units of a controller apart: minor 65 is unit 1,
    // which makes index 3 on the second IDE major.
    unsigned unit = minor >> 6 & 1;
    switch (major_of(device)) {
    case ide_hwif_majors[0]:
    case xt_major:
        return unit;
    case ide_hwif_majors[1]:
        return unit + 2;
    case scsi_major:
        return minor / 16;
    case raid_major:
        return minor / 8;
    default:
        return kstat_disk_count;
    }
}

// A driver may have got some way into the buffer before it gave up.
void skip_failed_buffer(request& served)
{
    u32 unit = sectors_in(*served.bh);
    // Both values are rounded so that a partly served buffer counts as a whole one. With 2-sector
    // buffers, sector 11 and 7 sectors left become sector 12 and 6 left, the same as from sector
    // 10 with 8 left.
    served.nr_sectors = round_down(served.nr_sectors - 1, unit);
    served.sector = round_down(served.sector + unit, unit);
}

} // namespace

void blk_init_queue(request_queue& queue, request_routine do_request)
{
    queue.requests.init();
    elevator_reset(queue.elevator);
    queue.do_request = do_request;
    queue.back_merge = blk_can_merge_back;
    queue.front_merge = blk_can_merge_front;
    queue.merge_two = blk_can_merge_two;
    queue.make_request = nullptr;
    queue.plug = blk_plug_queue;
    queue.plug_task = {.routine = calling<blk_unplug_queue>, .data = &queue};
    queue.plugged = false;
    queue.head_active = true;
}

void blk_cleanup_queue(request_queue& queue)
{
    irq_guard guard;
    // The task lies inside the queue, so it has to leave tq_disk before the queue is built anew.
    tq_disk.remove(queue.plug_task);
    construct<request_queue>(&queue);
}

void blk_queue_headactive(request_queue& queue, bool active)
{
    queue.head_active = active;
}

void blk_queue_pluggable(request_queue& queue, plug_routine plug)
{
    queue.plug = plug;
}

void blk_queue_make_request(request_queue& queue, make_request_routine make_request)
{
    queue.make_request = make_request;
}

request_queue* blk_queue_of(dev_t device)
{
    if (major_of(device) == reserved_block_major)
        return nullptr;
    irq_guard guard;
    blk_dev_entry& entry = blk_dev[major_of(device)];
    request_queue* queue = entry.queue_of ? entry.queue_of(device) : &entry.queue;
    // A queue with neither routine counts as no device. This is how majors stay closed after
    // blk_boot_init, which passes a null do_request.
    return queue && (queue->do_request || queue->make_request) ? queue : nullptr;
}

void blk_unplug_queue(request_queue& queue)
{
    irq_guard guard;
    // Clearing the flag in the same step as testing it lets a second call for the same plugging do
    // nothing.
    if (exchange(queue.plugged, false) && !queue.requests.empty())
        queue.do_request(queue);
}

void drive_stat_acct(dev_t device, io_command command, u32 sectors, bool new_request)
{
    unsigned index = disk_stat_index(device);
    if (index >= kstat_disk_count)
        return;
    // The flag adds 0 or 1, so sectors can be counted without counting another request.
    kstat.disk[index] += new_request;
    if (command == io_command::read) {
        kstat.disk_rio[index] += new_request;
        kstat.disk_rblk[index] += sectors;
    } else if (command == io_command::write) {
        kstat.disk_wio[index] += new_request;
        kstat.disk_wblk[index] += sectors;
    } else {
        printk(KERN_ERR "drive_stat_acct: cmd not R/W?\n");
    }
}

bool end_that_request_first(request& served, bool uptodate, const char* name)
{
    served.error_count = 0;
    if (!uptodate)
        printk("end_request: I/O error, dev %s (%s), sector %u\n", kdevname(served.rq_dev), name,
               served.sector);
    if (!served.bh)
        return false;
    if (!uptodate)
        skip_failed_buffer(served);

    buffer_head& ended = *served.bh;
    // The buffer is unlinked before its completion routine runs, since from then on it may be put
    // to other use.
    served.bh = exchange(ended.b_reqnext, nullptr);
    if (!uptodate && served.cmd == io_command::write)
        note_failed_write(ended.b_dev);
    ended.b_end_io(ended, uptodate);
    if (!served.bh)
        return false;

    served.cur_sectors = sectors_in(*served.bh);
    served.data = served.bh->b_data;
    // Fewer sectors left than the next buffer holds means the count and the chain disagree; the
    // count is raised to cover that buffer.
    if (served.nr_sectors < served.cur_sectors) {
        served.nr_sectors = served.cur_sectors;
        printk("end_request: buffer-list destroyed\n");
    }
    return true;
}

void blk_dequeue_request(request& served)
{
    request_list::remove(served);
    // Clearing the queue pointer is what lets the request pass the check in end_that_request_last.
    if (request_queue* queue = exchange(served.q, nullptr)) {
        queue->elevator.read_pendings -= served.cmd == io_command::read;
        queue->elevator.nr_segments -= served.nr_segments;
    }
}

void end_that_request_last(request& served)
{
    bug_on(served.q);
    // The semaphore pointer is read from the request, so this comes before the request goes back
    // to the pool.
    if (served.sem)
        sem_up(*served.sem);
    release_request(served);
}
