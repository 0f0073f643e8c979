// The named settings of each drive: small integers in the drive record or the block layer's tables,
// read and written through the drive's ioctls and its /proc/ide settings file.
//
// A drive's list is sorted by name, and changes only in process context.

#include "ide_internal.h"

#include <kavro/core/capability.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>

namespace {

// Keeps a list of named settings for a drive and reads or writes the values they point at. An
// entry owns its copy of the name but not the data, so freeing it leaves the value alone. A write
// is checked for privilege, mode and range, then goes to the entry's set function or, once the
// hardware group has been waited for, straight to memory. Entries added while a driver is attached
// are marked, so that they can be removed together.
void free_setting(ide_setting* setting)
{
    kfree(setting->name);
    kfree(setting);
}

int set_io_32bit(ide_drive& drive, int value)
{
    drive.io_32bit = value;
    return 0;
}

int set_pio_mode(ide_drive& drive, int mode)
{
    if (!drive.hwif->tuneproc)
        return -ENOSYS;
    // A second change would overwrite pio_wanted while the first is still pending.
    if (drive.pending.has(ide_special::set_tune))
        return -EBUSY;
    drive.pio_wanted = mode;
    // The mode is stored before the flag, because start_request acts on pending work as soon as it
    // sees it.
    drive.pending.set(ide_special::set_tune);
    (void)ide_wait_for_queue(drive);
    // The result of the wait is dropped, so zero does not tell whether the drive took the mode.
    return 0;
}

int set_using_dma(ide_drive& drive, int on)
{
    constexpr u16 capability_dma = 1 << 8;
    ide_hwif& hwif = *drive.hwif;
    // The driver, the drive's identify data and the interface must all support DMA, even to turn
    // it off. The null tests come before the uses of each pointer.
    if (!drive.driver || !drive.driver->supports_dma || !drive.id ||
        !(drive.id[identify::capabilities] & capability_dma) || !hwif.dmaproc)
        return -EPERM;
    return hwif.dmaproc(on ? ide_dma_action::on : ide_dma_action::off, drive) ? -EIO : 0;
}

} // namespace

// The range applies to the value as stored; mul and div are just recorded and play no part in the
// reads and writes below. If either allocation fails, nothing is added and the caller is not told.
void ide_add_setting(ide_drive& drive, const char* name, setting_mode rw, int read_ioctl, int write_ioctl,
                     setting_type type, int min, int max, int mul, int div, void* data,
                     int (*set)(ide_drive&, int))
{
    owned<ide_setting> setting(kmalloc_object<ide_setting>(MEM_KERNEL));
    owned<char> copy(static_cast<char*>(kmalloc(strlen(name) + 1, MEM_KERNEL)));
    if (!setting || !copy)
        return;
    strcpy(copy.get(), name);
    *setting = {.name = copy.detach(),
                .rw = rw,
                .read_ioctl = read_ioctl,
                .write_ioctl = write_ioctl,
                .data_type = type,
                .min = min,
                .max = max,
                .mul_factor = mul,
                .div_factor = div,
                .data = data,
                .set = set,
                .auto_remove = drive.driver != nullptr};
    // Since place points at the link to change, an empty list or a new first entry needs no
    // special case. A name already present is not refused: the new entry goes in front of the old
    // one and is found first.
    ide_setting** place = &drive.settings;
    while (*place && strcmp((*place)->name, name) < 0)
        place = &(*place)->next;
    setting->next = *place;
    *place = setting.detach();
}

// Removes the first match, and does nothing if the name is unknown.
void ide_remove_setting(ide_drive& drive, const char* name)
{
    for (ide_setting** place = &drive.settings; *place; place = &(*place)->next) {
        if (strings_equal((*place)->name, name)) {
            ide_setting* gone = *place;
            *place = gone->next;
            free_setting(gone);
            return;
        }
    }
}

void ide_remove_auto_settings(ide_drive& drive)
{
    for (ide_setting** place = &drive.settings; *place;) {
        ide_setting* setting = *place;
        // After an unlink, place already leads to the next entry, so moving it on as well would
        // skip one.
        if (setting->auto_remove) {
            *place = setting->next;
            free_setting(setting);
        } else {
            place = &setting->next;
        }
    }
}

void ide_free_settings(ide_drive& drive)
{
    while (ide_setting* setting = drive.settings) {
        // The link is read before the entry that holds it is freed.
        drive.settings = setting->next;
        free_setting(setting);
    }
}

