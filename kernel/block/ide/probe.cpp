// Finding drives, and making interfaces of them: the probe, the interrupt autoprobe, hardware groups,
// the block major and the disk records of each interface, and the removal of an interface.
//
// The probe runs in the boot thread, or in the task that registers an interface, with interrupts on:
// its waits are polled, and the tick must advance.

#include "ide_internal.h"

#include <asm/delay.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/superblock.h>

// Finds drives by polled commands to their ports, turns the interfaces that answer into block
// devices, and takes such interfaces down again. The work has two stages: probing fills in
// `present`, the identities and perhaps the interrupt line, and only afterwards is an interface
// bound to a major, a line, a hardware group and a disk record. The group is what the interrupt
// handler and the timer are given, and its rings of interfaces and drives are changed with
// interrupts off. Removal drops cached data and proc entries first, then the line, the ports, the
// ring links and the tables of the major.
ide_module* ide_probe;

namespace {

// The order of the values matters, because `probe_with_both` compares them as numbers. `no_answer`
// (1) lies below `refused` (2), so a drive that timed out is not asked the packet question, while
// `skipped` (4) lies above it and goes straight on to IDENTIFY PACKET.
enum class probe_result : int {
    identified = 0,
    no_answer = 1,
    refused = 2,
    nothing_there = 3,
    skipped = 4,
};

constexpr u32 identify_timeout = 1500;
constexpr u32 identify_packet_timeout = 500;
constexpr u8 usual_read_ahead = 8;
constexpr int usual_max_readahead = 31;
constexpr const char* nest_model = "E X A B Y T E N E S T";
// These two ports may lie apart from the task file registers, so they are checked, claimed and
// released singly. A number of 0 means that the interface has no such port.
constexpr ide_port extra_ports[] = {ide_port::control, ide_port::interrupt_acknowledge};

constinit ide_module ide_probe_module_record = {.kind = ide_module_kind::probe, .init = ide_probe_interfaces};

// An autoprobe that an earlier attempt left open is closed before the next starts.
bool irq_probe_open;
// Has a meaning only while `irq_probe_open` is true. One cookie serves the whole file, so two
// autoprobes cannot overlap.
u32 irq_probe_cookie;

void start_irq_probe()
{
    if (irq_probe_open)
        (void)probe_irq_off(irq_probe_cookie);
    irq_probe_cookie = probe_irq_on();
    irq_probe_open = true;
}

int finish_irq_probe()
{
    // Cleared here so that the next `start_irq_probe` does not close the same probe twice.
    irq_probe_open = false;
    return probe_irq_off(irq_probe_cookie);
}

char* model_of(ide_drive& drive)
{
    return reinterpret_cast<char*>(drive.id + identify::model);
}

void classify_packet_device(ide_drive& drive)
{
    const char* model = model_of(drive);
    printk("ATAPI ");
    // Bits 8 to 12 hold the device type: a configuration word of 0x8580 gives 0x85 & 0x1f = 5.
    unsigned type = (drive.id[identify::configuration] >> 8) & 0x1f;
    bool floppy = false;
    // Type 0 does not settle the matter. A model that names CD-ROM, or a drive already set to
    // cdrom, gets the cdrom type, and the rest are taken for floppies. The fragments such as
    // "oppy" decide only whether the doubt is printed.
    if (type == 0) {
        if (!strstr(model, "CD-ROM")) {
            if (!strstr(model, "oppy") && !strstr(model, "poyp") && !strstr(model, "ZIP"))
                printk("cdrom or floppy?, assuming ");
            if (drive.media != ide_media::cdrom) {
                printk("FLOPPY");
                floppy = true;
            }
        }
        if (!floppy)
            type = to_underlying(ide_media::cdrom);
    }
    if (type == to_underlying(ide_media::cdrom)) {
        drive.removable = true;
        printk("CDROM");
    } else if (type == to_underlying(ide_media::tape)) {
        printk("TAPE");
    } else if (type == to_underlying(ide_media::optical)) {
        printk("OPTICAL");
        drive.removable = true;
    } else if (!floppy) {
        printk("UNKNOWN (type %d)", type);
    }
    printk(" drive\n");
    // For a floppy `type` is still 0 here, so the cast relies on `ide_media` using the numbers of
    // the device type field.
    drive.media = static_cast<ide_media>(type);
}

// Reads the answer to IDENTIFY with interrupts off, so that the data cannot be disturbed.
void read_identity(ide_drive& drive)
{
    // The caller holds an `irq_guard`, so the allocation must not sleep.
    u16* id = static_cast<u16*>(kmalloc(SECTOR_SIZE, MEM_ATOMIC));
    if (!id) {
        // The data must leave the drive all the same; without memory the drive stays absent.
        u32 scratch[words_per_sector];
        ide_input_data(drive, scratch, words_per_sector);
        return;
    }
    ide_input_data(drive, id, words_per_sector);
    // The earlier identity is freed only after the new one has been read in full, so a second
    // identify neither leaks a block nor leaves a stale pointer.
    kfree(drive.id);
    drive.id = id;
}

// Turns the raw words into a usable drive: puts the texts in order, marks the drive present and
// picks its media. It does nothing when `read_identity` had no memory and no earlier identity
// exists.
void classify(ide_drive& drive, u8 command)
{
    if (!drive.id)
        return;
    u16* id = drive.id;
    if (!drive.forced_lun)
        drive.last_lun = id[identify::last_lun] & 7;
    char* model = model_of(drive);
    // Identify text normally arrives with the two bytes of each word exchanged. A packet device
    // whose raw model already begins with "NE", "FX" or "Pi" has sent it in plain order, and a
    // swap would turn "NE" into "EN".
    bool swap_text =
        !(command == ata_command::identify_packet &&
          (strncmp(model, "NE", 2) == 0 || strncmp(model, "FX", 2) == 0 || strncmp(model, "Pi", 2) == 0));
    ide_fixstring(reinterpret_cast<u8*>(model), identify::model_length, swap_text);
    ide_fixstring(reinterpret_cast<u8*>(id + identify::firmware), identify::firmware_length, swap_text);
    ide_fixstring(reinterpret_cast<u8*>(id + identify::serial_number), identify::serial_number_length,
                  swap_text);
    // The drive keeps its identity without being marked present. `probe_for_drive` recognises the
    // same model text and goes on to `enable_nest`.
    if (strstr(model, nest_model))
        return;
    model[identify::model_length - 1] = 0;
    printk("%s: %s, ", drive.name, model);
    drive.present = true;
    if (command == ata_command::identify_packet)
        return classify_packet_device(drive);

    constexpr u16 configuration_removable = 0x80;
    if (id[identify::configuration] & configuration_removable)
        drive.removable = true;
    // Beside a flash card, a mate that is not one itself is ruled out. The mate's unit is 0 ^ 1 =
    // 1 or 1 ^ 1 = 0, and `noprobe` matters when it is unit 1, whose turn to be probed is still to
    // come.
    if (drive_is_flashcard(drive)) {
        ide_drive& mate = drive.hwif->drives[drive.unit() ^ 1];
        if (!mate.ata_flash) {
            mate.present = false;
            mate.noprobe = true;
        }
    }
    drive.media = ide_media::disk;
    printk("ATA DISK drive\n");
}

// Sends one identify command to the drive, which the caller must have selected, and polls until it
// ends. If the interface has no known line, the interrupt raised by this same command is used to
// find it.
probe_result try_to_identify(ide_drive& drive, u8 command)
{
    ide_hwif& hwif = *drive.hwif;
    bool has_control = hwif.port(ide_port::control);
    // The autoprobe needs the control port, where the drive's interrupt is enabled and masked.
    // Without that port a line of 0 is left for `hwif_init` to fill in.
    bool autoprobe = has_control && !hwif.irq;
    ide_port polled = ide_port::status;
    if (has_control) {
        if (autoprobe) {
            start_irq_probe();
            ide_out(hwif, ide_port::control, drive.ctl);
        }
        ide_delay_50ms();
        u8 alternate = ide_in(hwif, ide_port::alternate_status);
        u8 status = ide_in(hwif, ide_port::status);
        // Reading the status register acknowledges a pending interrupt and reading the alternate
        // one does not, so the alternate is preferred for polling. It is used only if both agree,
        // leaving out the index bit, which may change between the two reads.
        if ((alternate ^ status) & ~ata_status::index)
            printk("%s: probing with STATUS(0x%02x) instead of ALTSTATUS(0x%02x)\n", drive.name, status,
                   alternate);
        else
            polled = ide_port::alternate_status;
    } else {
        ide_delay_50ms();
    }

    ide_out(hwif, ide_port::command, command);
    u32 deadline = jiffies + (command == ata_command::identify ? identify_timeout : identify_packet_timeout);
    do {
        if (time_after(jiffies, deadline)) {
            if (autoprobe)
                (void)finish_irq_probe();
            return probe_result::no_answer;
        }
        // The first look at the busy bit comes 50 ms after the command, which gives the drive time
        // to raise it.
        ide_delay_50ms();
    } while (ide_in(hwif, polled) & ata_status::busy);
    ide_delay_50ms();

    probe_result result = probe_result::refused;
    // Data are taken only with the request bit set and busy and error clear. Otherwise the result
    // stays `refused`, and the packet command gets its chance.
    if (status_ok(ide_in(hwif, ide_port::status), ata_status::data_request,
                  ata_status::busy | ata_status::error)) {
        {
            irq_guard guard;
            read_identity(drive);
            (void)ide_in(hwif, ide_port::status);
        }
        classify(drive, command);
        result = probe_result::identified;
    }
    if (autoprobe) {
        int irq = finish_irq_probe();
        if (irq > 0) {
            // Stored for the whole interface, so later identify commands on either drive find a
            // line and start no autoprobe.
            hwif.irq = irq;
            // Once more with the drive's interrupt masked, to leave no line pending.
            start_irq_probe();
            ide_out(hwif, ide_port::control, drive.ctl | ide_ctl_mask_interrupt);
            udelay(5);
            (void)finish_irq_probe();
            start_irq_probe();
            (void)finish_irq_probe();
            (void)ide_in(hwif, ide_port::status);
        } else {
            printk("%s: IRQ probe failed (%ld)\n", drive.name, static_cast<long>(irq));
        }
    }
    return result;
}

void reset_packet_drive(ide_drive& drive)
{
    ide_hwif& hwif = *drive.hwif;
    printk("%s: no response (status = 0x%02x), resetting drive\n", drive.name,
           ide_in(hwif, ide_port::status));
    ide_delay_50ms();
    ide_out(hwif, ide_port::select, drive.select);
    ide_delay_50ms();
    ide_out(hwif, ide_port::command, ata_command::device_reset);
    u32 start = jiffies;
    while ((ide_in(hwif, ide_port::status) & ata_status::busy) && time_before(jiffies, start + wait_reset))
        ide_delay_50ms();
}

// Selects the drive, checks that something is there and sends the command up to three times: a
// second time after any failure, and a third after a reset when a packet command timed out. Once
// unit 1 has been selected, unit 0 is selected again before the return.
probe_result do_probe(ide_drive& drive, u8 command)
{
    ide_hwif& hwif = *drive.hwif;
    if (drive.present && drive.media != ide_media::disk && command == ata_command::identify)
        return probe_result::skipped;
    ide_delay_50ms();
    ide_select(drive);
    ide_delay_50ms();
    // Where no drive answers, the select register does not read back what was written. A drive
    // marked present beforehand is tried all the same.
    if (ide_in(hwif, ide_port::select) != drive.select && !drive.present) {
        if (drive.unit()) {
            ide_select(hwif.drives[0]);
            ide_delay_50ms();
        }
        return probe_result::nothing_there;
    }

    probe_result result = probe_result::nothing_there;
    // The ready bit is demanded only for plain IDENTIFY to a drive not yet known. Packet devices
    // may keep it clear until they get a packet command, so theirs is sent regardless.
    if (status_ok(ide_in(hwif, ide_port::status), ata_status::ready, ata_status::busy) || drive.present ||
        command == ata_command::identify_packet) {
        result = try_to_identify(drive, command);
        if (result != probe_result::identified)
            result = try_to_identify(drive, command);
        if (result == probe_result::no_answer && command == ata_command::identify_packet &&
            drive.autotune != ide_autotune::never) {
            reset_packet_drive(drive);
            result = try_to_identify(drive, command);
        }
        if (result == probe_result::no_answer)
            printk("%s: no response (status = 0x%02x)\n", drive.name, ide_in(hwif, ide_port::status));
        (void)ide_in(hwif, ide_port::status);
    }
    if (drive.unit()) {
        ide_select(hwif.drives[0]);
        ide_delay_50ms();
        (void)ide_in(hwif, ide_port::status);
    }
    return result;
}

// The second result can be dropped, since `classify` has already left what it found in the drive.
void probe_with_both(ide_drive& drive)
{
    if (to_underlying(do_probe(drive, ata_command::identify)) >= to_underlying(probe_result::refused))
        (void)do_probe(drive, ata_command::identify_packet);
}

// A drive that hides until it is told a vendor's command.
void enable_nest(ide_drive& drive)
{
    ide_hwif& hwif = *drive.hwif;
    printk("%s: enabling %s -- ", hwif.name, model_of(drive));
    ide_select(drive);
    ide_delay_50ms();
    ide_out(hwif, ide_port::command, ata_command::vendor_enable);
    u32 start = jiffies;
    while (ide_in(hwif, ide_port::status) & ata_status::busy) {
        if (time_after(jiffies, start + wait_reset)) {
            printk("failed (timeout)\n");
            return;
        }
        ide_delay_50ms();
    }
    ide_delay_50ms();
    u8 status = ide_in(hwif, ide_port::status);
    if (status & (ata_status::busy | ata_status::data_request | ata_status::error))
        printk("failed (status = 0x%02x)\n", status);
    else
        printk("success\n");
    probe_with_both(drive);
}

void probe_for_drive(ide_drive& drive)
{
    if (drive.noprobe)
        return;
    probe_with_both(drive);
    if (drive.id && strstr(model_of(drive), nest_model))
        enable_nest(drive);
    // What remains is a drive marked present beforehand that has no identity. A disk keeps the
    // geometry it was given, a cdrom is accepted, and other media make the drive absent.
    if (!drive.present || drive.id)
        return;
    if (drive.media == ide_media::disk)
        printk("%s: non-IDE drive, CHS=%d/%d/%d\n", drive.name, drive.cyl, drive.head, drive.sect);
    else if (drive.media == ide_media::cdrom)
        printk("%s: ATAPI cdrom (?)\n", drive.name);
    else
        drive.present = false;
}

bool ports_in_use(const ide_hwif& hwif)
{
    for (size_t i = 0; i < ide_task_file_ports; i++)
        if (u16 port = hwif.io_ports.numbers[i]; port && ide_platform_ops->check_region(port, 1))
            return true;
    for (ide_port extra : extra_ports)
        if (u16 port = hwif.port(extra); port && ide_platform_ops->check_region(port, 1))
            return true;
    return false;
}

void hwif_claim_ports(ide_hwif& hwif)
{
    // With data at 0x1f0 and status at 0x1f7, 0x1f0 | 7 = 0x1f7, and the task file is claimed as
    // one region. `straight8` records this, because `hwif_unregister` must release in the same
    // pieces.
    if ((hwif.port(ide_port::data) | 7) == hwif.port(ide_port::status)) {
        ide_platform_ops->request_region(hwif.port(ide_port::data), ide_task_file_ports, hwif.name);
        hwif.straight8 = true;
    } else {
        for (size_t i = 0; i < ide_task_file_ports; i++)
            if (u16 port = hwif.io_ports.numbers[i])
                ide_platform_ops->request_region(port, 1, hwif.name);
        hwif.straight8 = false;
    }
    for (ide_port extra : extra_ports)
        if (u16 port = hwif.port(extra))
            ide_platform_ops->request_region(port, 1, hwif.name);
}

// Both interfaces of such a pair use the same ports. Once the mate is present it has claimed them,
// so a check would report a conflict and a second claim would count them twice.
bool shares_with_present_mate(const ide_hwif& hwif)
{
    return hwif.chipset == ide_chipset::four_drives && hwif.mate && hwif.mate->present;
}

void probe_hwif(ide_hwif& hwif)
{
    if (hwif.noprobe)
        return;
    if (!shares_with_present_mate(hwif) && ports_in_use(hwif)) {
        bool any = false;
        for (ide_drive& drive : hwif.drives) {
            if (drive.present) {
                drive.present = false;
                printk("%s: ERROR, PORTS ALREADY IN USE\n", drive.name);
                any = true;
            }
        }
        if (!any)
            printk("%s: ports already in use, skipping probe\n", hwif.name);
        return;
    }

    u32 saved = irq_save();
    irq_enable();
    for (ide_drive& drive : hwif.drives) {
        probe_for_drive(drive);
        // The first drive found marks the interface present and claims its ports. The second finds
        // the mark set, so the claim happens once.
        if (drive.present && !hwif.present) {
            hwif.present = true;
            if (!shares_with_present_mate(hwif))
                hwif_claim_ports(hwif);
        }
    }
    // The reset bit reaches both drives, so this waits until both have been probed. It is held for
    // 10 microseconds, and the loop sleeps 50 ms before its first look at busy.
    if (hwif.port(ide_port::control) && hwif.reset) {
        printk("%s: reset\n", hwif.name);
        ide_out(hwif, ide_port::control, ide_ctl_usual | ide_ctl_reset);
        udelay(10);
        ide_out(hwif, ide_port::control, ide_ctl_usual);
        u32 start = jiffies;
        do {
            ide_delay_50ms();
        } while ((ide_in(hwif, ide_port::status) & ata_status::busy) &&
                 time_before(jiffies, start + wait_reset));
    }
    irq_restore(saved);
    // Tuning follows the reset, which could otherwise undo the mode just set.
    for (ide_drive& drive : hwif.drives)
        if (drive.present && drive.autotune == ide_autotune::tune && hwif.tuneproc)
            hwif.tuneproc(drive, 255);
}

// Interfaces on one line, or serialized with each other, share a group. 0, or 1 when the line
// could not be had.
int init_irq(ide_hwif& hwif)
{
    // Allocated before interrupts go off, since this allocation may sleep. If an existing group is
    // joined, `owned` frees the unused one on return, and a failed allocation then does no harm.
    owned<ide_hwgroup> fresh(kmalloc_object<ide_hwgroup>(MEM_KERNEL));
    ide_hwif* match = nullptr;
    {
        irq_guard guard;
        hwif.hwgroup = nullptr;
        for (ide_hwif& other : ide_hwifs) {
            if (&other == &hwif || !other.hwgroup)
                continue;
            bool matches = false;
            if (other.irq == hwif.irq) {
                other.sharing_irq = hwif.sharing_irq = true;
                // Two PCI interfaces may keep separate groups on one line, because their handlers
                // are installed as shared. If either is not PCI, they must share a group.
                if (other.chipset != ide_chipset::pci || hwif.chipset != ide_chipset::pci)
                    matches = true;
            }
            if (hwif.serialized && hwif.mate && hwif.mate->irq == other.irq)
                matches = true;
            if (other.serialized && other.mate && other.mate->irq == hwif.irq)
                matches = true;
            if (!matches)
                continue;
            if (match && match->hwgroup != other.hwgroup)
                printk("%s: potential irq problem with %s and %s\n", hwif.name, other.name, match->name);
            // A match on another line gives way to a later match, and one on the same line is
            // kept. With `hwif` on 15, a match on 14 is replaced by a later one on 15.
            if (!match || match->irq != hwif.irq)
                match = &other;
        }
    }
    ide_hwgroup* group = match ? match->hwgroup : fresh.get();
    if (!group)
        return 1;
    // Set up before the line is claimed, since `ide_intr` may be called with this group from that
    // moment.
    if (!match)
        timer_init<ide_timer_expiry>(group->timer, *group);

    // A match on the same line means that the group's handler is already installed there. A group
    // joined through serialization needs the handler on this line as well.
    if (!match || match->irq != hwif.irq) {
        flags<irq_flag> how = irq_flag::fast;
        if (hwif.chipset == ide_chipset::pci)
            how |= irq_flag::shared;
        // Claiming the line may sleep, so interrupts stay on meanwhile.
        if (ide_platform_ops->request_irq(hwif.irq, ide_intr, how, hwif.name, group))
            return 1;
    }
    // The handler now refers to the group, so `fresh` must let go of it. Until this point a failed
    // claim frees the new group.
    if (!match)
        (void)fresh.detach();

    {
        irq_guard guard;
        hwif.hwgroup = group;
        // The list is a ring without an end marker. Putting B behind a lone A, whose `next` is A
        // itself, gives B.next = A and A.next = B.
        if (group->hwif) {
            hwif.next = group->hwif->next;
            group->hwif->next = &hwif;
        } else {
            hwif.next = &hwif;
        }
        for (ide_drive& drive : hwif.drives) {
            if (!drive.present)
                continue;
            if (group->drive) {
                drive.next = group->drive->next;
                group->drive->next = &drive;
            } else {
                drive.next = &drive;
                group->drive = &drive;
            }
        }
        // Done last, because a new group takes the interface of its current drive, and the loop
        // above has just chosen that drive.
        if (!group->hwif)
            group->hwif = group->drive ? group->drive->hwif : &hwif;
    }

    printk("%s at 0x%03x-0x%03x,0x%03x on irq %d", hwif.name, hwif.port(ide_port::data),
           hwif.port(ide_port::data) + 7, hwif.port(ide_port::control), hwif.irq);
    if (match)
        printk(" (%sed with %s)", hwif.sharing_irq ? "shar" : "serializ", match->name);
    printk("\n");
    return 0;
}

// Every per-minor table has an entry for each of the major's minors, as the block layer expects.
int* per_minor_table(int value)
{
    int* table = kmalloc_array<int>(block_minor_count, MEM_KERNEL);
    if (table)
        for (size_t minor = 0; minor < block_minor_count; minor++)
            table[minor] = value;
    return table;
}

// Frees the record with the three tables it owns. The drives' `part` pointers lead into the
// partition table and must not be used afterwards.
void free_gendisk(gendisk* disks)
{
    if (!disks)
        return;
    kfree(disks->sizes);
    kfree(disks->partitions);
    kfree(disks->unit_flags);
    kfree(disks);
}

// Builds the disk record and the size tables of the major. The global tables are touched only
// after the allocations have succeeded, so a failure leaves them as they were.
bool init_gendisk(ide_hwif& hwif)
{
    // Counts up to the highest unit present, so a lone second drive still gives 2.
    unsigned units = hwif.drives[1].present ? 2 : 1;
    owned<gendisk> disks(kmalloc_object<gendisk>(MEM_KERNEL));
    if (!disks)
        return false;
    disks->sizes = static_cast<int*>(kmalloc_zeroed(block_minor_count * sizeof(int), MEM_KERNEL));
    disks->partitions =
        static_cast<disk_partition*>(kmalloc_zeroed(block_minor_count * sizeof(disk_partition), MEM_KERNEL));
    disks->unit_flags = static_cast<u8*>(kmalloc_zeroed(units, MEM_KERNEL));
    int* block_sizes = per_minor_table(BLOCK_SIZE);
    int* request_sizes = per_minor_table(usual_max_sectors);
    int* readahead = per_minor_table(usual_max_readahead);
    if (!disks->sizes || !disks->partitions || !disks->unit_flags || !block_sizes || !request_sizes ||
        !readahead) {
        // These three tables do not belong to the record and are freed singly. The record is
        // detached before `free_gendisk` so that `owned` does not free it again.
        kfree(block_sizes);
        kfree(request_sizes);
        kfree(readahead);
        free_gendisk(disks.detach());
        return false;
    }
    unsigned major = hwif.major;
    blksize_size[major] = block_sizes;
    max_sectors[major] = request_sizes;
    max_readahead[major] = readahead;

    for (unsigned unit = 0; unit < ide_units; unit++)
        hwif.drives[unit].part = &disks->partitions[unit << ide_partition_bits];
    disks->major = major;
    disks->name = "hd";
    disks->minor_shift = ide_partition_bits;
    disks->max_p = ide_minors_per_unit;
    disks->nr_real = units;
    disks->real_devices = &hwif;
    disks->fops = &ide_fops;
    disks->translate = ide_xlate_1024;
    hwif.gd = disks.get();
    // The chain now holds the record, and `release_major` frees it through `hwif.gd`.
    gendisk_head.push_back(*disks.detach());

    for (ide_drive& drive : hwif.drives)
        if (drive.present)
            ide_add_generic_settings(drive);
    return true;
}

request_routine request_routine_of(unsigned major)
{
    for (unsigned index = 0; index < max_ide_interfaces; index++)
        if (ide_hwif_majors[index] == major)
            return ide_request_routines[index];
    return nullptr;
}

// Takes the major, the line and the disk record in that order. `present` is dropped before the
// claims and set again only at the end, so an interface that fails on the way counts as absent.
void hwif_init(ide_hwif& hwif)
{
    if (!hwif.present)
        return;
    u16 data_port = hwif.port(ide_port::data);
    if (!hwif.irq) {
        hwif.irq = ide_platform_ops->default_irq(data_port);
        if (!hwif.irq) {
            printk("%s: DISABLED, NO IRQ\n", hwif.name);
            hwif.present = false;
            return;
        }
    }
    hwif.present = false;
    request_routine routine = request_routine_of(hwif.major);
    if (!routine) {
        printk("%s: request_fn NOT DEFINED\n", hwif.name);
        return;
    }
    if (register_blkdev(hwif.major, hwif.name, ide_fops)) {
        printk("%s: UNABLE TO GET MAJOR NUMBER %d\n", hwif.name, hwif.major);
        return;
    }
    // A line that cannot be had is replaced once by the platform's default for the data port.
    // `probed` keeps the first number for the messages, and a default of 0 gives the interface up.
    if (init_irq(hwif)) {
        int probed = hwif.irq;
        hwif.irq = ide_platform_ops->default_irq(data_port);
        if (!hwif.irq) {
            printk("%s: Disabled unable to get IRQ %d.\n", hwif.name, probed);
            unregister_blkdev(hwif.major, hwif.name);
            return;
        }
        if (init_irq(hwif)) {
            printk("%s: probed IRQ %d and default IRQ %d failed.\n", hwif.name, probed, hwif.irq);
            unregister_blkdev(hwif.major, hwif.name);
            return;
        }
        printk("%s: probed IRQ %d failed, using default.\n", hwif.name, probed);
    }
    if (!init_gendisk(hwif))
        return;
    blk_dev_entry& entry = blk_dev[hwif.major];
    entry.driver_data = &hwif;
    entry.queue_of = ide_get_queue;
    read_ahead[hwif.major] = usual_read_ahead;
    hwif.present = true;
    for (ide_drive& drive : hwif.drives)
        blk_init_queue(drive.queue, routine);
}

// The ring links one way only, so the predecessor is found by walking round it. The drive must be
// in the ring, or the walk would not end.
void unlink_drive(ide_hwgroup& group, ide_drive& drive)
{
    if (drive.next == &drive) {
        group.drive = nullptr;
        return;
    }
    ide_drive* before = drive.next;
    while (before->next != &drive)
        before = before->next;
    before->next = drive.next;
    if (group.drive == &drive)
        group.drive = drive.next;
}

// Tells whether the group has no interface left.
bool unlink_hwif(ide_hwgroup& group, ide_hwif& hwif)
{
    if (hwif.next == &hwif)
        return true;
    ide_hwif* before = hwif.next;
    while (before->next != &hwif)
        before = before->next;
    before->next = hwif.next;
    // The present drives of this interface have been unlinked by now, so `group.drive` is null or
    // belongs to an interface that stays.
    group.hwif = group.drive ? group.drive->hwif : hwif.next;
    return false;
}

bool shares_irq_in_group(const ide_hwif& hwif)
{
    for (const ide_hwif* other = hwif.next; other && other != &hwif; other = other->next)
        if (other->irq == hwif.irq)
            return true;
    return false;
}

bool may_remove(ide_hwif& hwif)
{
    for (ide_drive& drive : hwif.drives) {
        if (!drive.present)
            continue;
        if (drive.busy || drive.usage)
            return false;
        // A nonzero answer means that the subdriver will not give the drive up. It is asked only
        // after the use counts have been found to be zero.
        if (drive.driver && drive.driver->cleanup(drive))
            return false;
    }
    return true;
}

// Must run while the drives are still marked present and the partition table exists, so before
// `release_major`.
void forget_drive_data(ide_hwif& hwif)
{
    for (ide_drive& drive : hwif.drives) {
        if (!drive.present)
            continue;
        for (unsigned partition = 0; partition < ide_minors_per_unit; partition++) {
            if (!drive.part || !drive.part[partition].nr_sects)
                continue;
            // The minor joins unit and partition: with 6 partition bits, unit 1 and partition 2
            // would give 64 | 2 = 66.
            dev_t device = make_dev(hwif.major, drive.unit() << ide_partition_bits | partition);
            if (superblock* sb = get_super(device))
                invalidate_inodes(*sb);
            invalidate_buffers(device);
        }
    }
    destroy_proc_ide_drives(hwif);
}

void release_major(ide_hwif& hwif)
{
    unsigned major = hwif.major;
    unregister_blkdev(major, hwif.name);
    per_device_table* const tables[] = {&blksize_size, &max_sectors, &max_readahead};
    for (per_device_table* table : tables) {
        kfree((*table)[major]);
        (*table)[major] = nullptr;
    }
    blk_size[major] = nullptr;
    blk_cleanup_queue(blk_dev[major].queue);
    blk_dev[major].queue_of = nullptr;
    blk_dev[major].driver_data = nullptr;
    if (hwif.gd) {
        if (!gendisk_head.remove(*hwif.gd))
            printk("gd not in disk chain!\n");
        free_gendisk(hwif.gd);
        hwif.gd = nullptr;
    }
}

} // namespace

