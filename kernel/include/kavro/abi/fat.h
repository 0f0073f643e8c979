// The FAT directories' requests for the names of the next entry. The argument is two records: the short
// name goes into the first, and the long name, where the entry has one, into the second.
#pragma once

#include <kavro/abi/dirent.h>

struct fat_dirent_record {
    u32 d_ino;
    u32 d_off;
    u16 d_reclen;
    char d_name[NAME_MAX + 1];
};

static_assert(sizeof(fat_dirent_record) == 268);

// The numbers are older than the size field, which they do not match.
inline constexpr unsigned VFAT_IOCTL_READDIR_BOTH = 0x40187201;
inline constexpr unsigned VFAT_IOCTL_READDIR_SHORT = 0x40187202;
