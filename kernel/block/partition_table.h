// Between the disks and the readers of partition tables.
#pragma once

#include <kavro/block/gendisk.h>

enum class table_search { other_format, found, unreadable };

// A reader prints the names of what it finds, and ends the line unless the format is not its own.
table_search msdos_read_partitions(gendisk& disks, dev_t device, u32 first_sector, unsigned first_minor);

// Stores a partition and prints its name.
void gendisk_set_partition(gendisk& disks, unsigned minor, u32 start, u32 size);

// Copies the size of a partition to where the block layer looks for it.
void publish_size(gendisk& disks, unsigned minor);

// The block size in which to read a table: never less than two sectors.
size_t ptable_read_size(dev_t device);
