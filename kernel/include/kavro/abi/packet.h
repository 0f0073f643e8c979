// Packet sockets: whole link-level frames for privileged programs.
#pragma once

#include <kavro/abi/endian.h>
#include <kavro/abi/if.h>

// For whom a frame was meant.
enum class packet_class : u8 { host, broadcast, multicast, other_host, outgoing, looped_back };

struct packet_link_addr {
    u16 family = AF_PACKET;
    be16 protocol = 0;
    int ifindex = 0;
    u16 hardware_type = 0;
    enum packet_class packet_class = packet_class::host;
    u8 address_length = 0;
    u8 address[8] = {};
};

// The address of a SOCK_PACKET socket. A receive reports the hardware type in place of the family.
struct packet_spkt_addr {
    u16 family = AF_PACKET;
    char device[14] = {};
    be16 protocol = 0;
};

inline constexpr int SOL_PACKET = 263;
inline constexpr int PACKET_ADD_MEMBERSHIP = 1;
inline constexpr int PACKET_DROP_MEMBERSHIP = 2;
inline constexpr int PACKET_STATISTICS = 6;

inline constexpr u16 PACKET_MR_MULTICAST = 0;
inline constexpr u16 PACKET_MR_PROMISC = 1;
inline constexpr u16 PACKET_MR_ALLMULTI = 2;

struct packet_membership_request {
    int ifindex = 0;
    u16 type = PACKET_MR_MULTICAST;
    u16 address_length = 0;
    u8 address[8] = {};
};

// Since the last time that they were read.
struct packet_statistics {
    u32 packets = 0; // the dropped ones too
    u32 drops = 0;
};

static_assert(sizeof(packet_link_addr) == 20 && sizeof(packet_spkt_addr) == 18);
static_assert(sizeof(packet_membership_request) == 16 && sizeof(packet_statistics) == 8);
