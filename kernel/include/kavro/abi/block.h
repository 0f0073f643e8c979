// The requests that block devices share, and those that bind the raw devices to them.
#pragma once

#include <kavro/abi/ioctl.h>

constexpr unsigned block_ioctl(unsigned number)
{
    return ioctl_none(0x12, number);
}

inline constexpr unsigned BLKROSET = block_ioctl(93);
inline constexpr unsigned BLKROGET = block_ioctl(94);
inline constexpr unsigned BLKRRPART = block_ioctl(95);  // read the partition table again
inline constexpr unsigned BLKGETSIZE = block_ioctl(96); // in sectors
inline constexpr unsigned BLKFLSBUF = block_ioctl(97);
inline constexpr unsigned BLKRASET = block_ioctl(98); // read-ahead of the device file, in sectors
inline constexpr unsigned BLKRAGET = block_ioctl(99);
inline constexpr unsigned BLKFRASET = block_ioctl(100); // read-ahead of files, in pages
inline constexpr unsigned BLKFRAGET = block_ioctl(101);
inline constexpr unsigned BLKSECTSET = block_ioctl(102); // the largest request, in sectors
inline constexpr unsigned BLKSECTGET = block_ioctl(103);
inline constexpr unsigned BLKSSZGET = block_ioctl(104); // the size of a sector
inline constexpr unsigned BLKPG = block_ioctl(105);
inline constexpr unsigned BLKELVGET = block_ioctl(106);
inline constexpr unsigned BLKELVSET = block_ioctl(107);

inline constexpr int BLKPG_ADD_PARTITION = 1;
inline constexpr int BLKPG_DEL_PARTITION = 2;

struct blkpg_partition {
    s64 start; // in bytes
    s64 length;
    int pno;
    char devname[64];
    char volname[64];
};
static_assert(sizeof(blkpg_partition) == 152);

struct blkpg_arg {
    int op;
    int flags;
    int datalen;
    uintptr_t data; // the address of a `blkpg_partition`
};

struct blkelv_ioctl_arg {
    u32 queue_ID;
    int read_latency;
    int write_latency;
    int max_bomb_segments;
};
static_assert(sizeof(blkelv_ioctl_arg) == 16);

inline constexpr unsigned RAW_SETBIND = ioctl_none(0xac, 0);
inline constexpr unsigned RAW_GETBIND = ioctl_none(0xac, 1);

struct raw_config_request {
    int raw_minor;
    u32 padding;
    u64 block_major;
    u64 block_minor;
};
static_assert(sizeof(raw_config_request) == 24);