int ide_probe_interfaces()
{
    // Remembers which interfaces were absent at the start. `probe_hwif` sets `present` itself, so
    // the last loop could not otherwise tell a new interface from one already at work.
    bool probe[max_ide_interfaces];
    for (unsigned index = 0; index < max_ide_interfaces; index++)
        probe[index] = !ide_hwifs[index].present;
    for (unsigned index = 0; index < max_ide_interfaces; index++)
        if (probe[index])
            probe_hwif(ide_hwifs[index]);
    // A loop of its own, so that the lines found by the probe are known for both mates before
    // `init_irq` compares them.
    for (unsigned index = 0; index < max_ide_interfaces; index++)
        if (probe[index])
            hwif_init(ide_hwifs[index]);
    if (!ide_probe)
        ide_probe = &ide_probe_module_record;
    return 0;
}

// The reverse of `hwif_claim_ports`. It depends on `straight8` as set at the claim, so it runs
// before the record is reset.
void hwif_unregister(ide_hwif& hwif)
{
    if (hwif.straight8) {
        ide_platform_ops->release_region(hwif.port(ide_port::data), ide_task_file_ports);
    } else {
        for (size_t i = 0; i < ide_task_file_ports; i++)
            if (u16 port = hwif.io_ports.numbers[i])
                ide_platform_ops->release_region(port, 1);
    }
    for (ide_port extra : extra_ports)
        if (u16 port = hwif.port(extra))
            ide_platform_ops->release_region(port, 1);
}

