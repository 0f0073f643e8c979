// IPv4 as programs see it: addresses, protocol numbers, and the options of the IP and raw levels.
#pragma once

#include <kavro/abi/endian.h>
#include <kavro/abi/socket.h>

inline constexpr int IPPROTO_ICMP = 1;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int IPPROTO_UDP = 17;
inline constexpr int IPPROTO_RAW = 255;

// Lies in network order; converts to and from a host number such as 0x7f000001.
using ip_address = be32;

constexpr ip_address make_ip_address(u8 a, u8 b, u8 c, u8 d)
{
    return u32{a} << 24 | b << 16 | c << 8 | d;
}

inline constexpr ip_address INADDR_ANY = 0;
inline constexpr ip_address INADDR_LOOPBACK = make_ip_address(127, 0, 0, 1);
inline constexpr ip_address INADDR_BROADCAST = make_ip_address(255, 255, 255, 255);

struct sockaddr_in {
    u16 sin_family = AF_INET;
    be16 sin_port = 0;
    ip_address sin_addr = 0;
    u8 sin_zero[8] = {};
};

inline constexpr int SOL_IP = 0;
inline constexpr int IP_TOS = 1;
inline constexpr int IP_TTL = 2;
inline constexpr int IP_HDRINCL = 3;
inline constexpr int IP_OPTIONS = 4;
inline constexpr int IP_ROUTER_ALERT = 5;
inline constexpr int IP_RECVOPTS = 6;
inline constexpr int IP_RETOPTS = 7;
inline constexpr int IP_PKTINFO = 8;
inline constexpr int IP_PKTOPTIONS = 9;
inline constexpr int IP_MTU_DISCOVER = 10;
inline constexpr int IP_RECVERR = 11;
inline constexpr int IP_RECVTTL = 12;
inline constexpr int IP_RECVTOS = 13;
inline constexpr int IP_MTU = 14;
inline constexpr int IP_MULTICAST_IF = 32;
inline constexpr int IP_MULTICAST_TTL = 33;
inline constexpr int IP_MULTICAST_LOOP = 34;
inline constexpr int IP_ADD_MEMBERSHIP = 35;
inline constexpr int IP_DROP_MEMBERSHIP = 36;

// The values of IP_MTU_DISCOVER: when "don't fragment" is set.
inline constexpr int IP_PMTUDISC_DONT = 0;
inline constexpr int IP_PMTUDISC_WANT = 1; // unless the route's MTU is locked
inline constexpr int IP_PMTUDISC_DO = 2;

inline constexpr int SOL_RAW = 255;
inline constexpr int ICMP_FILTER = 1; // a word: bit n hides the messages of type n

struct in_pktinfo {
    int ipi_ifindex;
    ip_address ipi_spec_dst; // the local address that the packet was routed for
    ip_address ipi_addr;     // the destination in its header
};

// A short form leaves the index out.
struct mc_request {
    ip_address group;
    ip_address address;
    int ifindex;
};

inline constexpr u8 SO_EE_ORIGIN_LOCAL = 1;
inline constexpr u8 SO_EE_ORIGIN_ICMP = 2;

struct sock_extended_error {
    u32 ee_errno = 0;
    u8 ee_origin = 0;
    u8 ee_type = 0;
    u8 ee_code = 0;
    u8 ee_pad = 0;
    u32 ee_info = 0;
    u32 ee_data = 0;
};

// The data of an IP_RECVERR control message.
struct ip_error_report {
    sock_extended_error error = {};
    sockaddr_in offender = {.sin_family = AF_UNSPEC};
};

static_assert(sizeof(sockaddr_in) == 16 && sizeof(in_pktinfo) == 12 && sizeof(mc_request) == 12);
static_assert(sizeof(sock_extended_error) == 16 && sizeof(ip_error_report) == 32);
