// The hardware group's service loop: which drive goes next, how its request starts, and how the command
// in flight ends, by interrupt or by the group's timer.
//
// Requests are started with interrupts on but with the interface's line masked. Handlers run from the
// interrupt with interrupts off, unless the drive lets them in.

#include "ide_internal.h"

#include <kavro/chardev/random.h>
#include <kavro/core/log.h>
#include <kavro/vfs/device.h>

namespace {

// Runs the commands of a group of drives that take turns, one at a time. A queue's request
// routine, an interrupt or the timer leads into the service loop, which claims the group through
// its busy flag, picks a drive and starts its first request. A step other than stopped leaves the
// group claimed, and the interrupt or the timer then calls the stored handler to carry the command
// on. Once a step is stopped, the group is released and the loop looks for more work. The same
// timer also wakes a group that sleeps because its drives are stalled.
constexpr u32 longest_stall = 3000;
constexpr u32 shortest_sleep = 2;
constexpr u32 nice_wait_limit = 20;
constexpr u32 unexpected_report_interval = 100;
constexpr u8 idle_status_mask =
    ata_status::busy | ata_status::ready | ata_status::data_request | ata_status::error;

// A request routine gets just a queue, so the interface number is built into the function. The
// queue is ignored, since the loop may well pick another drive of the group.
template <unsigned Index>
void do_ide_request(request_queue&)
{
    ide_service_hwgroup(*ide_hwifs[Index].hwgroup, 0);
}

// When the drive would want the group again, going by its last request.
u32 wake_time(const ide_drive& drive)
{
    // A request begun at tick 1000 that took 5 ticks puts the drive's wake time at 1010, a rest as
    // long as the work.
    return drive.service_start + 2 * drive.service_time;
}

bool sleeps_until_earlier(const ide_drive& candidate, const ide_drive& best)
{
    return candidate.sleep_until &&
           (!best.sleep_until || time_after(best.sleep_until, candidate.sleep_until));
}

// Walks the ring once from the current drive and returns null if none can go. A drive must be
// strictly better to replace best, so a tie goes to the one met first.
ide_drive* choose_drive(ide_hwgroup& group)
{
    ide_drive* best = nullptr;
    ide_drive* drive = group.drive;
    do {
        bool wants = !drive->queue.requests.empty() &&
                     (!drive->sleep_until || time_after_eq(jiffies, drive->sleep_until));
        // A drive whose stall has run out beats one that had none. Between two without a stall the
        // earlier wake time wins: with best due at 1010 and this one at 1006 the distance is 4,
        // and this one takes over.
        if (wants && !drive->queue.plugged &&
            (!best || sleeps_until_earlier(*drive, *best) ||
             (!best->sleep_until && wrapping_distance(wake_time(*drive), wake_time(*best)) > 0)))
            best = drive;
        drive = drive->next;
    } while (drive != group.drive);
    return best;
}

// A drive marked nice gives way to another that will want the group soon, and would have to wait.
bool gives_way(ide_hwgroup& group, ide_drive& best)
{
    // The sleep_until test also ends the caller's loop, because a drive stalled here cannot give
    // way again until it has been served.
    if (!best.nice1 || best.sleep_until || &best == group.drive || best.service_time < 3)
        return false;
    // Ticks left until best is due itself; negative if that time has passed.
    s32 spare = wrapping_distance(jiffies, wake_time(best));
    if (spare < 2)
        return false;
    for (ide_drive* other = best.next; other != &best; other = other->next) {
        // With jiffies at 1006, and best started at 1000 with a service time of 5, spare is 4, so
        // another drive counts if its wake time lies strictly between 1001 and 1010. Its queue is
        // not looked at: the wait is a bet on its past pace.
        if (!other->sleep_until && wrapping_distance(jiffies - best.service_time, wake_time(*other)) > 0 &&
            wrapping_distance(wake_time(*other), jiffies + spare) > 0) {
            ide_stall_queue(best, min<u32>(spare, nice_wait_limit));
            return true;
        }
    }
    return false;
}

// No drive can go: sleep until the first stalled one wakes, or give the group up.
void idle_group(ide_hwgroup& group)
{
    group.rq = nullptr;
    bool any = false;
    u32 wake = 0;
    ide_drive* drive = group.drive;
    do {
        if (drive->sleep_until && (!any || time_before(drive->sleep_until, wake))) {
            wake = drive->sleep_until;
            any = true;
        }
        drive = drive->next;
    } while (drive != group.drive);
    if (!any) {
        group.busy = 0;
        return;
    }
    // A stall may already be over here if the drive's queue is empty or plugged, so a past or very
    // near time is moved 2 ticks ahead.
    if (time_before(wake, jiffies + shortest_sleep))
        wake = jiffies + shortest_sleep;
    if (group.timer.pending())
        printk("ide_set_handler: timer already active\n");
    // The busy flag stays set during the sleep, so new requests do not enter the loop until
    // ide_timer_expiry clears both flags.
    group.sleeping = 1;
    mod_timer(group.timer, wake);
}

ide_step fail_request(ide_drive& drive)
{
    ide_end_failed(drive);
    return ide_step::stopped;
}

// The request must lie within its partition, and what it reaches on the drive must be addressable.
bool within_reach(const ide_drive& drive, const request& rq, u32& block)
{
    const disk_partition& partition = drive.part[minor_of(rq.rq_dev) & (ide_minors_per_unit - 1)];
    u32 end;
    // A wrapped sum could pass the size test, hence the checked addition. Sector 90 with a count
    // of 20 ends at 110 and is refused in a partition of 100.
    if (!checked_add(rq.sector, rq.nr_sectors, end) || end > partition.nr_sects)
        return false;
    if (!checked_add(rq.sector, partition.start_sect + u64{drive.sector_offset}, block))
        return false;
    if (rq.cmd == io_command::drive_command)
        return true;
    u64 last = u64{block} + rq.nr_sectors;
    // The variable last is one past the final sector, so being equal to the limit is still
    // allowed.
    if (drive.uses_lba())
        return last <= u64{1} << 28;
    constexpr u64 cylinders = 65536;
    // A zero head or sector count is refused. With 16 heads and 63 sectors the limit is 65536 * 16
    // * 63 = 66060288 sectors.
    return drive.head && drive.sect && last <= cylinders * drive.head * drive.sect;
}

ide_step start_request(ide_drive& drive)
{
    ide_hwif& hwif = *drive.hwif;
    request& rq = *drive.queue.requests.first();
    unsigned minor = minor_of(rq.rq_dev);
    if (minor >> ide_partition_bits >= ide_units) {
        printk("%s: bad device number: %s\n", hwif.name, kdevname(rq.rq_dev));
        return fail_request(drive);
    }
    u32 block;
    if (!within_reach(drive, rq, block)) {
        unsigned partition = minor & (ide_minors_per_unit - 1);
        printk("%s%c: bad access: block=%ld, count=%ld\n", drive.name, partition ? '0' + partition : ' ',
               static_cast<long>(rq.sector), static_cast<long>(rq.nr_sectors));
        return fail_request(drive);
    }
    if (block == 0 && drive.remap == ide_remap::first_sector)
        block = 1;

    // The two drives on a cable share their registers, so the select must come before the status
    // is read.
    ide_select(drive);
    ide_step result;
    if (ide_wait_stat(result, drive, drive.ready_stat, ata_status::busy | ata_status::data_request,
                      wait_ready)) {
        printk("%s: drive not ready for command\n", drive.name);
        return result;
    }
    // Pending special work takes this turn in place of the request.
    if (!drive.pending.none())
        return ide_do_special(drive);
    if (rq.cmd == io_command::drive_command)
        return ide_start_drive_cmd(drive, rq);
    if (drive.driver)
        return drive.driver->do_request(drive, rq, block);
    printk("%s: media type %d not supported\n", drive.name, to_underlying(drive.media));
    return fail_request(drive);
}

bool drive_is_ready(ide_drive& drive)
{
    if (drive.dma_active)
        return drive.hwif->dmaproc(ide_dma_action::test_irq, drive);
    return !(drive_status(drive) & ata_status::busy);
}

[[gnu::noinline, gnu::cold]] void unexpected_intr(int irq, ide_hwgroup& group)
{
    static u32 count;
    static u32 last_report;
    static bool reported;
    ide_hwif* hwif = group.hwif;
    do {
        if (hwif->irq == irq) {
            // Reading the status register also makes the drive drop its interrupt request.
            u8 status = ide_in(*hwif, ide_port::status);
            // Of the four masked bits just ready may be set: 0x50 passes quietly, while 0x51 has
            // the error bit and is counted.
            if ((status & idle_status_mask) != ata_status::ready) {
                count++;
                if (!reported || time_after(jiffies, last_report + unexpected_report_interval)) {
                    printk("%s%s: unexpected interrupt, status=0x%02x, count=%ld\n", hwif->name,
                           hwif->next == group.hwif ? "" : "(?)", status, static_cast<long>(count));
                    last_report = jiffies;
                    reported = true;
                }
            }
        }
        hwif = hwif->next;
    } while (hwif != group.hwif);
}

} // namespace

