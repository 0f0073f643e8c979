// Task-file commands, status waits, the drive's pending set-up steps, and drive commands: raw ATA
// commands that travel through the drive's queue as requests of their own.

#include "ide_internal.h"

#include <asm/delay.h>
#include <kavro/core/log.h>
#include <kavro/core/semaphore.h>
#include <kavro/lib/string.h>

namespace {

// Sends commands that are not reads or writes of the disk, and waits for the drive's status.
// ide_wait_cmd builds an argument block and a request around it, ide_do_drive_cmd queues the
// request and sleeps, ide_start_drive_cmd loads the registers, and drive_cmd_intr collects any
// data before ide_end_drive_cmd stores the results and wakes the sleeper. The argument block
// serves both ways: command, count, feature and blocks go in; status, error and sector count come
// back in its first three bytes.
constexpr u32 delay_50ms_ticks = HZ / 20;
constexpr int status_retries = 10;
constexpr u8 command_bad_status = ata_status::busy | ata_status::data_request | ata_status::error;

u8* arguments_of(const request& rq)
{
    return reinterpret_cast<u8*>(rq.data);
}

ide_step drive_cmd_intr(ide_drive& drive)
{
    request& rq = *group_of(drive).rq;
    u8* args = arguments_of(rq);
    u8 status = drive_status(drive);
    irq_enable();
    // args[3] is the number of sectors to read, and they are stored behind the first four bytes of
    // the block.
    if ((status & ata_status::data_request) && args && args[3]) {
        // The data is moved with 32-bit transfers turned off, and the drive's own setting is put
        // back afterwards.
        u8 width = exchange(drive.io_32bit, 0);
        ide_input_data(drive, args + sizeof(u32), args[3] * words_per_sector);
        drive.io_32bit = width;
        // Gives the drive up to ten pauses of 100 microseconds, about a millisecond in all, to
        // drop busy after the transfer.
        for (int retries = status_retries; retries-- && ((status = drive_status(drive)) & ata_status::busy);)
            udelay(100);
    }
    // A data request still standing counts as a failure: either the drive has more than was asked
    // for, or no data was expected.
    if (!status_ok(status, ata_status::ready, command_bad_status))
        return ide_error(drive, "drive_cmd", status);
    ide_end_drive_cmd(drive, status, ide_in(*drive.hwif, ide_port::error));
    return ide_step::stopped;
}

} // namespace

void ide_cmd(ide_drive& drive, u8 command, u8 count, ide_handler handler)
{
    ide_hwif& hwif = *drive.hwif;
    // The handler must be in place before the command register is written, because that write
    // starts the drive and the interrupt can follow at once.
    ide_set_handler(drive, handler, wait_command, nullptr);
    if (hwif.port(ide_port::control))
        ide_out(hwif, ide_port::control, drive.ctl);
    ide_out(hwif, ide_port::sector_count, count);
    ide_out(hwif, ide_port::command, command);
}

// Returns true on failure, with the step to return stored in result. On success result is left
// untouched, so the caller must not use it then.
bool ide_wait_stat(ide_step& result, ide_drive& drive, u8 good, u8 bad, u32 timeout)
{
    udelay(1); // the drive may take 400 ns to raise busy
    u8 status = drive_status(drive);
    if (status & ata_status::busy) {
        u32 saved = irq_save();
        // The deadline is measured in jiffies, which stand still with interrupts off. The caller's
        // interrupt state is restored on both ways out.
        irq_enable();
        u32 deadline = jiffies + timeout;
        while ((status = drive_status(drive)) & ata_status::busy) {
            if (time_after(jiffies, deadline)) {
                irq_restore(saved);
                result = ide_error(drive, "status timeout", status);
                return true;
            }
        }
        irq_restore(saved);
    }
    // The other bits may settle later than busy does, so the status gets ten readings a
    // microsecond apart before it counts as an error.
    for (int i = 0; i < status_retries; i++) {
        udelay(1);
        status = drive_status(drive);
        if (status_ok(status, good, bad))
            return false;
    }
    result = ide_error(drive, "status error", status);
    return true;
}

// The probe's pause. It needs interrupts on, for the tick.
void ide_delay_50ms()
{
    u32 start = jiffies;
    // The comparison is strict, so the wait runs one tick beyond the count and is not cut short by
    // starting late in a tick. With HZ at 100 it lasts between 50 and 60 ms.
    while (!time_after(jiffies, start + delay_50ms_ticks)) {
    }
}

