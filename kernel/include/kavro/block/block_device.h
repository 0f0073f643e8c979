// What drivers publish about their block devices, and the requests that all of them answer alike.
#pragma once

#include <kavro/lib/types.h>

inline constexpr size_t block_major_count = 256;
inline constexpr size_t block_minor_count = 256;

// The last major is the mark of a free buffer, and no device.
inline constexpr unsigned reserved_block_major = 255;

inline constexpr unsigned RAMDISK_MAJOR = 1;
inline constexpr unsigned FLOPPY_MAJOR = 2;

// By interface.
inline constexpr u8 ide_hwif_majors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};

inline constexpr int usual_max_sectors = 128;

// By major: null, or the driver's array with an entry for each of the 256 minors.
using per_device_table = int* [block_major_count];

extern per_device_table blk_size;      // in KB; without it nothing checks for the end
extern per_device_table blksize_size;  // the block size in force; 0 means 1024
extern per_device_table hardsect_size; // 512 without it
extern per_device_table max_sectors;   // in one request; `usual_max_sectors` without it
extern per_device_table max_readahead; // of files, in pages

// By major, in sectors.
extern int read_ahead[block_major_count];

inline int device_entry(const per_device_table& table, dev_t device, int without_table)
{
    const int* entries = table[major_of(device)];
    return entries ? entries[minor_of(device)] : without_table;
}

int hardsect_size_of(dev_t device);

bool is_read_only(dev_t device);
void set_device_ro(dev_t device, bool read_only);
void clear_read_only_bits();

int blk_ioctl(dev_t device, unsigned request, unsigned long argument);

// The character devices that reach block devices past the caches.
int raw_dev_init();
