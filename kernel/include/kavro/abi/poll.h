// The readiness bits of poll, and the descriptor sets of select.
#pragma once

#include <kavro/abi/types.h>

inline constexpr unsigned POLLIN = 0x1;
inline constexpr unsigned POLLPRI = 0x2;
inline constexpr unsigned POLLOUT = 0x4;
inline constexpr unsigned POLLWRNORM = POLLOUT;
inline constexpr unsigned POLLERR = 0x8;
inline constexpr unsigned POLLHUP = 0x10;
inline constexpr unsigned POLLNVAL = 0x20;
inline constexpr unsigned POLLRDNORM = 0x40;
inline constexpr unsigned POLLRDBAND = 0x80;
inline constexpr unsigned POLLWRBAND = 0x100;
inline constexpr unsigned POLLMSG = 0x400;

struct pollfd {
    int fd;
    u16 events;
    u16 revents;
};

static_assert(sizeof(pollfd) == 8);

// The customary size. select takes an array of words of any length.
inline constexpr int FD_SETSIZE = 1024;

struct fd_set {
    u32 words[FD_SETSIZE / 32];

    constexpr void add(int fd) { words[fd / 32] |= 1u << fd % 32; }
    constexpr void remove(int fd) { words[fd / 32] &= ~(1u << fd % 32); }
    constexpr bool has(int fd) const { return words[fd / 32] >> fd % 32 & 1; }
};