void ide_unregister(unsigned index)
{
    if (index >= max_ide_interfaces)
        return;
    ide_hwif& hwif = ide_hwifs[index];
    u32 saved = irq_save();
    if (!hwif.present || !may_remove(hwif)) {
        irq_restore(saved);
        return;
    }
    // Cleared before interrupts come on again, so code that looks at `present` sees the interface
    // as gone during the cleanup.
    hwif.present = false;
    irq_enable();
    forget_drive_data(hwif);
    ide_hwgroup* group = hwif.hwgroup;
    // The line is kept while another interface of the group uses it. The test walks the ring, so
    // it must come before `unlink_hwif`, and the group must still exist, being the argument given
    // when the line was claimed.
    if (group && !shares_irq_in_group(hwif))
        ide_platform_ops->free_irq(hwif.irq, group);
    irq_disable();
    hwif_unregister(hwif);

    ide_drive* former = group ? group->drive : nullptr;
    for (ide_drive& drive : hwif.drives) {
        if (!drive.present)
            continue;
        if (group)
            unlink_drive(*group, drive);
        kfree(exchange(drive.id, nullptr));
        drive.present = false;
        ide_free_settings(drive);
    }
    if (group) {
        // `former` can still be present only if it belongs to another interface, as this one's
        // drives have just been marked absent. It then remains the current drive.
        if (former && former->present)
            group->drive = former;
        if (unlink_hwif(*group, hwif)) {
            // The timer was set up with this group as its argument, so it is stopped before the
            // memory goes.
            del_timer(group->timer);
            kfree(group);
        }
    }
    release_major(hwif);

    // What the interface keeps across its removal. The group is left null: a later registration
    // finds or makes one afresh.
    struct kept_fields {
        decltype(hwif.tuneproc) tuneproc;
        decltype(hwif.selectproc) selectproc;
        decltype(hwif.resetproc) resetproc;
        decltype(hwif.dmaproc) dmaproc;
        u16 dma_base;
        u32 chipset_words[3];
        proc_entry* proc;
        int irq;
        u8 major;
        ide_chipset chipset;
        bool autodma, udma_four, straight8;
    } kept = {hwif.tuneproc, hwif.selectproc, hwif.resetproc, hwif.dmaproc, hwif.dma_base, {},
              hwif.proc,     hwif.irq,        hwif.major,     hwif.chipset, hwif.autodma,  hwif.udma_four,
              hwif.straight8};
    memcpy(kept.chipset_words, hwif.chipset_words, sizeof kept.chipset_words);
    // Resets the record, so whatever must survive has been copied out before. A further field to
    // keep needs a member, an initializer in the same position and a line below.
    ide_init_interface(index);
    hwif.tuneproc = kept.tuneproc;
    hwif.selectproc = kept.selectproc;
    hwif.resetproc = kept.resetproc;
    hwif.dmaproc = kept.dmaproc;
    hwif.dma_base = kept.dma_base;
    memcpy(hwif.chipset_words, kept.chipset_words, sizeof hwif.chipset_words);
    // The directory of the interface outlives the removal, and with the pointer kept
    // `create_proc_ide_interfaces` does not make it again.
    hwif.proc = kept.proc;
    hwif.irq = kept.irq;
    hwif.major = kept.major;
    hwif.chipset = kept.chipset;
    hwif.autodma = kept.autodma;
    hwif.udma_four = kept.udma_four;
    hwif.straight8 = kept.straight8;
    irq_restore(saved);
}

