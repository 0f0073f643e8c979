// The attributes that ext2 keeps for each file, and the requests that read and change them.
#pragma once

#include <kavro/abi/ioctl.h>

inline constexpr unsigned EXT2_IOC_GETFLAGS = ioctl_read<u32>('f', 1);
inline constexpr unsigned EXT2_IOC_SETFLAGS = ioctl_write<u32>('f', 2);
inline constexpr unsigned EXT2_IOC_GETVERSION = ioctl_read<u32>('v', 1);
inline constexpr unsigned EXT2_IOC_SETVERSION = ioctl_write<u32>('v', 2);

static_assert(EXT2_IOC_GETFLAGS == 0x40046601 && EXT2_IOC_SETVERSION == 0x80047602);

inline constexpr u32 EXT2_SECRM_FL = 0x00000001;
inline constexpr u32 EXT2_UNRM_FL = 0x00000002;
inline constexpr u32 EXT2_COMPR_FL = 0x00000004;
inline constexpr u32 EXT2_SYNC_FL = 0x00000008;      // written through
inline constexpr u32 EXT2_IMMUTABLE_FL = 0x00000010; // changed by nobody
inline constexpr u32 EXT2_APPEND_FL = 0x00000020;    // written only at the end
inline constexpr u32 EXT2_NODUMP_FL = 0x00000040;
inline constexpr u32 EXT2_NOATIME_FL = 0x00000080; // read without a new access time
inline constexpr u32 EXT2_INDEX_FL = 0x00001000;   // a directory with a hashed index
