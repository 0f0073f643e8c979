// The vectors of scattered reads and gathered writes.
#pragma once

#include <kavro/abi/types.h>

#ifdef KAVRO_KERNEL
#include <kavro/lib/user_ptr.h>
#endif

struct iovec {
    abi_ptr<void> iov_base;
    size_t iov_len;
};

inline constexpr size_t UIO_MAXIOV = 1024;

// The kernel copies a vector of up to this many elements without allocating.
inline constexpr size_t UIO_FASTIOV = 8;
