// Network interfaces: their flags and types, and the requests that configure them and their routes.
#pragma once

#include <kavro/abi/socket.h>

// Defines the numbers and records through which programs name, query and configure network
// interfaces. Most interface requests carry an ifreq, whose name picks the interface and whose
// union holds the value going in or coming out; SIOCGIFCONF takes an ifconf instead, which points
// to a buffer for a list of ifreq records. The size here counts the terminator, so a name has at
// most 15 characters.
inline constexpr size_t IFNAMSIZ = 16;

// The flags use all 16 bits of ifr_flags, from 0x1 to 0x8000, so there is no room for another.
// Keep the word unsigned: as a signed 16-bit number IFF_DYNAMIC would turn negative and spread
// into the high bits when widened.
inline constexpr u16 IFF_UP = 0x1;
inline constexpr u16 IFF_BROADCAST = 0x2;
inline constexpr u16 IFF_DEBUG = 0x4;
inline constexpr u16 IFF_LOOPBACK = 0x8;
inline constexpr u16 IFF_POINTOPOINT = 0x10;
inline constexpr u16 IFF_NOTRAILERS = 0x20;
inline constexpr u16 IFF_RUNNING = 0x40;
inline constexpr u16 IFF_NOARP = 0x80;
inline constexpr u16 IFF_PROMISC = 0x100;
inline constexpr u16 IFF_ALLMULTI = 0x200;
inline constexpr u16 IFF_MASTER = 0x400;
inline constexpr u16 IFF_SLAVE = 0x800;
inline constexpr u16 IFF_MULTICAST = 0x1000;
inline constexpr u16 IFF_PORTSEL = 0x2000;
inline constexpr u16 IFF_AUTOMEDIA = 0x4000;
inline constexpr u16 IFF_DYNAMIC = 0x8000;

// Hardware types.
inline constexpr u16 ARPHRD_ETHER = 1;
inline constexpr u16 ARPHRD_PPP = 512;
inline constexpr u16 ARPHRD_LOOPBACK = 772;

// Link-level protocols. The first three never appear in a frame.
inline constexpr u16 ETH_P_802_3 = 0x0001;
inline constexpr u16 ETH_P_ALL = 0x0003;
inline constexpr u16 ETH_P_802_2 = 0x0004;
// These are host numbers, while a frame holds them in network order: 0x0800 lies as the bytes 08
// 00, which a little-endian load reads as 0x0008. Convert one side before comparing.
inline constexpr u16 ETH_P_IP = 0x0800;
inline constexpr u16 ETH_P_ARP = 0x0806;

inline constexpr unsigned SIOCADDRT = 0x890b;
inline constexpr unsigned SIOCDELRT = 0x890c;
inline constexpr unsigned SIOCRTMSG = 0x890d;
inline constexpr unsigned SIOCGIFNAME = 0x8910;
inline constexpr unsigned SIOCSIFLINK = 0x8911;
inline constexpr unsigned SIOCGIFCONF = 0x8912;
inline constexpr unsigned SIOCGIFFLAGS = 0x8913;
inline constexpr unsigned SIOCSIFFLAGS = 0x8914;
inline constexpr unsigned SIOCGIFADDR = 0x8915;
inline constexpr unsigned SIOCSIFADDR = 0x8916;
inline constexpr unsigned SIOCGIFDSTADDR = 0x8917;
inline constexpr unsigned SIOCSIFDSTADDR = 0x8918;
inline constexpr unsigned SIOCGIFBRDADDR = 0x8919;
inline constexpr unsigned SIOCSIFBRDADDR = 0x891a;
inline constexpr unsigned SIOCGIFNETMASK = 0x891b;
inline constexpr unsigned SIOCSIFNETMASK = 0x891c;
inline constexpr unsigned SIOCGIFMETRIC = 0x891d;
inline constexpr unsigned SIOCSIFMETRIC = 0x891e;
inline constexpr unsigned SIOCGIFMEM = 0x891f;
inline constexpr unsigned SIOCSIFMEM = 0x8920;
inline constexpr unsigned SIOCGIFMTU = 0x8921;
inline constexpr unsigned SIOCSIFMTU = 0x8922;
inline constexpr unsigned SIOCSIFNAME = 0x8923;
// The number of a get cannot be worked out from its set: the MTU pair is 0x8921 and 0x8922, but
// here the set is 0x8924 and the get 0x8927.
inline constexpr unsigned SIOCSIFHWADDR = 0x8924;
inline constexpr unsigned SIOCGIFHWADDR = 0x8927;
inline constexpr unsigned SIOCGIFSLAVE = 0x8929;
inline constexpr unsigned SIOCSIFSLAVE = 0x8930;
inline constexpr unsigned SIOCADDMULTI = 0x8931;
inline constexpr unsigned SIOCDELMULTI = 0x8932;
inline constexpr unsigned SIOCGIFINDEX = 0x8933;
inline constexpr unsigned SIOCSIFPFLAGS = 0x8934;
inline constexpr unsigned SIOCGIFPFLAGS = 0x8935;
inline constexpr unsigned SIOCSIFHWBROADCAST = 0x8937;
inline constexpr unsigned SIOCGIFCOUNT = 0x8938;
inline constexpr unsigned SIOCGIFBR = 0x8940;
inline constexpr unsigned SIOCSIFBR = 0x8941;
inline constexpr unsigned SIOCGIFTXQLEN = 0x8942;
inline constexpr unsigned SIOCSIFTXQLEN = 0x8943;
inline constexpr unsigned SIOCDARP = 0x8953;
inline constexpr unsigned SIOCGARP = 0x8954;
inline constexpr unsigned SIOCSARP = 0x8955;
inline constexpr unsigned SIOCGIFMAP = 0x8970;
inline constexpr unsigned SIOCSIFMAP = 0x8971;
inline constexpr unsigned SIOCADDDLCI = 0x8980;
inline constexpr unsigned SIOCDELDLCI = 0x8981;
// Both ends belong to the range, which leaves 16 private requests.
inline constexpr unsigned SIOCDEVPRIVATE = 0x89f0;
inline constexpr unsigned SIOCDEVPRIVATE_LAST = 0x89ff;

// The fields take 13 bytes, and the alignment of the u32 members rounds the record up to 16.
struct ifmap {
    u32 mem_start;
    u32 mem_end;
    u16 base_addr;
    u8 irq;
    u8 dma;
    u8 port;
};

// The request number alone tells which union member is meant; nothing in the record does. The
// largest members take 16 bytes, so every request moves the same 32 bytes, even for a two-byte
// ifr_flags.
struct ifreq {
    char ifr_name[IFNAMSIZ];
    union {
        sockaddr ifr_addr; // a protocol or a hardware address
        u16 ifr_flags;
        int ifr_metric;
        int ifr_mtu;
        int ifr_ifindex;
        int ifr_qlen;
        char ifr_newname[IFNAMSIZ];
        ifmap ifr_map;
        uintptr_t ifr_data; // for a driver's private requests: an address in the program
    };
};

// With a null buffer, SIOCGIFCONF tells the length that it needs.
struct ifconf {
    // In bytes, not records: the room on the way in, the part filled on the way out. Three
    // interfaces take 3 * 32 = 96.
    int ifc_len;
    abi_ptr<void> ifc_buf;
};

static_assert(sizeof(ifmap) == 16 && sizeof(ifreq) == 32 && sizeof(ifconf) == 8);
