// The six interface records, their defaults, and the lookups from device numbers to drives.

#include "ide_internal.h"

#include <kavro/core/log.h>
#include <kavro/core/timer.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>

// Constant-initialized, so the records are valid before any constructor could run;
// ide_init_interface later builds each one anew.
constinit ide_hwif ide_hwifs[max_ide_interfaces];
bool ide_initializing;
int ide_bus_speed;
int ide_bus_speed_option;

namespace {

constexpr u32 spin_wait_ticks = 3 * HZ;

} // namespace

// Puts one record back to its defaults. The queues must be cleaned up first, because construct
// overwrites the whole record, drives included.
void ide_init_interface(unsigned index)
{
    ide_hwif& hwif = ide_hwifs[index];
    for (ide_drive& drive : hwif.drives)
        blk_cleanup_queue(drive.queue);
    construct<ide_hwif>(&hwif);

    u16 base = ide_platform_ops->default_io_base(index);
    ide_platform_ops->init_hwif_ports(hwif.hw, base, 0, &hwif.hw.irq);
    // Comes after init_hwif_ports, which was handed a pointer to the same field, so the platform's
    // default for this base wins.
    hwif.hw.irq = ide_platform_ops->default_irq(base);
    hwif.io_ports = hwif.hw.io_ports;
    // A data port of 0 means there is no interface to look for.
    hwif.noprobe = hwif.port(ide_port::data) == 0;
    hwif.index = index;
    hwif.major = ide_hwif_majors[index];
    snprintf(hwif.name, sizeof hwif.name, "ide%u", index);

    for (unsigned unit = 0; unit < ide_units; unit++) {
        ide_drive& drive = hwif.drives[unit];
        drive.media = ide_media::disk;
        drive.select = u8(ide_select_usual | unit * ide_select_slave);
        drive.hwif = &hwif;
        drive.ctl = ide_ctl_usual;
        drive.ready_stat = ata_status::ready;
        drive.bad_wstat = ata_status::busy | ata_status::write_fault | ata_status::error;
        // A new drive starts with both steps owed.
        drive.pending = ide_special::set_geometry | ide_special::recalibrate;
        // Two letters go to each interface: index 1 with unit 0 is hdc, index 5 with unit 1 is
        // hdl.
        snprintf(drive.name, sizeof drive.name, "hd%c", 'a' + 2 * index + unit);
    }
}

// Null when no present interface has the major number, when the unit is out of range, or when the
// drive is absent.
ide_drive* get_info_ptr(dev_t device)
{
    for (ide_hwif& hwif : ide_hwifs) {
        if (!hwif.present || hwif.major != major_of(device))
            continue;
        unsigned unit = minor_of(device) >> ide_partition_bits;
        if (unit >= ide_units)
            return nullptr;
        ide_drive& drive = hwif.drives[unit];
        return drive.present ? &drive : nullptr;
    }
    return nullptr;
}

// Unlike get_info_ptr this checks nothing: the major's driver_data must already point to its
// interface. The mask keeps the unit at 0 or 1.
request_queue* ide_get_queue(dev_t device)
{
    auto* hwif = static_cast<ide_hwif*>(blk_dev[major_of(device)].driver_data);
    return &hwif->drives[(minor_of(device) >> ide_partition_bits) & 1].queue;
}

u32 current_capacity(ide_drive& drive)
{
    return drive.present && drive.driver ? drive.driver->capacity(drive) : 0;
}

// The group is tested with interrupts off, so on success it cannot be made busy by an interrupt
// before the caller acts. Between tests they are restored, which lets the running command finish.
// Gives up after three seconds.
int ide_spin_wait_hwgroup(ide_drive& drive, u32& saved)
{
    ide_hwgroup& group = group_of(drive);
    u32 deadline = jiffies + spin_wait_ticks;
    for (;;) {
        saved = irq_save();
        if (!group.busy)
            return 0;
        irq_restore(saved);
        if (time_after(jiffies, deadline)) {
            printk("%s: channel busy\n", drive.name);
            return -EBUSY;
        }
    }
}

void ide_select(ide_drive& drive)
{
    ide_hwif& hwif = *drive.hwif;
    if (hwif.selectproc)
        hwif.selectproc(drive);
    ide_out(hwif, ide_port::select, drive.select);
}

bool drive_is_flashcard(const ide_drive& drive)
{
    constexpr u16 flash_configuration = 0x848a;
    constexpr const char* flash_models[] = {"KODAK ATA_FLASH", "Hitachi CV", "SunDisk SDCFB", "HAGIWARA HPC",
                                            "ATA_FLASH"};
    if (!drive.removable || !drive.id)
        return false;
    if (drive.id[identify::configuration] == flash_configuration)
        return true;
    // The offset counts 16-bit words, so word 27 is byte 54. Only prefixes are compared, which
    // lets longer model names match too.
    const char* model = reinterpret_cast<const char*>(drive.id + identify::model);
    for (const char* prefix : flash_models)
        if (strncmp(model, prefix, strlen(prefix)) == 0)
            return true;
    return false;
}

// IDENTIFY texts come padded with blanks, and with two letters to a big-endian word.
void ide_fixstring(u8* text, size_t bytes, bool swap_bytes)
{
    // An odd last byte is left out, as swapping works on pairs. Swapping comes before trimming,
    // which needs the letters in reading order.
    u8* end = text + round_down<size_t>(bytes, 2);
    if (swap_bytes)
        for (u8* pair = text; pair < end; pair += 2)
            swap(pair[0], pair[1]);
    u8* from = text;
    while (from < end && *from == ' ')
        from++;
    u8* to = text;
    while (from < end && *from) {
        u8 c = *from++;
        // Drops a blank before another blank or the end, so "  AB  CD  " becomes "AB CD". Writing
        // in place works because `to` never passes `from`.
        if (c == ' ' && (from == end || *from == ' ' || *from == 0))
            continue;
        *to++ = c;
    }
    // Clears the leftover tail. A text that fills the field gets no terminating zero.
    while (to < end)
        *to++ = 0;
}
