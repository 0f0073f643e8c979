// The TCP level of the socket options, and the ioctl that asks for the urgent mark.
#pragma once

#include <kavro/abi/in.h>

inline constexpr int SOL_TCP = 6;

inline constexpr int TCP_NODELAY = 1;
inline constexpr int TCP_MAXSEG = 2;
inline constexpr int TCP_CORK = 3;
inline constexpr int TCP_KEEPIDLE = 4;  // seconds
inline constexpr int TCP_KEEPINTVL = 5; // seconds
inline constexpr int TCP_KEEPCNT = 6;
inline constexpr int TCP_SYNCNT = 7;
inline constexpr int TCP_LINGER2 = 8;      // seconds; negative resets at once
inline constexpr int TCP_DEFER_ACCEPT = 9; // seconds
inline constexpr int TCP_WINDOW_CLAMP = 10;

// Nonzero when the next byte to read is the one that the urgent pointer marked.
inline constexpr unsigned SIOCATMARK = 0x40047307;
