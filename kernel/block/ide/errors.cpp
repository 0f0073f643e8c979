// What happens after a command fails: the decoded status in the log, then a retry, a recalibration, a
// reset of the interface, or the end of the buffer. The reset is polled through the group's timer.

#include "ide_internal.h"

#include <asm/delay.h>
#include <kavro/core/log.h>

namespace {

// The error count of a request: a reset is due when both low bits are set, a recalibration when only
// the lowest is, and nothing more is tried from 8 on.
constexpr int give_up_errors = 8;
constexpr int reset_due = 3;
constexpr int recalibrate_due = 1;

constexpr u8 lba_abort_status = 0x91;
constexpr unsigned drain_piece = 16;

struct bit_name {
    u8 bit;
    const char* name;
};

// Names carry their own trailing blank, so the loop prints them back to back in this order. Busy
// is left out because ide_dump_status handles it alone.
constexpr bit_name status_names[] = {
    {ata_status::ready, "DriveReady "},
    {ata_status::write_fault, "DeviceFault "},
    {ata_status::seek_done, "SeekComplete "},
    {ata_status::data_request, "DataRequest "},
    {ata_status::corrected, "CorrectedError "},
    {ata_status::index, "Index "},
    {ata_status::error, "Error "},
};

// The bad-block bit has two readings: with the abort bit also set it is an interface CRC error,
// without it a bad sector. A CRC error therefore prints as "DriveStatusError BadCRC ".
void print_error_bits(u8 err)
{
    printk(" { ");
    if (err & ata_error::aborted)
        printk("DriveStatusError ");
    if (err & ata_error::bad_block)
        printk((err & ata_error::aborted) ? "BadCRC " : "BadSector ");
    if (err & ata_error::uncorrectable)
        printk("UncorrectableError ");
    if (err & ata_error::id_not_found)
        printk("SectorIdNotFound ");
    if (err & ata_error::no_track0)
        printk("TrackZeroNotFound ");
    if (err & ata_error::no_address_mark)
        printk("AddrMarkNotFound ");
    printk("}");
}

// The registers still hold the place where the command stopped. In LBA mode the low bits of the
// select register are the top of the address: select 0xe1, high 0x02, low 0x03 and sector 0x04
// give 0x01020304, printed as 16909060.
void print_failed_address(ide_drive& drive)
{
    ide_hwif& hwif = *drive.hwif;
    u8 select = ide_in(hwif, ide_port::select);
    u8 high = ide_in(hwif, ide_port::cylinder_high);
    u8 low = ide_in(hwif, ide_port::cylinder_low);
    u8 sector = ide_in(hwif, ide_port::sector);
    if (select & ide_select_lba)
        printk(", LBAsect=%ld",
               static_cast<long>((select & ide_select_head) << 24 | high << 16 | low << 8 | sector));
    else
        printk(", CHS=%d/%d/%d", high * 256 + low, select & ide_select_head, sector);
    if (request* rq = group_of(drive).rq)
        printk(", sector=%ld", static_cast<long>(rq->sector));
}

// Reads and drops what the drive still offers of the failed block.
void drain_drive(ide_drive& drive)
{
    // A small buffer used over and over keeps whole sectors off the kernel stack.
    u32 scratch[drain_piece];
    // The amount is fixed by the transfer mode, not by the status: one full multiple-sector block,
    // or one sector when multcount is 0.
    for (u32 words = (drive.multcount ? drive.multcount : 1) * words_per_sector; words;) {
        u32 piece = min<u32>(words, drain_piece);
        ide_input_data(drive, scratch, piece);
        words -= piece;
    }
}

// Gets a drive ready to lose its state. The subdriver is told in every case, but with keepsettings
// the transfer modes stay as they are. Otherwise a drive using DMA has it switched off, and one on
// PIO loses interrupt unmasking and 32-bit transfers.
void prepare_for_reset(ide_drive& drive)
{
    if (drive.driver)
        drive.driver->pre_reset(drive);
    if (drive.keepsettings)
        return;
    if (drive.using_dma) {
        drive.hwif->dmaproc(ide_dma_action::off, drive);
    } else {
        drive.unmaskirq = false;
        drive.io_32bit = 0;
    }
}

// Null for a code outside 1 to 5; the caller then prints the raw number.
const char* diagnostic_text(u8 code)
{
    switch (code) {
    case 1:
        return "passed";
    case 2:
        return "formatter device error";
    case 3:
        return "sector buffer error";
    case 4:
        return "ECC circuitry error";
    case 5:
        return "controlling MPU error";
    default:
        return nullptr;
    }
}

// Runs as the handler that do_reset arms, and arms itself again while the drive is busy and the
// deadline lies ahead. Success, a failed diagnostic and a timeout all clear the deadline and
// return stopped; they differ only in the log.
ide_step reset_pollfunc(ide_drive& drive)
{
    ide_hwif& hwif = *drive.hwif;
    ide_hwgroup& group = *hwif.hwgroup;
    u8 status = drive_status(drive);
    if (status & ata_status::busy) {
        if (time_before(jiffies, group.poll_deadline)) {
            ide_set_handler(drive, reset_pollfunc, wait_reset_poll, nullptr);
            return ide_step::started;
        }
        printk("%s: reset timed-out, status=0x%02x\n", hwif.name, status);
    } else {
        printk("%s: reset: ", hwif.name);
        // After a reset this register holds the diagnostic code, not error bits: the low seven
        // bits are for the master, the top bit tells of a failed slave. So 0x81 prints "master:
        // passed; slave: failed".
        u8 err = ide_in(hwif, ide_port::error);
        if (err == 1) {
            printk("success\n");
        } else {
            printk("master: ");
            if (const char* text = diagnostic_text(err & 0x7f))
                printk("%s", text);
            else
                printk("error (0x%02x?)", err);
            if (err & 0x80)
                printk("; slave: failed");
            printk("\n");
        }
    }
    group.poll_deadline = 0;
    return ide_step::stopped;
}

// Declared ahead because do_reset arms atapi_reset_pollfunc, which itself falls back on do_reset.
ide_step do_reset(ide_drive& drive, bool atapi_allowed);

ide_step atapi_reset_pollfunc(ide_drive& drive)
{
    ide_hwgroup& group = group_of(drive);
    // The status register answers for the selected drive, so the drive is selected again at each
    // poll and given a moment before it is read.
    ide_select(drive);
    udelay(10);
    u8 status = drive_status(drive);
    if (!(status & ata_status::busy)) {
        printk("%s: ATAPI reset complete\n", drive.name);
        group.poll_deadline = 0;
        return ide_step::stopped;
    }
    if (time_before(jiffies, group.poll_deadline)) {
        ide_set_handler(drive, atapi_reset_pollfunc, wait_reset_poll, nullptr);
        return ide_step::started;
    }
    group.poll_deadline = 0;
    printk("%s: ATAPI reset timed-out, status=0x%02x\n", drive.name, status);
    // Passing false skips the device reset branch, so a drive that ignored its own reset gets the
    // interface reset and cannot come back here in a loop.
    return do_reset(drive, false);
}

ide_step do_reset(ide_drive& drive, bool atapi_allowed)
{
    // Interrupts stay off until return, so the reset sequence and the arming of the poll handler
    // are not interrupted.
    irq_guard guard;
    ide_hwif& hwif = *drive.hwif;
    ide_hwgroup& group = *hwif.hwgroup;
    // Only the one drive is reset here, and its neighbour on the cable keeps its settings.
    if (drive.media != ide_media::disk && atapi_allowed) {
        prepare_for_reset(drive);
        ide_select(drive);
        udelay(20);
        ide_out(hwif, ide_port::command, ata_command::device_reset);
        group.poll_deadline = jiffies + wait_reset;
        ide_set_handler(drive, atapi_reset_pollfunc, wait_reset_poll, nullptr);
        return ide_step::started;
    }
    // The reset bit in the control register reaches both drives on the cable, so both are
    // prepared, not just the one that failed.
    for (ide_drive& each : hwif.drives)
        prepare_for_reset(each);
    if (!hwif.port(ide_port::control))
        return ide_step::stopped;
    // The reset bit is raised, held for 10 microseconds and dropped. The drive's interrupt stays
    // masked in both writes, since the end is found by polling.
    ide_out(hwif, ide_port::control, drive.ctl | ide_ctl_reset | ide_ctl_mask_interrupt);
    udelay(10);
    ide_out(hwif, ide_port::control, drive.ctl | ide_ctl_mask_interrupt);
    udelay(10);
    // Set before the handler is armed, because each poll compares jiffies with it.
    group.poll_deadline = jiffies + wait_reset;
    ide_set_handler(drive, reset_pollfunc, wait_reset_poll, nullptr);
    if (hwif.resetproc)
        hwif.resetproc(drive);
    return ide_step::started;
}

// Reads the error register into the count of the request in service.
void weigh_error(ide_drive& drive, request& rq, u8 status, u8 err, bool& done)
{
    // Without the error bit, or for other media, the count is left alone and ide_error just adds
    // its usual one.
    if (!(status & ata_status::error) || drive.media != ide_media::disk)
        return;
    // An exact comparison: an abort that comes with other bits falls through to the tests below.
    if (err == ata_error::aborted) {
        if (drive.uses_lba() && drive_status(drive) == lba_abort_status)
            done = true;
    } else if ((err & (ata_error::bad_block | ata_error::aborted)) ==
               (ata_error::bad_block | ata_error::aborted)) {
        // an interface CRC error: simply try again
    } else if (err & (ata_error::bad_block | ata_error::uncorrectable)) {
        // ide_error tests the count right after this, so a bad or uncorrectable sector fails at
        // once, without a retry.
        rq.error_count = give_up_errors;
    } else if (err & ata_error::no_track0) {
        // An even count becomes odd: 0 turns into 1, which recalibrates, but 2 turns into 3, which
        // resets.
        rq.error_count |= recalibrate_due;
    }
}

} // namespace

