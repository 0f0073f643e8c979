// The request of SIOCDARP, SIOCGARP and SIOCSARP.
#pragma once

#include <kavro/abi/if.h>
#include <kavro/abi/socket.h>

inline constexpr int ATF_COM = 0x02;     // the link address is known
inline constexpr int ATF_PERM = 0x04;    // set by hand, and kept
inline constexpr int ATF_PUBL = 0x08;    // answered for by this host
inline constexpr int ATF_NETMASK = 0x20; // `arp_netmask` is given
inline constexpr int ATF_DONTPUB = 0x40; // not answered for

struct arpreq {
    sockaddr arp_pa; // the protocol address
    sockaddr arp_ha; // the family is the link type
    int arp_flags;
    sockaddr arp_netmask;
    char arp_dev[IFNAMSIZ];
};

static_assert(sizeof(arpreq) == 68);