// Either command of a setting matches, so the caller must compare again to tell a read from a
// write.
ide_setting* ide_find_setting_by_ioctl(ide_drive& drive, unsigned command)
{
    for (ide_setting* setting = drive.settings; setting; setting = setting->next)
        if (setting->read_ioctl == static_cast<int>(command) ||
            setting->write_ioctl == static_cast<int>(command))
            return setting;
    return nullptr;
}

ide_setting* ide_find_setting_by_name(ide_drive& drive, const char* name)
{
    for (ide_setting* setting = drive.settings; setting; setting = setting->next)
        if (strings_equal(setting->name, name))
            return setting;
    return nullptr;
}

int ide_read_setting(ide_drive&, const ide_setting& setting)
{
    // This must come before the data is touched: pio_mode is write-only and its data pointer is
    // null.
    if (!setting.readable())
        return -EINVAL;
    irq_guard guard;
    switch (setting.data_type) {
    case setting_type::byte:
        return *static_cast<u8*>(setting.data);
    case setting_type::short_value:
        return *static_cast<u16*>(setting.data);
    // A write gives all minors of the drive the same value, so the first one stands for them.
    case setting_type::int_value:
    case setting_type::per_minor:
        return *static_cast<int*>(setting.data);
    }
    return -EINVAL;
}

int ide_write_setting(ide_drive& drive, const ide_setting& setting, int value)
{
    if (!capable(capability::sys_admin))
        return -EACCES;
    if (!setting.writable())
        return -EPERM;
    if (value < setting.min || value > setting.max)
        return -EINVAL;
    // A set function replaces the plain store and the wait for the group, but it runs after the
    // checks above.
    if (setting.set)
        return setting.set(drive, value);
    u32 saved;
    // On success the interrupt state is left in saved and must be restored after the store; the
    // failing path returns without doing so.
    if (ide_spin_wait_hwgroup(drive, saved))
        return -EBUSY;
    switch (setting.data_type) {
    case setting_type::byte:
        *static_cast<u8*>(setting.data) = value;
        break;
    case setting_type::short_value:
        *static_cast<u16*>(setting.data) = value;
        break;
    case setting_type::int_value:
        *static_cast<int*>(setting.data) = value;
        break;
    case setting_type::per_minor:
        // The data pointer must lead to the entry of the drive's first minor, with those of its
        // other minors right behind it.
        for (unsigned minor = 0; minor < ide_minors_per_unit; minor++)
            static_cast<int*>(setting.data)[minor] = value;
        break;
    }
    irq_restore(saved);
    return 0;
}

// To survive ide_remove_auto_settings, these must be added before a driver is attached.
void ide_add_generic_settings(ide_drive& drive)
{
    using enum setting_type;
    constexpr setting_mode rw = setting_mode::read_write, r = setting_mode::read, w = setting_mode::write;
    // A drive flagged no_io_32bit still shows the setting, but a write to it fails with -EPERM;
    // unmaskirq follows no_unmask in the same way.
    ide_add_setting(drive, "io_32bit", drive.no_io_32bit ? r : rw, IDE_GET_32BIT, IDE_SET_32BIT, byte, 0, 3,
                    1, 1, &drive.io_32bit, set_io_32bit);
    ide_add_setting(drive, "keepsettings", rw, IDE_GET_KEEPSETTINGS, IDE_SET_KEEPSETTINGS, byte, 0, 1, 1, 1,
                    &drive.keepsettings, nullptr);
    ide_add_setting(drive, "nice1", rw, no_ioctl, no_ioctl, byte, 0, 1, 1, 1, &drive.nice1, nullptr);
    ide_add_setting(drive, "pio_mode", w, no_ioctl, IDE_SET_PIO_MODE, byte, 0, 255, 1, 1, nullptr,
                    set_pio_mode);
    ide_add_setting(drive, "slow", rw, no_ioctl, no_ioctl, byte, 0, 1, 1, 1, &drive.slow, nullptr);
    ide_add_setting(drive, "unmaskirq", drive.no_unmask ? r : rw, IDE_GET_UNMASKIRQ, IDE_SET_UNMASKIRQ, byte,
                    0, 1, 1, 1, &drive.unmaskirq, nullptr);
    ide_add_setting(drive, "using_dma", rw, IDE_GET_DMA, IDE_SET_DMA, byte, 0, 1, 1, 1, &drive.using_dma,
                    set_using_dma);
    ide_add_setting(drive, "ide_scsi", rw, no_ioctl, no_ioctl, byte, 0, 1, 1, 1, &drive.ide_scsi, nullptr);
}
