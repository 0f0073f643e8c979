// The flags of mount and umount2, and the questions of sysfs.
#pragma once

#include <kavro/abi/types.h>

inline constexpr u32 MS_RDONLY = 0x1;
inline constexpr u32 MS_NOSUID = 0x2;
inline constexpr u32 MS_NODEV = 0x4;
inline constexpr u32 MS_NOEXEC = 0x8;
inline constexpr u32 MS_SYNCHRONOUS = 0x10;
inline constexpr u32 MS_REMOUNT = 0x20;
inline constexpr u32 MS_MANDLOCK = 0x40;
inline constexpr u32 MS_NOATIME = 0x400;
inline constexpr u32 MS_NODIRATIME = 0x800;
inline constexpr u32 MS_ODD_RENAME = 0x8000; // the file system moves the entry of a renamed file itself

// What a remount may change.
inline constexpr u32 MS_RMT_MASK =
    MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_SYNCHRONOUS | MS_MANDLOCK | MS_NOATIME | MS_NODIRATIME;

// The flags count only with this value in the high half of the word.
inline constexpr u32 MS_MGC_VAL = 0xc0ed0000;
inline constexpr u32 MS_MGC_MSK = 0xffff0000;

inline constexpr u32 MNT_FORCE = 1;

inline constexpr int SYSFS_INDEX_OF_NAME = 1;
inline constexpr int SYSFS_NAME_OF_INDEX = 2;
inline constexpr int SYSFS_COUNT = 3;