// Picks a slot for the ports, empties it, fills it in and lets the probe look for drives. Returns
// the index of the slot, or -1 if none could be freed or no interface came up. During boot the
// index comes back without a probe.
int ide_register_hw(const ide_hw_ports& hw, ide_hwif** out)
{
    u16 data_port = hw.io_ports[ide_port::data];
    for (int attempt = 0; attempt < 2; attempt++) {
        ide_hwif* hwif = nullptr;
        for (ide_hwif& each : ide_hwifs) {
            if (each.hw.io_ports[ide_port::data] == data_port) {
                hwif = &each;
                break;
            }
        }
        for (ide_hwif& each : ide_hwifs) {
            if (hwif)
                break;
            // Outside boot a free slot is one that is neither present nor tied to a mate. During
            // boot a data port of 0 marks it instead, since slots already filled have yet to be
            // probed.
            if ((!each.present && !each.mate && !ide_initializing) ||
                (ide_initializing && each.hw.io_ports[ide_port::data] == 0))
                hwif = &each;
        }
        if (!hwif) {
            // With no slot free, the interfaces that allow it are removed and the second attempt
            // searches again. If that finds none either, the result is -1.
            for (unsigned index = 0; index < max_ide_interfaces; index++)
                ide_unregister(index);
            continue;
        }
        if (hwif->present)
            ide_unregister(hwif->index);
        if (hwif->present)
            return -1;
        hwif->hw = hw;
        hwif->io_ports = hw.io_ports;
        hwif->irq = hw.irq;
        hwif->noprobe = false;
        if (!ide_initializing) {
            if (ide_probe) {
                ide_probe->init();
                ide_revalidate_drives();
            }
            create_proc_ide_interfaces();
            for (ide_module& module : ide_modules)
                module.init();
            ide_revalidate_drives();
        }
        if (out)
            *out = hwif;
        return ide_initializing || hwif->present ? hwif->index : -1;
    }
    return -1;
}

