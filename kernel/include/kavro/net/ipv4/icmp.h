// ICMP: its messages, and the way to send an error about a packet.
#pragma once

#include <kavro/net/ipv4/ip.h>

enum icmp_type : u8 {
    ICMP_ECHOREPLY = 0,
    ICMP_DEST_UNREACH = 3,
    ICMP_SOURCE_QUENCH = 4,
    ICMP_REDIRECT = 5,
    ICMP_ECHO = 8,
    ICMP_TIME_EXCEEDED = 11,
    ICMP_PARAMETERPROB = 12,
    ICMP_TIMESTAMP = 13,
    ICMP_TIMESTAMPREPLY = 14,
    ICMP_ADDRESS = 17,
    ICMP_ADDRESSREPLY = 18,
};

// Codes of ICMP_DEST_UNREACH,
inline constexpr u8 ICMP_NET_UNREACH = 0;
inline constexpr u8 ICMP_HOST_UNREACH = 1;
inline constexpr u8 ICMP_PROT_UNREACH = 2;
inline constexpr u8 ICMP_PORT_UNREACH = 3;
inline constexpr u8 ICMP_FRAG_NEEDED = 4;
inline constexpr u8 ICMP_SR_FAILED = 5;
inline constexpr u8 ICMP_PKT_FILTERED = 13;
inline constexpr u8 icmp_unreach_codes = 16;

// of ICMP_REDIRECT,
inline constexpr u8 ICMP_REDIR_HOST = 1;

// and of ICMP_TIME_EXCEEDED.
inline constexpr u8 ICMP_EXC_TTL = 0;
inline constexpr u8 ICMP_EXC_FRAGTIME = 1;

struct icmp_header {
    u8 type;
    u8 code;
    unaligned_le16 checksum;
    unaligned_be32 info; // by type: identifier and sequence, a gateway, or one of these

    u16 next_hop_mtu() const { return info & 0xffff; }
    u8 problem_pointer() const { return info >> 24; }
};

static_assert(sizeof(icmp_header) == 8);

inline icmp_header& icmp_header_of(const skbuff& skb)
{
    return header_at<icmp_header>(skb.transport_header);
}

struct icmp_errno {
    int error; // positive
    bool fatal;
};

extern const icmp_errno icmp_unreach_errno[icmp_unreach_codes];

// What an error message about one of its datagrams tells a sock: the error, whether it ends the exchange,
// and the number the message carries (the next hop's MTU, or where the fault lies).
struct icmp_error_report {
    int error = EHOSTUNREACH; // positive
    bool hard = false;
    u32 info = 0;
};

// False for a message that asks nothing of the sock. "Fragmentation needed" is hard only under path MTU
// discovery.
bool icmp_read_error(const icmp_header& icmp, bool discovering_mtu, icmp_error_report& report);

// Tells the sender of the packet, which must have its route, unless the rules forbid. Any context but an
// interrupt handler.
void icmp_send(skbuff& offender, icmp_type type, u8 code, u32 info = 0);

inline void icmp_send_parameter_problem(skbuff& offender, size_t offset)
{
    icmp_send(offender, ICMP_PARAMETERPROB, 0, offset << 24);
}

// Takes a token from the route's bucket, which holds six and gains one every `ticks`.
bool icmp_rate_allow(dst_cache_entry& route, u32 ticks);

// The receive handler of protocol 1.
int icmp_rcv(skb_ref skb, size_t length);

// Makes the control sock by which every message leaves.
void icmp_init();