// Returns the error register, or 0 when it was not read. The caller's interrupt state is put back
// before the return.
u8 ide_dump_status(ide_drive& drive, const char* message, u8 status)
{
    u32 saved = irq_save();
    irq_enable();
    printk("%s: %s: status=0x%02x", drive.name, message, status);
    printk(" { ");
    // While busy is set the other status bits mean nothing, so they are not printed; for the same
    // reason the error register is read only when busy is clear.
    if (status & ata_status::busy) {
        printk("Busy ");
    } else {
        for (const bit_name& bit : status_names)
            if (status & bit.bit)
                printk("%s", bit.name);
    }
    printk("}\n");
    u8 err = 0;
    if ((status & (ata_status::busy | ata_status::error)) == ata_status::error) {
        err = ide_in(*drive.hwif, ide_port::error);
        printk("%s: %s: error=0x%02x", drive.name, message, err);
        if (drive.media == ide_media::disk) {
            print_error_bits(err);
            bool addressed =
                (err & (ata_error::bad_block | ata_error::aborted)) == ata_error::bad_block ||
                (err & (ata_error::uncorrectable | ata_error::id_not_found | ata_error::no_address_mark));
            if (addressed)
                print_failed_address(drive);
        }
        printk("\n");
    }
    irq_restore(saved);
    return err;
}

