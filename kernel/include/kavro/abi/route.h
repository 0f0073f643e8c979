// The route entry of SIOCADDRT and SIOCDELRT.
#pragma once

#include <kavro/abi/in.h>

inline constexpr u16 RTF_UP = 0x0001;
inline constexpr u16 RTF_GATEWAY = 0x0002;
inline constexpr u16 RTF_HOST = 0x0004;
inline constexpr u16 RTF_MTU = 0x0040;
inline constexpr u16 RTF_WINDOW = 0x0080;
inline constexpr u16 RTF_IRTT = 0x0100;
inline constexpr u16 RTF_REJECT = 0x0200;

struct rtentry {
    u32 rt_pad1;
    sockaddr_in rt_dst;
    sockaddr_in rt_gateway;
    sockaddr_in rt_genmask;
    u16 rt_flags;
    s16 rt_pad2;
    u32 rt_pad3; // scratch
    u32 rt_pad4;
    s16 rt_metric; // one more than the route's priority; 0 for none
    abi_ptr<char> rt_dev;
    u32 rt_mtu;
    u32 rt_window;
    u16 rt_irtt;
};

static_assert(sizeof(rtentry) == 84 && __builtin_offsetof(rtentry, rt_dev) == 68);
