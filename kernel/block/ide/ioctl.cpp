// The ioctls of IDE block devices: the drive's settings by number, geometry and identity, raw drive
// commands, and the registration of interfaces.

#include "ide_internal.h"

#include <asm/delay.h>
#include <asm/uaccess.h>
#include <kavro/abi/block.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/inode.h>

namespace {

// Answers control requests on a drive's block device and, for chipset code, programs a transfer
// mode. ide_blk_ioctl finds the drive behind the device number, offers the command first to the
// drive's numbered settings, then to its own switch, and last to the attached driver. Raw commands
// travel through the drive's queue, while ide_config_drive_speed works the ports itself and polls.
// Both routes can rewrite the transfer-mode words in drive.id, which the checks on later mode
// changes read again.
constexpr u8 transfer_mode_feature = 3;
// Transfer modes as SET FEATURES names them: a kind, plus the mode's number.
constexpr u8 single_word_dma = 0x10, multiword_dma = 0x20, ultra_dma = 0x40;
constexpr u8 first_dma_mode = single_word_dma;
// This is 0x43, Ultra DMA mode 3. From here up, ide_ata66_check wants both the interface and the
// drive to vouch for the cable.
constexpr u8 first_fast_udma_mode = ultra_dma + 3;
constexpr size_t short_identity = 142;
constexpr u16 cable_80_wire = 1 << 13;
// ide_driveid_update copies just these words, and ide_config_drive_speed clears the in-use half of
// each, so a word missing here would go stale in both.
constexpr unsigned transfer_mode_words[] = {identify::ultra_dma, identify::multiword_dma,
                                            identify::single_word_dma};

// Words of IDENTIFY that a drive without them reads as zero.
u16 id_word(const ide_drive& drive, unsigned index)
{
    // With no stored identity, the zero makes set_transfer see no DMA support and ide_ata66_check
    // see no 80-wire cable.
    return drive.id ? drive.id[index] : 0;
}

bool is_partition(dev_t device)
{
    // Minor bits below the unit number select the partition, and 0 is the whole disk. The mask
    // works only while ide_minors_per_unit is a power of two.
    return minor_of(device) & (ide_minors_per_unit - 1);
}

const disk_partition& partition_of(const ide_drive& drive, dev_t device)
{
    // The mask keeps the index below ide_minors_per_unit, so drive.part must hold that many
    // entries.
    return drive.part[minor_of(device) & (ide_minors_per_unit - 1)];
}

int get_geometry(ide_drive& drive, dev_t device, unsigned command, unsigned long argument)
{
    if (!argument || (drive.media != ide_media::disk && drive.media != ide_media::floppy))
        return -EINVAL;
    u32 start = partition_of(drive, device).start_sect;
    if (command == IDE_GET_GEOMETRY) {
        // The small structure has 16 bits for cylinders, so 70000 would come back as 4464. The big
        // forms carry 32 bits.
        ide_geometry answer = {drive.bios_head, drive.bios_sect, static_cast<u16>(drive.bios_cyl), start};
        return put_user(answer, user_ptr<ide_geometry>(argument));
    }
    user_ptr<ide_big_geometry> to(argument);
    // The bios_ values may have been changed by a boot option or by ide_xlate_1024. The other big
    // command reports cyl, head and sect, which translation leaves alone.
    bool logical = command == IDE_GET_BIG_GEOMETRY;
    u8 heads = logical ? drive.bios_head : drive.head;
    u8 sectors = logical ? drive.bios_sect : drive.sect;
    u32 cylinders = logical ? drive.bios_cyl : drive.cyl;
    // The fields go out one by one, so a fault part way can leave the earlier ones already
    // written.
    if (put_user(heads, to.field(&ide_big_geometry::heads).as<u8>()) ||
        put_user(sectors, to.field(&ide_big_geometry::sectors).as<u8>()) ||
        put_user(cylinders, to.field(&ide_big_geometry::cylinders)) ||
        put_user(start, to.field(&ide_big_geometry::start)))
        return -EFAULT;
    return 0;
}

// The identity belongs to the whole drive, so partition nodes are refused. bytes must not exceed
// the block behind drive.id.
int get_identity(ide_drive& drive, dev_t device, size_t bytes, unsigned long argument)
{
    if (is_partition(device))
        return -EINVAL;
    if (!drive.id)
        return -ENOMSG;
    return copy_to_user(user_ptr<void>(argument), drive.id, bytes) ? -EFAULT : 0;
}

int set_nice(ide_drive& drive, unsigned long argument)
{
    if (!capable(capability::sys_admin))
        return -EACCES;
    // Only the overlap and nice1 bits can be set. Any other bit that IDE_GET_NICE may report fails
    // the request before a flag changes.
    if (!drive.driver || (argument & ~(ide_nice_overlap | ide_nice_1)))
        return -EPERM;
    drive.overlap = argument & ide_nice_overlap;
    int result = 0;
    if (drive.overlap && !drive.driver->supports_overlap) {
        drive.overlap = false;
        result = -EPERM;
    }
    drive.nice1 = argument & ide_nice_1;
    return result;
}

// A command that changes the transfer mode: the drive's record of its modes is then out of date.
bool set_transfer(const ide_drive& drive, u8 command, u8 count, u8 feature)
{
    // In this subcommand the count register carries the mode. A count below 0x10 names no DMA
    // mode, so the recorded words still hold.
    return command == ata_command::set_features && feature == transfer_mode_feature &&
           count >= first_dma_mode &&
           (id_word(drive, identify::ultra_dma) || id_word(drive, identify::single_word_dma) ||
            id_word(drive, identify::multiword_dma));
}

// The faster Ultra DMA modes need the cable for them.
bool ide_ata66_check(ide_drive& drive, u8 command, u8 count, u8 feature)
{
    // True means that the command must not be sent. Mode 0x42 passes with no cable test, while
    // 0x44 goes through both tests below.
    if (command != ata_command::set_features || feature != transfer_mode_feature ||
        count < first_fast_udma_mode)
        return false;
    if (!drive.hwif->udma_four) {
        printk("%s: Speed warnings UDMA 3/4 is not functional.\n", drive.hwif->name);
        return true;
    }
    if (!(id_word(drive, 93) & cable_80_wire)) {
        printk("%s: Speed warnings UDMA 3/4 is not functional.\n", drive.name);
        return true;
    }
    return false;
}

// Fetches IDENTIFY afresh through the queue, and keeps its transfer-mode words.
bool ide_driveid_update(ide_drive& drive)
{
    // ide_wait_cmd gets one buffer with the command block in front and the sector behind it, hence
    // the sum and the offset used for fresh.
    owned<u8> buffer(static_cast<u8*>(kmalloc(sizeof(ide_command_block) + SECTOR_SIZE, MEM_KERNEL)));
    if (!buffer)
        return false;
    if (ide_wait_cmd(drive, ata_command::identify, 0, 0, 1, buffer.get()))
        return false;
    const u16* fresh = reinterpret_cast<const u16*>(buffer.get() + sizeof(ide_command_block));
    // If word 1 is zero, the stored words stay as they are, and the function still returns true.
    if (fresh[1] && drive.id) {
        for (unsigned index : transfer_mode_words)
            drive.id[index] = fresh[index];
    }
    return true;
}

int drive_command(ide_drive& drive, unsigned long argument)
{
    if (!capable(capability::sys_admin))
        return -EACCES;
    // A null argument sends no command and just waits for the queue.
    if (!argument)
        return ide_wait_for_queue(drive);
    user_ptr<u8> user_block(argument);
    ide_command_block head;
    if (copy_from_user(&head, user_block, sizeof head))
        return -EFAULT;
    size_t length = sizeof head + SECTOR_SIZE * head.blocks;
    owned<u8> allocated;
    // A command without data uses the header on the stack as its whole buffer. With data, the
    // header is copied to the front of the allocation, so the reply is laid out the same way in
    // both cases.
    u8* buffer = reinterpret_cast<u8*>(&head);
    if (head.blocks) {
        // The full length is copied to the user below even if the command fails or is held back,
        // so unzeroed memory would expose old kernel data.
        allocated.reset(static_cast<u8*>(kmalloc_zeroed(length, MEM_KERNEL)));
        if (!allocated)
            return -ENOMEM;
        buffer = allocated.get();
        memcpy(buffer, &head, sizeof head);
    }
    int result = 0;
    if (!ide_ata66_check(drive, head.command, head.sector_count, head.feature)) {
        result = ide_wait_cmd(drive, head.command, head.sector_count, head.feature, head.blocks, buffer);
        // Only a command that succeeded can have changed the mode. A failed refresh is ignored
        // because the command itself went through.
        if (!result && set_transfer(drive, head.command, head.sector_count, head.feature))
            (void)ide_driveid_update(drive);
    }
    if (copy_to_user(user_block, buffer, length))
        return -EFAULT;
    return result;
}

int register_interface(unsigned long argument)
{
    if (!capable(capability::sys_admin))
        return -EACCES;
    ide_interface_ports ports;
    if (get_user(ports, user_ptr<const ide_interface_ports>(argument)))
        return -EFAULT;
    // Failure is exactly -1, so testing for zero or nonzero would misread other results.
    return ide_register(ports.data_port, ports.control_port, ports.irq) == -1 ? -EIO : 0;
}

int setting_ioctl(ide_drive& drive, dev_t device, const ide_setting& setting, unsigned command,
                  unsigned long argument)
{
    // The lookup has already matched the command to this setting, so a number that is not its read
    // command is taken as the write.
    if (setting.read_ioctl == static_cast<int>(command)) {
        // Negative results are passed on as error codes, so a setting read this way cannot have a
        // negative value.
        int value = ide_read_setting(drive, setting);
        if (value < 0)
            return value;
        return put_user(static_cast<long>(value), user_ptr<long>(argument));
    }
    // Reading works through a partition node, but a write affects the whole drive and needs the
    // whole-disk node.
    if (is_partition(device))
        return -EINVAL;
    return ide_write_setting(drive, setting, argument);
}

} // namespace

