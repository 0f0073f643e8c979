// The list of partitioned disks, the names of their devices, and the search for their tables.

#include "partition_table.h"

#include <asm/page.h>
#include <kavro/block/block_device.h>
#include <kavro/core/log.h>
#include <kavro/lib/format.h>
#include <kavro/vfs/buffer.h>

// Turns a major and minor into a printable disk name, and fills the partition and size tables when
// a disk is registered. register_disk leads to grok_partitions, which records the size of the
// whole disk, has the table readers run through check_disk_partitions, and then publishes the
// sizes. The messages of one disk build up a single log line: its name first, then the partitions
// that gendisk_set_partition adds.
constinit slist<gendisk, &gendisk::next> gendisk_head;

namespace {

// Families of controllers that name their disks in their own way.
struct major_range {
    unsigned first, last;

    bool holds(unsigned major) const { return major >= first && major <= last; }
};

// Both ends of a range belong to it, so this one covers seven majors.
constexpr major_range more_scsi_majors = {65, 71};
constexpr major_range array_majors = {72, 79};
constexpr major_range raid_majors = {48, 55};
constexpr unsigned scsi_disks_per_major = 16;
constexpr unsigned letters = 26;

constexpr decltype(&msdos_read_partitions) partition_checkers[] = {msdos_read_partitions};

bool ptable_banner_pending = true;

void name_disk(text_writer& name, const gendisk& disks, unsigned unit)
{
    const char* base = disks.name;
    for (size_t index = 0; index < array_size(ide_hwif_majors); index++) {
        if (ide_hwif_majors[index] == disks.major) {
            base = "hd";
            // Each entry in the IDE major list stands for two drives, so unit 0 of the second
            // entry is number 2 and is named hdc.
            unit += 2 * index;
        }
    }
    if (more_scsi_majors.holds(disks.major)) {
        // These majors carry on the numbering after the first sixteen disks. Major 65, unit 0 is
        // disk 16, letter q. Major 66, unit 10 is disk 42: 42 / 26 is 1 and 42 % 26 is 16, which
        // gives sdaq.
        unit += scsi_disks_per_major * (disks.major - more_scsi_majors.first + 1);
        if (unit >= letters)
            return name.print("sd%c%c", 'a' + unit / letters - 1, 'a' + unit % letters);
    }
    name.print("%s%c", base, 'a' + unit);
}

void check_disk_partitions(gendisk& disks, dev_t device, unsigned first_minor)
{
    if (exchange(ptable_banner_pending, false))
        printk(KERN_INFO "Partition check:\n");
    u32& first_sector = disks.partitions[minor_of(device)].start_sect;
    // The mark asks for one check to be left out. It sits in the start sector, so it is replaced
    // by 0, the real start of the disk, and the next check reads the table as usual.
    if (first_sector == skip_partition_table) {
        first_sector = 0;
        return;
    }

    disk_name name;
    printk(KERN_INFO " %s:", gendisk_unit_name(disks, minor_of(device), name));
    table_search outcome = table_search::other_format;
    // The readers are tried in order until one gives an answer other than other_format.
    for (auto read_table : partition_checkers)
        if (outcome == table_search::other_format)
            outcome = read_table(disks, device, first_sector, first_minor);
    if (outcome == table_search::other_format)
        printk(" unknown partition table\n");
    devfs_register_partitions(disks, minor_of(device), !disks.sizes);
}

} // namespace

gendisk* gendisk_for_major(dev_t device)
{
    return gendisk_head.find([&](const gendisk& disks) { return disks.major == major_of(device); });
}

const char* gendisk_unit_name(const gendisk& disks, unsigned minor, disk_name& buffer)
{
    text_writer name(buffer);
    unsigned unit = minor >> disks.minor_shift;
    const char* separator = "";
    if (array_majors.holds(disks.major) || raid_majors.holds(disks.major)) {
        // Controllers are numbered from the first major of their range. Major 73, unit 2,
        // partition 3 becomes the disk's name followed by /c1d2p3; the p keeps the two numbers
        // apart.
        unsigned first = array_majors.holds(disks.major) ? array_majors.first : raid_majors.first;
        name.print("%s/c%dd%d", disks.name, disks.major - first, unit);
        separator = "p";
    } else {
        name_disk(name, disks, unit);
    }
    if (unsigned number = disks.partition_of(minor))
        name.print("%s%d", separator, number);
    // The name lies in the caller's buffer and lasts no longer than that does.
    return buffer;
}

void gendisk_set_partition(gendisk& disks, unsigned minor, u32 start, u32 size)
{
    disks.partitions[minor] = {start, size};
    disk_name name;
    if (array_majors.holds(disks.major))
        printk(" p%d", disks.partition_of(minor));
    else
        printk(" %s", gendisk_unit_name(disks, minor, name));
}

void publish_size(gendisk& disks, unsigned minor)
{
    // Shifts a count of sectors down to a count of blocks, so a part of a block at the end is not
    // counted. A disk without a size table is passed over.
    if (disks.sizes)
        disks.sizes[minor] =
            static_cast<s32>(disks.partitions[minor].nr_sects) >> (BLOCK_SHIFT - SECTOR_SHIFT);
}

size_t ptable_read_size(dev_t device)
{
    size_t size = block_size_of(device);
    // A size that fails this test stops the kernel, so what comes back is a power of two, and max
    // then keeps it from falling below BLOCK_SIZE.
    if (!is_power_of_two(size) || size < SECTOR_SIZE / 2 || size > 8 * KB)
        panic("Strange blocksize for partition table\n");
    return max(size, BLOCK_SIZE);
}

void devfs_register_partitions(gendisk&, unsigned, bool) {}

void grok_partitions(gendisk& disks, unsigned drive, unsigned minors, u32 size)
{
    unsigned first = drive << disks.minor_shift;
    if (!disks.sizes)
        blk_size[disks.major] = nullptr;
    disks.partitions[first].nr_sects = size;
    // An empty device, or one with a single minor, has no partitions to look for.
    if (size == 0 || minors == 1)
        return;

    // The tables of logical partitions are read through minors that have no size yet.
    blk_size[disks.major] = nullptr;
    check_disk_partitions(disks, make_dev(disks.major, first), first + 1);
    for (unsigned minor = first; minor < first + disks.max_p; minor++)
        publish_size(disks, minor);
    // The table is put back after its entries for this disk are filled in, so no reader finds it
    // half done through blk_size.
    blk_size[disks.major] = disks.sizes;
}

void register_disk(gendisk* disks, dev_t device, unsigned minors, const bdev_operations*, u32 size)
{
    // A null disk is accepted and ignored. The shift drops the partition bits, leaving the drive
    // number, which grok_partitions shifts back to the first minor.
    if (disks)
        grok_partitions(*disks, minor_of(device) >> disks->minor_shift, minors, size);
}

int proc_partitions_text(char* page)
{
    constexpr size_t room_for_a_line = 80;
    text_writer text(page, PAGE_SIZE);
    text.put("major minor  #blocks  name\n\n");
    for (gendisk& disks : gendisk_head) {
        for (unsigned minor = 0; minor < disks.nr_real << disks.minor_shift; minor++) {
            disk_name name;
            // Minors without sectors are left out. Once fewer than 80 bytes would remain, further
            // lines are dropped, so that none runs past the page.
            if (disks.partitions[minor].nr_sects && text.length() < PAGE_SIZE - room_for_a_line)
                text.print("%4d  %4d %10d %s\n", disks.major, minor, disks.sizes ? disks.sizes[minor] : 0,
                           gendisk_unit_name(disks, minor, name));
        }
    }
    return text.length();
}
