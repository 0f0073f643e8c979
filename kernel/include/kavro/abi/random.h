// The requests of the random devices. Entropy is counted in bits.
#pragma once

#include <kavro/abi/ioctl.h>

// The data follow it: `size` words of the pool for RNDGETPOOL, `size` bytes for RNDADDENTROPY.
struct random_pool_header {
    s32 entropy_count;
    s32 size;
};

inline constexpr unsigned RNDGETENTCNT = ioctl_read<int>('R', 0);
inline constexpr unsigned RNDADDTOENTCNT = ioctl_write<int>('R', 1);
inline constexpr unsigned RNDGETPOOL = ioctl_read<random_pool_header>('R', 2);
inline constexpr unsigned RNDADDENTROPY = ioctl_write<random_pool_header>('R', 3);
inline constexpr unsigned RNDZAPENTCNT = ioctl_none('R', 4);
inline constexpr unsigned RNDCLEARPOOL = ioctl_none('R', 6);
