// The Internet checksum. A partial sum is 32 bits wide and takes bytes in memory order, so the folded
// result can be stored into a header as it is.
#pragma once

#include <kavro/lib/types.h>

extern "C" u32 csum_partial(const void* bytes, size_t length, u32 sum);
u32 csum_partial_copy(const void* from, void* to, size_t length, u32 sum);

// What cannot be read is cleared, and `error` becomes -EFAULT; otherwise `error` is left alone.
u32 csum_copy_from_user(user_ptr<const void> from, void* to, size_t length, u32 sum, int& error);

constexpr u32 csum_add(u32 sum, u32 more)
{
    sum += more;
    return sum + (sum < more);
}

// The finished checksum: 0 over data that contains its own.
constexpr u16 csum_fold(u32 sum)
{
    return ~csum_add(sum, sum << 16 | sum >> 16) >> 16;
}
