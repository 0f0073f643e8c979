// What the RAM-disk driver and its boot-time loader share.
#pragma once

#include <kavro/lib/types.h>

inline constexpr unsigned ramdisk_units = 16;

// Set by the boot options, before the driver starts.
extern int ramdisk_size;      // KB a unit
extern int ramdisk_blocksize; // bytes

extern u32 rd_bytes[ramdisk_units];