constinit const request_routine ide_request_routines[max_ide_interfaces] = {
    do_ide_request<0>, do_ide_request<1>, do_ide_request<2>,
    do_ide_request<3>, do_ide_request<4>, do_ide_request<5>,
};

// The argument masked_irq names the line the caller is already serving, or is 0 for none.
// Interrupts are off on return, whatever they were on entry.
void ide_service_hwgroup(ide_hwgroup& group, int masked_irq)
{
    irq_disable();
    while (!group.busy) {
        group.busy = 1;
        ide_drive* drive = choose_drive(group);
        while (drive && gives_way(group, *drive))
            drive = choose_drive(group);
        if (!drive)
            return idle_group(group);

        ide_hwif& hwif = *drive->hwif;
        // The interface being left is silenced on a shared line. This needs the old group.hwif and
        // group.drive, so it comes before they are replaced.
        if (group.hwif && group.hwif->sharing_irq && group.hwif != &hwif && hwif.port(ide_port::control))
            ide_out(*group.hwif, ide_port::control, group.drive->ctl | ide_ctl_mask_interrupt);
        group.hwif = &hwif;
        group.drive = drive;
        drive->sleep_until = 0;
        drive->service_start = jiffies;
        if (drive->queue.plugged)
            printk("%s: Huh? nuking plugged queue\n", drive->name);
        group.rq = drive->queue.requests.first();

        bool mask = hwif.irq != masked_irq;
        if (mask)
            disable_irq(hwif.irq);
        // Other devices can interrupt during a slow start, but the masked line keeps this
        // command's own interrupt out until start_request has returned.
        irq_enable();
        ide_step step = start_request(*drive);
        irq_disable();
        if (mask)
            enable_irq(hwif.irq);
        if (step == ide_step::stopped)
            group.busy = 0;
    }
}