ide_step ide_do_special(ide_drive& drive)
{
    // Takes one step at a time. Tuning is done here for any drive; the rest belongs to the
    // subdriver, and without one the flags are cleared so that they do not come up again.
    if (drive.pending.has(ide_special::set_tune)) {
        drive.pending.clear(ide_special::set_tune);
        if (drive.hwif->tuneproc)
            drive.hwif->tuneproc(drive, drive.pio_wanted);
    } else if (drive.driver) {
        return drive.driver->special(drive);
    } else if (!drive.pending.none()) {
        printk("%s: bad special flag: 0x%02x\n", drive.name, drive.pending.raw());
        drive.pending = {};
    }
    return ide_step::stopped;
}

void ide_init_drive_cmd(request& rq)
{
    rq = {};
    rq.cmd = io_command::drive_command;
}

// With ide_action::wait the call sleeps until the command has ended. With the other actions it
// returns at once, so the request and its arguments must outlive the call.
int ide_do_drive_cmd(ide_drive& drive, request& rq, ide_action action)
{
    ide_hwgroup& group = group_of(drive);
    semaphore done{.count = 0};
    rq.error_count = 0;
    rq.rq_status = request_status::active;
    rq.rq_dev = make_dev(drive.hwif->major, drive.unit() << ide_partition_bits);
    if (action == ide_action::wait)
        rq.sem = &done;
    {
        irq_guard guard;
        request_list& queued = drive.queue.requests;
        if (queued.empty() || action == ide_action::preempt) {
            // The group forgets its current request, so that the one now put at the head can be
            // taken up next.
            if (action == ide_action::preempt)
                group.rq = nullptr;
            queued.push_front(rq);
        } else if (action == ide_action::next) {
            request_list::insert_after(*queued.first(), rq);
        } else {
            queued.push_back(rq);
        }
        ide_service_hwgroup(group, 0);
    }
    if (action != ide_action::wait)
        return 0;
    sem_down(done);
    return rq.error_count ? -EIO : 0;
}

ide_step ide_start_drive_cmd(ide_drive& drive, request& rq)
{
    ide_hwif& hwif = *drive.hwif;
    u8* args = arguments_of(rq);
    // A request without arguments gives the drive nothing to do and ends as soon as its turn
    // comes; ide_wait_for_queue is built on this.
    if (!args) {
        ide_end_drive_cmd(drive, drive_status(drive), ide_in(hwif, ide_port::error));
        return ide_step::stopped;
    }
    if (args[0] == ata_command::smart) {
        ide_out(hwif, ide_port::cylinder_low, 0x4f);
        ide_out(hwif, ide_port::cylinder_high, 0xc2);
        ide_out(hwif, ide_port::feature, args[2]);
        // SMART finds its sector count in args[3] and its sector register in args[1]; for other
        // commands args[1] is the count.
        ide_out(hwif, ide_port::sector, args[1]);
        ide_cmd(drive, ata_command::smart, args[3], drive_cmd_intr);
    } else {
        ide_out(hwif, ide_port::feature, args[2]);
        ide_cmd(drive, args[0], args[1], drive_cmd_intr);
    }
    return ide_step::started;
}

void ide_end_drive_cmd(ide_drive& drive, u8 status, u8 error)
{
    ide_hwgroup& group = group_of(drive);
    request* rq = group.rq;
    if (!rq)
        return;
    if (rq->cmd == io_command::drive_command) {
        rq->error_count = !status_ok(status, ata_status::ready, command_bad_status);
        if (u8* args = arguments_of(*rq)) {
            args[0] = status;
            args[1] = error;
            args[2] = ide_in(*drive.hwif, ide_port::sector_count);
        }
    }
    // Fetched while the request is still ours. A waiting caller keeps the request on its stack, so
    // it must not be touched after sem_up.
    semaphore* waiter = rq->sem;
    {
        irq_guard guard;
        blk_dequeue_request(*rq);
        group.rq = nullptr;
        rq->rq_status = request_status::free;
    }
    if (waiter)
        sem_up(*waiter);
}

// A buffer must have room for the command block and the sectors behind it. It may be null only if
// no sectors are read, and the results are then lost except for the return value.
int ide_wait_cmd(ide_drive& drive, u8 command, u8 count, u8 feature, u8 blocks, u8* buffer)
{
    u8 own[sizeof(ide_command_block)];
    if (!buffer) {
        if (blocks)
            return -EINVAL;
        buffer = own;
    }
    memset(buffer, 0, sizeof(ide_command_block) + SECTOR_SIZE * blocks);
    buffer[0] = command;
    buffer[1] = count;
    buffer[2] = feature;
    buffer[3] = blocks;
    request rq;
    ide_init_drive_cmd(rq);
    rq.data = reinterpret_cast<char*>(buffer);
    return ide_do_drive_cmd(drive, rq, ide_action::wait);
}

int ide_wait_for_queue(ide_drive& drive)
{
    request rq;
    ide_init_drive_cmd(rq);
    // The request goes to the tail, so when it ends, those queued ahead of it have been dealt
    // with.
    return ide_do_drive_cmd(drive, rq, ide_action::wait);
}
