// What a PPP daemon sees of the kernel: the requests of the PPP device file and of line discipline 3, and
// the records that they and the unit's device requests pass.
#pragma once

#include <kavro/abi/ioctl.h>
#include <kavro/abi/types.h>

inline constexpr unsigned ppp_major = 108;

// Every frame read or written starts with its two-byte protocol number.
inline constexpr u16 PPP_IP = 0x0021;
inline constexpr u16 PPP_IPV6 = 0x0057;
inline constexpr u16 PPP_IPX = 0x002B;
inline constexpr u16 PPP_AT = 0x0029;
inline constexpr u16 PPP_VJC_COMP = 0x002D;
inline constexpr u16 PPP_VJC_UNCOMP = 0x002F;
inline constexpr u16 PPP_COMP = 0x00FD;
inline constexpr u16 PPP_IPCP = 0x8021;
inline constexpr u16 PPP_CCP = 0x80FD;
inline constexpr u16 PPP_CCPFRAG = 0x80FB;
inline constexpr u16 PPP_LCP = 0xC021;

// A unit's flags.
inline constexpr u32 SC_COMP_TCP = 0x0004;    // compress TCP/IP headers on transmit
inline constexpr u32 SC_NO_TCP_CCID = 0x0008; // always name the connection
inline constexpr u32 SC_REJ_COMP_TCP = 0x0020;
inline constexpr u32 SC_CCP_OPEN = 0x0040;
inline constexpr u32 SC_CCP_UP = 0x0080;
inline constexpr u32 SC_LOOP_TRAFFIC = 0x0200;
inline constexpr u32 SC_MULTILINK = 0x0400;
inline constexpr u32 SC_MP_SHORTSEQ = 0x0800;
inline constexpr u32 SC_MP_XSHORTSEQ = 0x4000;
inline constexpr u32 SC_UNIT_FLAGS = 0x4EEC;
inline constexpr u32 SC_COMP_RUN = 0x1000;
inline constexpr u32 SC_DECOMP_RUN = 0x2000;
inline constexpr u32 SC_DC_ERROR = 0x400000;
inline constexpr u32 SC_DC_FERROR = 0x800000;

// An asynchronous channel's flags.
inline constexpr u32 SC_COMP_PROT = 0x1; // leave out a protocol number's leading zero
inline constexpr u32 SC_COMP_AC = 0x2;   // leave out the address and control bytes
inline constexpr u32 SC_RCV_B7_0 = 0x01000000;
inline constexpr u32 SC_RCV_B7_1 = 0x02000000;
inline constexpr u32 SC_RCV_EVNP = 0x04000000;
inline constexpr u32 SC_RCV_ODDP = 0x08000000;
inline constexpr u32 SC_RCV_BITS = 0x0F000000;

// What a network protocol's packets meet on a unit.
enum ppp_np_mode : int { NPMODE_PASS = 0, NPMODE_DROP = 1, NPMODE_ERROR = 2, NPMODE_QUEUE = 3 };

struct npioctl {
    int protocol; // a PPP protocol number
    int mode;
};

struct ppp_option_data {
    uintptr_t ptr; // the CCP option, in the program
    u32 length;
    int transmit; // 0 for the receive direction
};

struct ppp_idle {
    u32 xmit_idle; // seconds
    u32 recv_idle;
};

static_assert(sizeof(npioctl) == 8 && sizeof(ppp_option_data) == 12 && sizeof(ppp_idle) == 8);

inline constexpr unsigned ppp_ioctl_group = 't';