void ide_set_handler(ide_drive& drive, ide_handler handler, u32 timeout, ide_expiry expiry)
{
    irq_guard guard;
    ide_hwgroup& group = group_of(drive);
    if (group.handler)
        printk("%s: ide_set_handler: handler not null; old=%p, new=%p\n", drive.name,
               reinterpret_cast<void*>(group.handler), reinterpret_cast<void*>(handler));
    group.handler = handler;
    group.expiry = expiry;
    ide_rearm(drive, handler, timeout);
}

// The line may be shared with other devices, so the handler turns interrupts off for itself.
void ide_intr(int irq, void* group_data, exception_frame&)
{
    ide_hwgroup& group = *static_cast<ide_hwgroup*>(group_data);
    irq_guard guard;
    ide_hwif* hwif = group.hwif;
    // While a poll deadline is set the handler is run from the timer, so an interrupt must not
    // take it.
    if (!group.handler || group.poll_deadline)
        return unexpected_intr(irq, group);
    ide_drive* drive = group.drive;
    // Handler and timer stay in place here, still waiting for the drive's own interrupt.
    if (!drive || !drive_is_ready(*drive))
        return;
    if (!group.busy) {
        group.busy = 1;
        printk("%s: ide_intr: hwgroup->busy was 0 ??\n", drive->name);
    }
    // The timer goes with the handler, so that a sleep of the group may take it for itself.
    ide_handler handler = exchange(group.handler, nullptr);
    del_timer(group.timer);
    if (drive->unmaskirq)
        irq_enable();
    ide_step step = handler(*drive);
    irq_disable();
    drive->service_time = jiffies - drive->service_start;
    if (step != ide_step::stopped)
        return;
    // The busy flag stays set here, so that no new request starts over the handler just installed.
    if (group.handler) {
        printk("%s: ide_intr: huh? expected NULL handler on exit\n", drive->name);
        return;
    }
    group.busy = 0;
    ide_service_hwgroup(group, hwif->irq);
}