int ide_blk_ioctl(inode& node, file* file, unsigned command, unsigned long argument)
{
    dev_t device = node.i_rdev;
    if (!device)
        return -EINVAL;
    ide_drive* found = get_info_ptr(device);
    if (!found)
        return -ENODEV;
    ide_drive& drive = *found;
    // Settings come first, so a command number claimed by one never reaches the switch.
    if (ide_setting* setting = ide_find_setting_by_ioctl(drive, command))
        return setting_ioctl(drive, device, *setting, command, argument);

    switch (command) {
    case IDE_GET_GEOMETRY:
    case IDE_GET_BIG_GEOMETRY:
    case IDE_GET_ADDRESS_GEOMETRY:
        return get_geometry(drive, device, command, argument);
    case IDE_GET_IDENTITY:
        return get_identity(drive, device, SECTOR_SIZE, argument);
    case IDE_GET_SHORT_IDENTITY:
        return get_identity(drive, device, short_identity, argument);
    case IDE_GET_NICE: {
        // The flags must be 0 or 1 for each product to be exactly its bit or nothing.
        long bits = drive.overlap * ide_nice_overlap | drive.atapi_overlap * ide_nice_atapi_overlap |
                    drive.nice0 * ide_nice_0 | drive.nice1 * ide_nice_1 | drive.nice2 * ide_nice_2;
        return put_user(bits, user_ptr<long>(argument));
    }
    case IDE_SET_NICE:
        return set_nice(drive, argument);
    case IDE_REGISTER_INTERFACE:
        return register_interface(argument);
    case IDE_UNREGISTER_INTERFACE:
        if (!capable(capability::sys_admin))
            return -EACCES;
        ide_unregister(argument);
        return 0;
    case IDE_DRIVE_COMMAND:
        return drive_command(drive, argument);
    case BLKRRPART:
        if (!capable(capability::sys_admin))
            return -EACCES;
        return ide_revalidate_disk(device);
    case BLKGETSIZE:
        return put_user(static_cast<long>(partition_of(drive, device).nr_sects), user_ptr<long>(argument));
    case BLKROSET:
    case BLKROGET:
    case BLKFLSBUF:
    case BLKSSZGET:
    case BLKPG:
    case BLKELVGET:
    case BLKELVSET:
        return blk_ioctl(device, command, argument);
    default:
        if (!drive.driver)
            return -EPERM;
        return drive.driver->ioctl(drive, node, file, command, argument);
    }
}