int ide_register(int data_port, int control_port, int irq)
{
    ide_hw_ports hw = {};
    ide_platform_ops->init_hwif_ports(hw, data_port, control_port, nullptr);
    hw.irq = irq;
    return ide_register_hw(hw, nullptr);
}

void ide_setup_ports(ide_hw_ports& hw, u16 base, const int offsets[ide_port_count], u16 control,
                     u16 interrupt, int (*acknowledge)(ide_hwif&), int irq)
{
    // An offset of -1 marks a register without a fixed distance from the base: control and
    // acknowledge take the numbers passed in, and others become 0, no port. With base 0x1f0,
    // offset 7 gives 0x1f7.
    for (size_t i = 0; i < ide_port_count; i++) {
        if (offsets[i] != -1)
            hw.io_ports.numbers[i] = base + offsets[i];
        else if (i == to_underlying(ide_port::control))
            hw.io_ports.numbers[i] = control;
        else if (i == to_underlying(ide_port::interrupt_acknowledge))
            hw.io_ports.numbers[i] = interrupt;
        else
            hw.io_ports.numbers[i] = 0;
    }
    hw.irq = irq;
    hw.dma = ide_no_dma;
    hw.acknowledge = acknowledge;
}

void ide_boot_init()
{
    static bool announced;
    if (!exchange(announced, true)) {
        printk(KERN_INFO "Kavro IDE driver\n");
        if (!ide_bus_speed) {
            ide_bus_speed = ide_bus_speed_option ? ide_bus_speed_option : 50;
            printk("ide: Assuming %dMHz system bus speed for PIO modes%s\n", ide_bus_speed,
                   ide_bus_speed_option ? "" : "; override with idebus=xx");
        }
    }
    ide_one_time_setup();
    // While this is set, `ide_register_hw` only fills slots and leaves the probing to this
    // function.
    ide_initializing = true;
    ide_probe_interfaces();
    // Follows the probe, because directories are made only for interfaces and drives found
    // present.
    proc_ide_create();
    idedisk_attach_all();
    ide_initializing = false;

    for (ide_hwif& hwif : ide_hwifs) {
        if (!hwif.present)
            continue;
        for (ide_drive& drive : hwif.drives) {
            if (drive.present && (drive.media == ide_media::disk || drive.media == ide_media::floppy))
                register_disk(hwif.gd, make_dev(hwif.major, drive.unit() << ide_partition_bits),
                              ide_minors_per_unit, &ide_fops, current_capacity(drive));
        }
    }
}