// Each failure adds one to the request's count, whose value picks the remedy. Plain errors from 0
// on give: retry at 0, recalibrate at 1, retry at 2, reset at 3, the same round for 4 to 7, and
// the end at 8.
ide_step ide_error(ide_drive& drive, const char* message, u8 status)
{
    u8 err = ide_dump_status(drive, message, status);
    request* rq = group_of(drive).rq;
    if (!rq)
        return ide_step::stopped;
    // A drive command is not retried: its issuer gets the status and error as they are.
    if (rq->cmd == io_command::drive_command) {
        rq->error_count = 1;
        ide_end_drive_cmd(drive, status, err);
        return ide_step::stopped;
    }
    if ((status & ata_status::busy) || ((status & ata_status::write_fault) && !drive.nowerr)) {
        // Forces a reset whatever the count was: 0 becomes 3 and 4 becomes 7. A third such failure
        // finds 8, makes it 11 and ends the request.
        rq->error_count |= reset_due;
    } else {
        bool done = false;
        weigh_error(drive, *rq, status, err, done);
        if (done)
            return ide_step::stopped;
        // Not for writes, where the drive is waiting to be given data and has none to hand over.
        if ((status & ata_status::data_request) && rq->cmd != io_command::write &&
            drive.media == ide_media::disk)
            drain_drive(drive);
    }
    // Status is read afresh, since draining may already have ended the data phase.
    if (drive_status(drive) & (ata_status::busy | ata_status::data_request))
        ide_out(*drive.hwif, ide_port::command, ata_command::idle_immediate);

    if (rq->error_count >= give_up_errors) {
        ide_end_failed(drive);
        return ide_step::stopped;
    }
    if ((rq->error_count & reset_due) == reset_due) {
        // Counted before the reset starts, so 3 moves on to 4 and the next plain error is retried
        // rather than reset again.
        rq->error_count++;
        return ide_do_reset(drive);
    }
    if (rq->error_count & recalibrate_due)
        drive.pending.set(ide_special::recalibrate);
    rq->error_count++;
    return ide_step::stopped;
}

// Starts with the gentler device reset where the drive is not a disk.
ide_step ide_do_reset(ide_drive& drive)
{
    return do_reset(drive, true);
}
