// The disk subdriver: ATA disks and CompactFlash cards, read and written by PIO, a sector or a multiple
// block for each interrupt, addressed by LBA or by cylinder, head and sector.

#include "ide_internal.h"

#include <kavro/abi/block.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/inode.h>

namespace {

// Carries out read and write requests on an ATA disk and sets the drive up for them.
// idedisk_attach_all claims each disk and works out its geometry; from then on the IDE core calls
// in through ide_disk_subdriver. idedisk_start_rw loads the address and issues the command, and
// interrupt handlers move the data, returning started while they expect another interrupt and
// stopped otherwise. A nonzero multcount selects multiple-block commands, and it changes only when
// the drive has accepted a new mode or is about to be reset.
constexpr u16 capability_lba = 1 << 9;
constexpr u16 multiple_valid = 1 << 8;
constexpr u8 write_done_status = ata_status::ready | ata_status::seek_done;
constexpr u8 read_bad_status = ata_status::busy | ata_status::error;
constexpr u8 setup_bad_status = ata_status::busy | ata_status::data_request | ata_status::error;
constexpr unsigned most_heads = 16;

u32 lba_capacity_of(const u16* id)
{
    // The low half comes first: words 0x1000 and 0x0002 make 0x21000 sectors.
    return id[identify::lba_capacity] | u32{id[identify::lba_capacity + 1]} << 16;
}

// Some drives give an LBA count that does not match their geometry, or has its halves swapped.
bool lba_capacity_is_ok(u16* id)
{
    u32 lba = lba_capacity_of(id);
    u32 cylinders = id[identify::cylinders], heads = id[identify::heads], sectors = id[identify::sectors];
    // Large drives report a fixed geometry of 16383 cylinders, or 4092 with 16383 current ones,
    // whatever their real size. Their LBA count cannot match it and needs only to be no smaller:
    // with 16 heads, at least 16514064.
    if ((cylinders == 16383 || (cylinders == 4092 && id[identify::current_cylinders] == 16383)) &&
        sectors == 63 && (heads == 15 || heads == 16) && lba >= 16383 * 63 * heads)
        return true;
    u32 chs = cylinders * heads * sectors;
    // The subtraction is unsigned, so an LBA count below the geometry wraps to a huge number and
    // fails as well. For 1024 cylinders, 16 heads and 63 sectors, chs is 1032192: a count of
    // 1050000 is 17808 above it and passes, while 1000000 is refused.
    if (lba - chs < chs / 10)
        return true;
    u32 swapped = lba >> 16 | lba << 16;
    if (swapped - chs < chs / 10) {
        // The halves are put right in the identify data itself, because init_capacity reads the
        // count from there again.
        id[identify::lba_capacity] = swapped;
        id[identify::lba_capacity + 1] = swapped >> 16;
        return true;
    }
    return false;
}

void init_capacity(ide_drive& drive)
{
    u32 capacity = drive.cyl * drive.head * drive.sect;
    // The LBA bit goes off first and comes back only if the drive claims LBA and its count is
    // believable. Otherwise the capacity stays the product of the geometry, and addresses go out
    // as cylinder, head and sector.
    drive.select &= ~ide_select_lba;
    if ((drive.id[identify::capabilities] & capability_lba) && lba_capacity_is_ok(drive.id)) {
        capacity = lba_capacity_of(drive.id);
        // Cylinders are recalculated to cover the LBA capacity; a geometry with a zero in it is
        // left alone, since it cannot be divided by.
        if (drive.head && drive.sect)
            drive.cyl = capacity / (drive.head * drive.sect);
        drive.select |= ide_select_lba;
    }
    drive.capacity = capacity;
}

u32 idedisk_capacity(ide_drive& drive)
{
    return drive.capacity - drive.sector_offset;
}

void swap_words(void* buffer, size_t sectors)
{
    u16* words = static_cast<u16*>(buffer);
    for (size_t i = 0; i < sectors * SECTOR_SIZE / 2; i++)
        words[i] = __builtin_bswap16(words[i]);
}

void read_sectors(ide_drive& drive, void* buffer, u32 sectors)
{
    ide_input_data(drive, buffer, sectors * words_per_sector);
    if (drive.bswap)
        swap_words(buffer, sectors);
}

// The caller's data is left as it was.
void write_sectors(ide_drive& drive, void* buffer, u32 sectors)
{
    // The data is swapped in place for the transfer and swapped back after it, so the buffer must
    // be writable and nobody may read it meanwhile.
    if (drive.bswap)
        swap_words(buffer, sectors);
    ide_output_data(drive, buffer, sectors * words_per_sector);
    if (drive.bswap)
        swap_words(buffer, sectors);
}

// Takes one sector for each interrupt, or up to multcount sectors, which may be spread over
// several buffers. With multcount 8 and buffers of two sectors, one interrupt fills four buffers.
// Progress is recorded after each piece, so the request shows what is still missing.
ide_step read_intr(ide_drive& drive)
{
    ide_hwgroup& group = group_of(drive);
    u8 status = drive_status(drive);
    if (!status_ok(status, ata_status::data_request, read_bad_status)) {
        // Neither data nor an error means that the drive is not ready yet, so the handler is set
        // again and the request left as it is.
        if (status & (ata_status::error | ata_status::data_request))
            return ide_error(drive, "read_intr", status);
        ide_rearm(drive, read_intr, wait_command);
        return ide_step::started;
    }
    request& rq = *group.rq;
    u32 block = drive.multcount;
    do {
        u32 count = block ? min(block, rq.cur_sectors) : 1;
        if (block)
            block -= count;
        read_sectors(drive, rq.data, count);
        rq.sector += count;
        rq.data += count * SECTOR_SIZE;
        rq.error_count = 0;
        rq.nr_sectors -= count;
        rq.cur_sectors -= count;
        // Saved before ide_end_request is called, because the request may be finished there;
        // whether to stop is decided from this copy.
        u32 left = rq.nr_sectors;
        if (rq.cur_sectors == 0)
            ide_end_request(true, group);
        // The last block may be short: with 5 sectors left and multcount 8, the loop must end here
        // although block is still 3.
        if (left == 0)
            return ide_step::stopped;
    } while (block > 0);
    ide_rearm(drive, read_intr, wait_command);
    return ide_step::started;
}

// Runs after each single sector. The one the drive has just taken is still counted in nr_sectors,
// so after an error the request still points at it. start_write sends the first sector, and this
// handler sends the others.
ide_step write_intr(ide_drive& drive)
{
    ide_hwgroup& group = group_of(drive);
    request& rq = *group.rq;
    u8 status = drive_status(drive);
    if (!status_ok(status, write_done_status, drive.bad_wstat)) {
        printk("%s: write_intr error1: nr_sectors=%ld, stat=0x%02x\n", drive.name,
               static_cast<long>(rq.nr_sectors), status);
        return ide_error(drive, "write_intr", status);
    }
    // The drive asks for the next sector, or says that the last one is written.
    if ((rq.nr_sectors == 1) == bool(status & ata_status::data_request))
        return ide_step::stopped;
    rq.sector++;
    rq.data += SECTOR_SIZE;
    rq.error_count = 0;
    rq.nr_sectors--;
    rq.cur_sectors--;
    u32 left = rq.nr_sectors;
    if (rq.cur_sectors == 0)
        ide_end_request(true, group);
    if (!left)
        return ide_step::stopped;
    write_sectors(drive, rq.data, 1);
    ide_rearm(drive, write_intr, wait_command);
    return ide_step::started;
}

// Sends one multiple block from the group's copy of the request. True when the buffers ran out first.
bool multwrite(ide_drive& drive, u32 block)
{
    ide_hwgroup& group = group_of(drive);
    request& copy = group.wrq;
    do {
        // A piece ends where the block or the current buffer ends, whichever comes first. A block
        // of 8 sectors over buffers of two takes four passes.
        u32 count = min(block, copy.cur_sectors);
        block -= count;
        write_sectors(drive, copy.data, count);
        irq_guard guard;
        copy.nr_sectors -= count;
        // Nothing is left to send. This gives false like a full block does; multwrite_intr tells
        // the two apart by looking at nr_sectors in the copy.
        if (static_cast<s32>(copy.nr_sectors) <= 0)
            return false;
        copy.cur_sectors -= count;
        // The buffer is used up, so the copy moves on to the next in the chain. The chain in the
        // real request is left for end_multiple_write.
        if (copy.cur_sectors == 0) {
            buffer_head* next = copy.bh->b_reqnext;
            if (!next) {
                printk("%s: buffer list corrupted (%ld, %ld, %d)\n", drive.name,
                       static_cast<long>(copy.cur_sectors), static_cast<long>(copy.nr_sectors), count);
                ide_end_request(false, group);
                return true;
            }
            copy.bh = next;
            copy.cur_sectors = next->b_size >> SECTOR_SHIFT;
            copy.data = next->b_data;
        } else {
            copy.data += count * SECTOR_SIZE;
        }
    } while (block > 0);
    return false;
}

// The buffers were written from the copy, so the request itself is brought up to date here.
void end_multiple_write(ide_hwgroup& group)
{
    // Ends the request buffer by buffer. ide_end_request changes group.rq when the request is
    // complete, so the loop compares against the pointer it began with and does not run on into
    // the next request.
    for (request* rq = group.rq; rq && group.rq == rq;) {
        u32 count = min(rq->cur_sectors, rq->nr_sectors);
        rq->nr_sectors -= count;
        rq->sector += count;
        ide_end_request(true, group);
    }
}

ide_step multwrite_intr(ide_drive& drive)
{
    ide_hwgroup& group = group_of(drive);
    u8 status = drive_status(drive);
    if (!status_ok(status, write_done_status, drive.bad_wstat))
        return ide_error(drive, "multwrite_intr", status);
    // A data request with sectors left asks for another block. No data request and no sectors left
    // means that the last block is written, and only then is the request reported as done.
    if (status & ata_status::data_request) {
        if (group.wrq.nr_sectors) {
            if (multwrite(drive, drive.multcount))
                return ide_step::stopped;
            ide_rearm(drive, multwrite_intr, wait_command);
            return ide_step::started;
        }
    } else if (!group.wrq.nr_sectors) {
        end_multiple_write(group);
    }
    return ide_step::stopped;
}

void set_address(ide_drive& drive, u32 block)
{
    ide_hwif& hwif = *drive.hwif;
    if (drive.uses_lba()) {
        // The block number is spread over four registers, lowest bits first. Block 0x1234567 puts
        // 0x67 in sector, 0x45 and 0x23 in the cylinder registers, and 1 in the head bits of
        // select.
        ide_out(hwif, ide_port::sector, block);
        ide_out(hwif, ide_port::cylinder_low, block >> 8);
        ide_out(hwif, ide_port::cylinder_high, block >> 16);
        ide_out(hwif, ide_port::select, (block >> 24 & ide_select_head) | drive.select);
        return;
    }
    // Sectors count from 1, heads and cylinders from 0. With 63 sectors and 16 heads, block 10000
    // lies on track 158, which is cylinder 9, head 14, and its sector is 46 + 1 = 47. A zero in
    // the geometry would divide by zero; has_valid_geometry turns such drives away.
    u32 track = block / drive.sect;
    u32 cylinder = track / drive.head;
    ide_out(hwif, ide_port::sector, block % drive.sect + 1);
    ide_out(hwif, ide_port::cylinder_low, cylinder);
    ide_out(hwif, ide_port::cylinder_high, cylinder >> 8);
    ide_out(hwif, ide_port::select, track % drive.head | drive.select);
}

ide_step start_write(ide_drive& drive, request& rq)
{
    ide_hwgroup& group = group_of(drive);
    // Unlike a read, a write does not begin with an interrupt: the drive raises data request when
    // it is ready for the first block, and that is waited for here.
    ide_out(*drive.hwif, ide_port::command,
            drive.multcount ? ata_command::write_multiple : ata_command::write);
    ide_step result;
    if (ide_wait_stat(result, drive, ata_status::data_request, drive.bad_wstat, wait_data_request)) {
        printk(KERN_ERR "%s: no DRQ after issuing %s\n", drive.name, drive.multcount ? "MULTWRITE" : "WRITE");
        return result;
    }
    if (!drive.unmaskirq)
        irq_disable();
    if (drive.multcount) {
        // multwrite uses up its request as it sends, so it works on a copy and the original stays
        // whole until the drive confirms the write.
        group.wrq = rq;
        // Set before the data goes out, because the drive may interrupt as soon as it has the
        // whole block.
        ide_set_handler(drive, multwrite_intr, wait_command, nullptr);
        if (multwrite(drive, drive.multcount)) {
            irq_guard guard;
            // The buffers ran out and the request has been ended, so no interrupt is wanted any
            // more. The handler and its timeout are taken back together.
            group.handler = nullptr;
            del_timer(group.timer);
            return ide_step::stopped;
        }
    } else {
        ide_set_handler(drive, write_intr, wait_command, nullptr);
        write_sectors(drive, rq.data, 1);
    }
    return ide_step::started;
}

ide_step idedisk_start_rw(ide_drive& drive, request& rq, u32 block)
{
    ide_hwif& hwif = *drive.hwif;
    if (hwif.port(ide_port::control))
        ide_out(hwif, ide_port::control, drive.ctl);
    ide_out(hwif, ide_port::sector_count, rq.nr_sectors);
    set_address(drive, block);
    if (rq.cmd == io_command::read) {
        // The read command can bring its interrupt at once, so the handler comes first.
        ide_set_handler(drive, read_intr, wait_command, nullptr);
        ide_out(hwif, ide_port::command, drive.multcount ? ata_command::read_multiple : ata_command::read);
        return ide_step::started;
    }
    if (rq.cmd == io_command::write)
        return start_write(drive, rq);
    printk(KERN_ERR "%s: bad command: %d\n", drive.name, to_underlying(rq.cmd));
    // An unknown command is ended as failed; left alone, it would stay at the head of the queue.
    ide_end_request(false, group_of(drive));
    return ide_step::stopped;
}

ide_step set_geometry_intr(ide_drive& drive)
{
    u8 status = drive_status(drive);
    // A drive that is not ready but shows no error is given another interrupt to finish in.
    // recal_intr makes no such allowance and treats a drive that is not ready as failed.
    if (status_ok(status, ata_status::ready, setup_bad_status))
        return ide_step::stopped;
    if (status & (ata_status::error | ata_status::data_request))
        return ide_error(drive, "set_geometry_intr", status);
    ide_set_handler(drive, set_geometry_intr, wait_command, nullptr);
    return ide_step::started;
}

ide_step recal_intr(ide_drive& drive)
{
    u8 status = drive_status(drive);
    if (!status_ok(status, ata_status::ready, setup_bad_status))
        return ide_error(drive, "recal_intr", status);
    return ide_step::stopped;
}

ide_step set_multmode_intr(ide_drive& drive)
{
    u8 status = drive_status(drive);
    if (status_ok(status, ata_status::ready, setup_bad_status)) {
        // The new count takes effect here, once the drive has accepted it. Used earlier, it would
        // make the handlers move blocks of a size that the drive does not use.
        drive.multcount = drive.mult_wanted;
    } else {
        // On refusal the driver falls back to single sectors and asks for a recalibration.
        drive.multcount = drive.mult_wanted = 0;
        drive.pending.set(ide_special::recalibrate);
        (void)ide_dump_status(drive, "set_multmode", status);
    }
    return ide_step::stopped;
}

// Starts one pending step for each call; the others wait for later calls. The order matters after
// a reset, when the drive must learn its geometry before it is asked to recalibrate.
ide_step idedisk_special(ide_drive& drive)
{
    ide_hwif& hwif = *drive.hwif;
    flags<ide_special>& pending = drive.pending;
    if (pending.test_and_clear(ide_special::set_geometry)) {
        ide_out(hwif, ide_port::sector, drive.sect);
        ide_out(hwif, ide_port::cylinder_low, drive.cyl);
        ide_out(hwif, ide_port::cylinder_high, drive.cyl >> 8);
        // The drive is told its highest head number, not the number of heads, so 16 heads go out
        // as 15. The LBA bit is masked out for this command.
        ide_out(hwif, ide_port::select, (drive.select | (drive.head - 1)) & ~ide_select_lba);
        ide_cmd(drive, ata_command::set_geometry, drive.sect, set_geometry_intr);
    } else if (pending.test_and_clear(ide_special::recalibrate)) {
        ide_cmd(drive, ata_command::recalibrate, drive.sect, recal_intr);
    } else if (pending.test_and_clear(ide_special::set_multmode)) {
        // A wish above the drive's own limit is cut down to it: 32 wanted on a drive that allows
        // 16 becomes 16.
        if (drive.id && drive.mult_wanted > (drive.id[identify::most_multiple] & 0xff))
            drive.mult_wanted = drive.id[identify::most_multiple] & 0xff;
        ide_cmd(drive, ata_command::set_multiple, drive.mult_wanted, set_multmode_intr);
    } else {
        u8 left = pending.raw();
        pending = {};
        printk(KERN_ERR "%s: bad special flag: 0x%02x\n", drive.name, left);
        return ide_step::stopped;
    }
    return ide_step::started;
}

void idedisk_pre_reset(ide_drive& drive)
{
    // A reset may lose the drive's settings, so geometry and head position are set again. Until
    // set_multmode_intr confirms a block size, transfers go by single sectors.
    drive.pending = ide_special::set_geometry | ide_special::recalibrate;
    drive.multcount = 0;
    // The wanted block size survives only for a drive that keeps its settings or uses DMA.
    if (!drive.keepsettings && !drive.using_dma)
        drive.mult_wanted = 0;
    if (drive.mult_wanted != drive.multcount)
        drive.pending.set(ide_special::set_multmode);
}

int idedisk_open(inode& node, file&, ide_drive& drive)
{
    // The count already includes this opener, so 1 means the first. In idedisk_release it has
    // already been lowered, and 0 means the last.
    if (drive.removable && drive.usage == 1) {
        check_disk_change(node.i_rdev);
        // A drive that refuses the lock command is not asked again, and the open succeeds all the
        // same.
        if (drive.doorlocking && ide_wait_cmd(drive, ata_command::door_lock, 0, 0, 0, nullptr))
            drive.doorlocking = false;
    }
    return 0;
}

void idedisk_release(inode& node, file*, ide_drive& drive)
{
    if (drive.removable && drive.usage == 0) {
        invalidate_buffers(node.i_rdev);
        if (drive.doorlocking && ide_wait_cmd(drive, ata_command::door_unlock, 0, 0, 0, nullptr))
            drive.doorlocking = false;
    }
}

int idedisk_media_change(ide_drive& drive)
{
    // A removable disk is always reported as changed, since nothing here asks the drive.
    return drive.removable;
}

int set_multcount(ide_drive& drive, int count)
{
    // An earlier change has not reached the drive yet, and its wanted count must not be
    // overwritten.
    if (drive.pending.has(ide_special::set_multmode))
        return -EBUSY;
    drive.mult_wanted = count;
    drive.pending.set(ide_special::set_multmode);
    (void)ide_wait_for_queue(drive);
    // The step runs from the queue, and multcount takes the new value only if the drive agreed. A
    // count that idedisk_special had to cut down ends here as -EIO too.
    return drive.multcount == count ? 0 : -EIO;
}

int set_nowerr(ide_drive& drive, int value)
{
    u32 saved;
    // The status mask is used by the write handlers, so it is changed only when the interface
    // group is quiet. On success saved holds the interrupt state to restore.
    if (ide_spin_wait_hwgroup(drive, saved))
        return -EBUSY;
    drive.nowerr = value;
    // With nowerr set, a write fault no longer counts as an error after a write.
    drive.bad_wstat = value ? ata_status::busy | ata_status::error
                            : ata_status::busy | ata_status::write_fault | ata_status::error;
    irq_restore(saved);
    return 0;
}

void add_disk_settings(ide_drive& drive)
{
    using enum setting_type;
    constexpr setting_mode rw = setting_mode::read_write, r = setting_mode::read;
    unsigned major = drive.hwif->major;
    unsigned first_minor = drive.unit() << ide_partition_bits;
    // Without identify data no multiple count is known, so the limit is 0 and the setting can only
    // be read.
    int most_multiple = drive.id ? drive.id[identify::most_multiple] & 0xff : 0;
    ide_add_setting(drive, "bios_cyl", rw, no_ioctl, no_ioctl, int_value, 0, 65535, 1, 1, &drive.bios_cyl,
                    nullptr);
    ide_add_setting(drive, "bios_head", rw, no_ioctl, no_ioctl, byte, 0, 255, 1, 1, &drive.bios_head,
                    nullptr);
    ide_add_setting(drive, "bios_sect", rw, no_ioctl, no_ioctl, byte, 0, 63, 1, 1, &drive.bios_sect, nullptr);
    ide_add_setting(drive, "bswap", r, no_ioctl, no_ioctl, byte, 0, 1, 1, 1, &drive.bswap, nullptr);
    ide_add_setting(drive, "multcount", drive.id ? rw : r, IDE_GET_MULTCOUNT, IDE_SET_MULTCOUNT, byte, 0,
                    most_multiple, 1, 2, &drive.multcount, set_multcount);
    ide_add_setting(drive, "nowerr", rw, IDE_GET_NOWERR, IDE_SET_NOWERR, byte, 0, 1, 1, 1, &drive.nowerr,
                    set_nowerr);
    // Read-ahead is kept by major, so drives on the same interface share this value, while the two
    // settings below belong to the minor.
    ide_add_setting(drive, "breada_readahead", rw, BLKRAGET, BLKRASET, int_value, 0, 255, 1, 2,
                    &read_ahead[major], nullptr);
    ide_add_setting(drive, "file_readahead", rw, BLKFRAGET, BLKFRASET, per_minor, 0, 0x7fffffff, 1, 1024,
                    &max_readahead[major][first_minor], nullptr);
    ide_add_setting(drive, "max_kb_per_request", rw, BLKSECTGET, BLKSECTSET, per_minor, 1, 255, 1, 2,
                    &max_sectors[major][first_minor], nullptr);
}

// Where the drive's own words disagree, the current translation wins, then a small head count.
void choose_geometry(ide_drive& drive)
{
    const u16* id = drive.id;
    // A geometry that was set earlier is kept at this point, and the BIOS values with it; if one
    // part is missing, all three are taken from the drive.
    if (!drive.cyl || !drive.head || !drive.sect) {
        drive.cyl = drive.bios_cyl = id[identify::cylinders];
        drive.head = drive.bios_head = id[identify::heads];
        drive.sect = drive.bios_sect = id[identify::sectors];
    }
    if ((id[identify::validity] & 1) && id[identify::current_cylinders] && id[identify::current_heads] &&
        id[identify::current_sectors] && id[identify::current_heads] <= most_heads) {
        drive.cyl = id[identify::current_cylinders];
        drive.head = id[identify::current_heads];
        drive.sect = id[identify::current_sectors];
    }
    // Still too many heads for the four head bits, so the drive's default geometry is used if its
    // own head count fits.
    if (drive.head > most_heads && id[identify::heads] >= 1 && id[identify::heads] <= most_heads) {
        drive.cyl = id[identify::cylinders];
        drive.head = id[identify::heads];
        drive.sect = id[identify::sectors];
    }
}

void idedisk_setup(ide_drive& drive)
{
    add_disk_settings(drive);
    u16* id = drive.id;
    // The settings above are offered even for a drive without identify data; geometry and capacity
    // then stay as they were.
    if (!id)
        return;
    const char* model = reinterpret_cast<const char*>(id + identify::model);
    if (drive.removable && !drive_is_flashcard(drive) && !(model[0] == 'W' && model[1] == 'D'))
        drive.doorlocking = true;
    if (gendisk* disks = drive.hwif->gd; disks && drive.removable)
        disks->unit_flags[drive.unit()] |= unit_removable;

    // Must come before init_capacity, which multiplies these values and then adjusts the
    // cylinders.
    choose_geometry(drive);
    init_capacity(drive);
    u32 capacity = idedisk_capacity(drive);
    // Stretches the BIOS cylinders to cover the disk unless the geometry was forced. For 20000000
    // sectors with 63 sectors and 16 heads, 16383 cylinders become 20000000 / 63 / 16 = 19841.
    if (capacity >= drive.bios_cyl * drive.bios_head * drive.bios_sect && !drive.forced_geom &&
        drive.bios_sect && drive.bios_head)
        drive.bios_cyl = capacity / drive.bios_sect / drive.bios_head;
    printk(KERN_INFO "%s: %.40s, %ldMB w/%dkB Cache, CHS=%d/%d/%d", drive.name, model,
           static_cast<long>(capacity / 2048), id[identify::buffer_size] / 2, drive.bios_cyl, drive.bios_head,
           drive.bios_sect);
    printk("\n");

    drive.multcount = 0;
    if (id[identify::most_multiple] & 0xff) {
        // A drive found in multiple mode is told to leave it: the step is queued with a wanted
        // count of 0, so drive and driver both begin with single sectors.
        drive.mult_wanted = 0;
        if ((id[identify::current_multiple] & multiple_valid) && (id[identify::current_multiple] & 0xff))
            drive.pending.set(ide_special::set_multmode);
    }
    drive.no_io_32bit = id[identify::io_32bit] != 0;
}

// Without a usable geometry no sector can be addressed, and capacity would divide by zero.
bool has_valid_geometry(const ide_drive& drive)
{
    if (!drive.head || !drive.sect)
        return false;
    // More than 16 heads do not fit in a head address, but under LBA the head count is not used
    // for addressing.
    return drive.head <= most_heads || drive.uses_lba();
}

int idedisk_cleanup(ide_drive& drive)
{
    return ide_unregister_subdriver(drive);
}

constinit ide_subdriver ide_disk_subdriver = {
    .name = "ide-disk",
    .version = "1.09",
    .media = ide_media::disk,
    .supports_dma = true,
    .do_request = idedisk_start_rw,
    .open = idedisk_open,
    .release = idedisk_release,
    .media_change = idedisk_media_change,
    .pre_reset = idedisk_pre_reset,
    .capacity = idedisk_capacity,
    .special = idedisk_special,
    .proc = idedisk_proc,
};

constinit ide_module ide_disk_module_record = {
    .kind = ide_module_kind::driver,
    .init = idedisk_attach_all,
    .subdriver = &ide_disk_subdriver,
};

} // namespace

int idedisk_attach_all()
{
    // Drives that could not be taken on are counted, and the count is handed to the scan so that
    // it can get past them; otherwise the same drive could come up for ever.
    for (unsigned failed = 0;;) {
        ide_drive* found = ide_scan_devices(ide_media::disk, "ide-disk", nullptr, failed);
        if (!found)
            break;
        ide_drive& drive = *found;
        if (ide_register_subdriver(drive, ide_disk_subdriver, 1)) {
            printk(KERN_ERR "ide-disk: %s: Failed to register the driver with the IDE core\n", drive.name);
            failed++;
            continue;
        }
        idedisk_setup(drive);
        // Checked after idedisk_setup, which fills in the geometry and may turn on LBA. A drive
        // that fails is unregistered and counted with the failures.
        if (!has_valid_geometry(drive)) {
            printk(KERN_ERR "%s: INVALID GEOMETRY: %d PHYSICAL HEADS?\n", drive.name, drive.head);
            (void)idedisk_cleanup(drive);
            failed++;
        }
    }
    (void)ide_register_module(ide_disk_module_record);
    return 0;
}
