// Partitioned disks. A driver describes the disks of each of its majors, and has their tables read.
// The records change only in process context.
#pragma once

#include <kavro/lib/list.h>

struct bdev_operations;

struct disk_partition {
    u32 start_sect = 0; // from the start of the disk
    u32 nr_sects = 0;   // 0 for none
};

// As the start of a whole disk: its table is not to be read.
inline constexpr u32 skip_partition_table = ~0u;

// What a partition table reveals about the software that wrote it.
enum class table_kind {
    shifted_boot_sector = -1, // the real table lies in sector 1
    marked = 0,               // by a disk manager that moves nothing
    shifted_disk = 1,         // the real disk starts a track further on
    plain = 2,
};

inline constexpr u8 unit_removable = 1;

// Each disk has 2^`minor_shift` minors, at least five: itself, and then its partitions.
struct gendisk {
    unsigned major = 0;
    const char* name = nullptr;
    unsigned minor_shift = 0;
    unsigned max_p = 0;                   // minors of a disk that are in use
    disk_partition* partitions = nullptr; // by minor
    int* sizes = nullptr;                 // by minor, in KB; becomes the major's `blk_size`
    unsigned nr_real = 0;                 // disks
    void* real_devices = nullptr;
    gendisk* next = nullptr;
    const bdev_operations* fops = nullptr;
    u8* unit_flags = nullptr; // by disk

    // Lets the driver adapt to the table, whose number of heads may be 0 for unknown. If it does, it
    // prints the marker and says so.
    bool (*translate)(dev_t device, table_kind kind, unsigned heads, const char* marker) = nullptr;

    unsigned partition_of(unsigned minor) const { return minor & ((1u << minor_shift) - 1); }
};

extern slist<gendisk, &gendisk::next> gendisk_head;

gendisk* gendisk_for_major(dev_t device);

// Both set a disk's size in sectors and, unless that is 0 or it has only one minor, read its table.
// Entries from an earlier reading must have been cleared.
void register_disk(gendisk* disks, dev_t device, unsigned minors, const bdev_operations* operations,
                   u32 size);
void grok_partitions(gendisk& disks, unsigned drive, unsigned minors, u32 size);

// "hda", "hdc5".
using disk_name = char[32];
const char* gendisk_unit_name(const gendisk& disks, unsigned minor, disk_name& name);

// Where device nodes would be made. There is nothing to do, as they live on disk.
void devfs_register_partitions(gendisk& disks, unsigned first_minor, bool no_sizes);

// Writes the text of /proc/partitions at the start of the page, and gives its length.
int proc_partitions_text(char* page);