void ide_timer_expiry(ide_hwgroup& group)
{
    irq_guard guard;
    // The timer may fire before the current handler's deadline; the wait is then resumed.
    if (group.handler && time_before(jiffies, group.handler_deadline)) {
        mod_timer(group.timer, group.handler_deadline);
        return;
    }
    del_timer(group.timer);
    // With neither a handler nor a sleep, an interrupt has already taken the handler. The busy
    // flag is left alone, so if it is set the loop below does nothing.
    if (!group.handler) {
        if (group.sleeping) {
            group.sleeping = 0;
            group.busy = 0;
        }
    } else if (!group.drive) {
        printk("ide_timer_expiry: hwgroup->drive was NULL\n");
        group.handler = nullptr;
    } else {
        ide_drive& drive = *group.drive;
        if (!group.busy) {
            group.busy = 1;
            printk("%s: ide_timer_expiry: hwgroup->busy was 0 ??\n", drive.name);
        }
        if (group.expiry) {
            // A nonzero answer is the number of further ticks to wait, and the handler stays set
            // so that an interrupt can still finish the command.
            if (u32 more = group.expiry(drive)) {
                mod_timer(group.timer, jiffies + more);
                return;
            }
        }
        ide_handler handler = exchange(group.handler, nullptr);
        ide_hwif& hwif = *drive.hwif;
        // The handler is about to run outside its interrupt, so the line is masked to keep a late
        // one from interfering.
        disable_irq(hwif.irq);
        ide_step step;
        if (group.poll_deadline) {
            step = handler(drive);
        } else if (drive_is_ready(drive)) {
            if (drive.dma_active)
                hwif.dmaproc(ide_dma_action::lost_irq, drive);
            printk("%s: lost interrupt\n", drive.name);
            step = handler(drive);
        } else {
            if (drive.dma_active) {
                hwif.dmaproc(ide_dma_action::end, drive);
                printk("%s: timeout waiting for DMA\n", drive.name);
                hwif.dmaproc(ide_dma_action::timeout, drive);
            }
            step = ide_error(drive, "irq timeout", drive_status(drive));
        }
        drive.service_time = jiffies - drive.service_start;
        enable_irq(hwif.irq);
        if (step == ide_step::stopped)
            group.busy = 0;
    }
    ide_service_hwgroup(group, 0);
}

void ide_end_request(bool uptodate, ide_hwgroup& group)
{
    irq_guard guard;
    request& rq = *group.rq;
    // True means that part of the request is still to be done, so it stays queued and in group.rq.
    if (end_that_request_first(rq, uptodate, group.drive->name))
        return;
    add_blkdev_randomness(major_of(rq.rq_dev));
    // The request is unlinked and forgotten before its final completion, after which its owner may
    // reuse it.
    blk_dequeue_request(rq);
    group.rq = nullptr;
    end_that_request_last(rq);
}

void ide_stall_queue(ide_drive& drive, u32 ticks)
{
    // A stall of 5000 ticks asked for at tick 1000 ends at 4000. No timer is set here; idle_group
    // does that when no drive can go.
    drive.sleep_until = jiffies + min(ticks, longest_stall);
}