// For chipset code: sets a transfer mode by polling, and notes it in the drive's IDENTIFY words.
int ide_config_drive_speed(ide_drive& drive, u8 speed)
{
    ide_hwif& hwif = *drive.hwif;
    // Completion is polled, so the line is masked here and the drive is told below not to
    // interrupt. The line is unmasked before the result is judged, which covers success and
    // failure alike.
    disable_irq(hwif.irq);
    udelay(1);
    ide_select(drive);
    udelay(1);
    if (hwif.port(ide_port::control))
        ide_out(hwif, ide_port::control, drive.ctl | ide_ctl_mask_interrupt);
    // The mode and feature must be in their registers before the command is written, since that
    // write starts execution.
    ide_out(hwif, ide_port::sector_count, speed);
    ide_out(hwif, ide_port::feature, transfer_mode_feature);
    ide_out(hwif, ide_port::command, ata_command::set_features);
    udelay(1);
    u8 status = drive_status(drive);
    if (status & ata_status::busy) {
        u32 saved = irq_save();
        // The deadline depends on jiffies, which advance by timer interrupt. If the caller had
        // interrupts off, a drive stuck busy would hold this loop forever.
        irq_enable();
        u32 deadline = jiffies + wait_command;
        while ((status = drive_status(drive)) & ata_status::busy && time_before(jiffies, deadline)) {
        }
        irq_restore(saved);
    }
    bool ok = false;
    // The status gets up to ten reads, a microsecond apart, to settle. It must show ready and seek
    // done, with busy, data request and error all clear.
    for (int i = 0; i < 10 && !ok; i++) {
        udelay(1);
        status = drive_status(drive);
        ok = status_ok(status, ata_status::ready | ata_status::seek_done,
                       ata_status::busy | ata_status::data_request | ata_status::error);
    }
    enable_irq(hwif.irq);
    if (!ok) {
        (void)ide_dump_status(drive, "set_drive_speed_status", status);
        return 1;
    }
    if (!drive.id)
        return 0;
    u16* id = drive.id;
    // The low byte lists supported modes and the high byte the one in use, so clearing every high
    // byte leaves room for a single active mode. Speed 0x42 then sets 0x0101 << 2 = 0x0404 in the
    // Ultra DMA word: bit 2 supported, bit 10 in use.
    for (unsigned index : transfer_mode_words)
        id[index] &= 0x00ff;
    if (hwif.dma_base) {
        // One bit per drive lives in this port: 0x20 for unit 0 and 0x40 for unit 1. Speeds up to
        // 12 clear it and higher ones set it.
        u16 port = hwif.dma_base + 2;
        u8 bit = 1 << (5 + drive.unit());
        outb(speed <= 12 ? inb(port) & ~bit : inb(port) | bit, port);
    }
    // The mode becomes both supported and in use.
    if (speed >= single_word_dma && speed <= single_word_dma + 2)
        id[identify::single_word_dma] |= 0x0101 << (speed - single_word_dma);
    else if (speed >= multiword_dma && speed <= multiword_dma + 2)
        id[identify::multiword_dma] |= 0x0101 << (speed - multiword_dma);
    else if (speed >= ultra_dma && speed <= ultra_dma + 7)
        id[identify::ultra_dma] |= 0x0101 << (speed - ultra_dma);
    return 0;
}