inline constexpr unsigned PPP_IOC_GET_FLAGS = ioctl_read<int>(ppp_ioctl_group, 90);
inline constexpr unsigned PPP_IOC_SET_FLAGS = ioctl_write<int>(ppp_ioctl_group, 89);
inline constexpr unsigned PPP_IOC_GET_ACCM = ioctl_read<int>(ppp_ioctl_group, 88);
inline constexpr unsigned PPP_IOC_SET_ACCM = ioctl_write<int>(ppp_ioctl_group, 87);
inline constexpr unsigned PPP_IOC_GET_UNIT = ioctl_read<int>(ppp_ioctl_group, 86);
inline constexpr unsigned PPP_IOC_GET_RACCM = ioctl_read<int>(ppp_ioctl_group, 85);
inline constexpr unsigned PPP_IOC_SET_RACCM = ioctl_write<int>(ppp_ioctl_group, 84);
inline constexpr unsigned PPP_IOC_GET_MRU = ioctl_read<int>(ppp_ioctl_group, 83);
inline constexpr unsigned PPP_IOC_SET_MRU = ioctl_write<int>(ppp_ioctl_group, 82);
inline constexpr unsigned PPP_IOC_SET_VJ_SLOTS = ioctl_write<int>(ppp_ioctl_group, 81);
inline constexpr unsigned PPP_IOC_GET_XACCM = ioctl_read<u32[8]>(ppp_ioctl_group, 80);
inline constexpr unsigned PPP_IOC_SET_XACCM = ioctl_write<u32[8]>(ppp_ioctl_group, 79);
inline constexpr unsigned PPP_IOC_SET_COMPRESS = ioctl_write<ppp_option_data>(ppp_ioctl_group, 77);
inline constexpr unsigned PPP_IOC_GET_NPMODE = ioctl_read_write<npioctl>(ppp_ioctl_group, 76);
inline constexpr unsigned PPP_IOC_SET_NPMODE = ioctl_write<npioctl>(ppp_ioctl_group, 75);
inline constexpr unsigned PPP_IOC_GET_DEBUG = ioctl_read<int>(ppp_ioctl_group, 65);
inline constexpr unsigned PPP_IOC_SET_DEBUG = ioctl_write<int>(ppp_ioctl_group, 64);
inline constexpr unsigned PPP_IOC_GET_IDLE = ioctl_read<ppp_idle>(ppp_ioctl_group, 63);
inline constexpr unsigned PPP_IOC_NEW_UNIT = ioctl_read_write<int>(ppp_ioctl_group, 62);
inline constexpr unsigned PPP_IOC_ATTACH_UNIT = ioctl_write<int>(ppp_ioctl_group, 61);
inline constexpr unsigned PPP_IOC_DETACH = ioctl_write<int>(ppp_ioctl_group, 60);
inline constexpr unsigned PPP_IOC_CONNECT = ioctl_write<int>(ppp_ioctl_group, 58);
inline constexpr unsigned PPP_IOC_DISCONNECT = ioctl_none(ppp_ioctl_group, 57);
inline constexpr unsigned PPP_IOC_ATTACH_CHANNEL = ioctl_write<int>(ppp_ioctl_group, 56);

static_assert(PPP_IOC_NEW_UNIT == 0xC004743E && PPP_IOC_ATTACH_UNIT == 0x8004743D &&
              PPP_IOC_ATTACH_CHANNEL == 0x80047438);
static_assert(PPP_IOC_CONNECT == 0x8004743A && PPP_IOC_DISCONNECT == 0x20007439 &&
              PPP_IOC_DETACH == 0x8004743C);
static_assert(PPP_IOC_SET_COMPRESS == 0x800C744D && PPP_IOC_GET_IDLE == 0x4008743F &&
              PPP_IOC_SET_NPMODE == 0x8008744B);
static_assert(PPP_IOC_GET_NPMODE == 0xC008744C && PPP_IOC_GET_XACCM == 0x40207450 &&
              PPP_IOC_SET_XACCM == 0x8020744F);

// The unit device's private requests; the argument is the request record's data address.
inline constexpr unsigned SIOCGPPPSTATS = 0x89F0;
inline constexpr unsigned SIOCGPPPVER = 0x89F1;
inline constexpr unsigned SIOCGPPPCSTATS = 0x89F2;

struct ppp_link_stats {
    u32 zero0, rx_bytes, zero1, rx_packets, rx_errors, zero2, tx_bytes, zero3, tx_packets, tx_errors, zero4;
    u32 vj_out_packets, vj_out_compressed, vj_out_searches, vj_out_misses;
    u32 vj_in_uncompressed, vj_in_compressed, vj_in_errors, vj_in_tossed;
};

static_assert(sizeof(ppp_link_stats) == 76);
