// The Internet Protocol: its header and options, and the ways into and out of the layer.
#pragma once

#include <asm/checksum.h>
#include <kavro/net/ipv4/address.h>
#include <kavro/net/sock.h>

struct rt_cache_entry;

// The bits of `frag_off`. The offset counts units of eight bytes.
inline constexpr u16 IP_DF = 0x4000;
inline constexpr u16 IP_MF = 0x2000;
inline constexpr u16 IP_OFFSET = 0x1fff;

inline constexpr u8 IPTOS_TOS_MASK = 0x1e;
inline constexpr u8 IPTOS_PRECEDENCE_MASK = 0xe0;
inline constexpr u8 IPTOS_PREC_INTERNETCONTROL = 0xc0;
// Precedence from here up is for the network's own traffic: setting it takes CAP_NET_ADMIN.
inline constexpr u8 IPTOS_PREC_CRITICAL = 0xa0;
// What a program may set of the type of service: all but the lowest bit.
inline constexpr u8 IPTOS_SETTABLE = 0xfe;

// In the type of service given to a route lookup: the destination is on the link.
inline constexpr u8 RTO_ONLINK = 0x01;

// How far an address or a route reaches.
enum rt_scope : u8 {
    RT_SCOPE_UNIVERSE = 0,
    RT_SCOPE_SITE = 200,
    RT_SCOPE_LINK = 253,
    RT_SCOPE_HOST = 254,
    RT_SCOPE_NOWHERE = 255,
};

inline constexpr size_t ip_max_length = 0xffff;
inline constexpr size_t ip_max_options = 40;
inline constexpr int ip_default_ttl = 64;
// Every IPv4 link carries datagrams of this size.
inline constexpr u32 ip_min_mtu = 68;

struct ipv4_header {
    u8 ihl : 4; // words
    u8 version : 4;
    u8 tos;
    unaligned_be16 tot_len;
    unaligned_be16 id;
    unaligned_be16 frag_off;
    u8 ttl;
    u8 protocol;
    unaligned_le16 check; // as `csum_fold` gives it
    unaligned_be32 saddr;
    unaligned_be32 daddr;

    size_t length() const { return ihl * 4; }
    size_t fragment_offset() const { return (frag_off & IP_OFFSET) * 8; }
    bool is_fragment() const { return frag_off & (IP_MF | IP_OFFSET); }
    u8* bytes() { return reinterpret_cast<u8*>(this); }
    u8* payload() { return bytes() + length(); }
};

static_assert(sizeof(ipv4_header) == 20);

inline ipv4_header& ip_header(const skbuff& skb)
{
    return header_at<ipv4_header>(skb.network_header);
}

void ip_send_check(ipv4_header& header);

// Adds the pseudo-header of TCP and UDP to a partial sum.
inline u32 csum_pseudo_header(ip_address from, ip_address to, u16 length, u8 protocol, u32 sum)
{
    return csum_add(csum_add(csum_add(sum, from.raw()), to.raw()), be16(length).raw() + be16(protocol).raw());
}

struct ipv4_settings {
    bool no_pmtu_disc = false;
};

extern ipv4_settings ipv4_config;

// Milliseconds since midnight.
u32 ip_time_stamp();

// What the options of a header ask for. Offsets count from the start of the header; 0 means absent.
struct ip_options {
    ip_address first_hop = 0; // of a source route that we send: where the packet goes first
    u8 optlen = 0;
    u8 srr_offset = 0;
    u8 rr_offset = 0;
    u8 ts_offset = 0;
    u8 ra_offset = 0;
    bool strict_route : 1 = false;
    bool srr_hit : 1 = false;     // this host is a hop of the received source route
    bool changed : 1 = false;     // the header checksum is out of date
    bool rr_needaddr : 1 = false; // these three: a slot is reserved, and still to be filled
    bool ts_needtime : 1 = false;
    bool ts_needaddr : 1 = false;
};

// Options that lie in no packet yet, with their bytes.
struct ip_stored_options : ip_options {
    u8 data[ip_max_options] = {};
};

// IP's part of a packet's control block. Transports keep their own behind it.
inline ip_options& ip_options_of(skbuff& skb)
{
    return skb.control_block.as<ip_options>();
}

// Where a packet for `destination` is routed to.
inline ip_address ip_first_hop(const ip_options* options, ip_address destination)
{
    return options && options->srr_offset ? options->first_hop : destination;
}

// Checks and stamps the options of a received packet, and answers bad ones. 0 or -EINVAL.
int ip_options_compile(skbuff& skb);

// Checks a program's options. 0 or -EINVAL.
int ip_options_get(ip_stored_options& options, span<const u8> bytes);

// Turns compiled options back into the form that a program gives.
void ip_options_undo(ip_stored_options& options);

// The options for an answer to the packet. 0 or -EINVAL.
int ip_options_echo(ip_stored_options& reply, skbuff& skb);

// Writes options behind the packet's fixed header, which has room for them.
void ip_options_build(skbuff& skb, const ip_stored_options& options, ip_address destination,
                      rt_cache_entry& route, bool later_fragment);

// Blanks the options that only a first fragment carries.
void ip_options_fragment(skbuff& skb);
void ip_forward_options(skbuff& skb);
int ip_options_rcv_srr(skbuff& skb);

// Input. The second and the third are for a route's `input`.
int ip_rcv(skb_ref skb, netdevice& dev, packet_handler& handler);
int ip_local_deliver(skb_ref skb);
int ip_forward(skb_ref skb);

// Takes a fragment; gives the datagram once it is whole.
skb_ref ip_defrag(skb_ref skb);

// For a route's `output`.
int ip_output(skb_ref skb);
int ip_mc_output(skb_ref skb);

int ip_finish_output(skb_ref skb);
int ip_fragment(skb_ref skb, int (*output)(skb_ref));

// Both put the IP header in front of a finished segment. The first routes by the sock in `skb->sk`; the
// second needs the packet's route.
int ip_queue_xmit(skb_ref skb);
int ip_build_and_send_pkt(skb_ref skb, sock& sk, ip_address destination, const ip_stored_options* options);

struct ip_send_cookie {
    ip_address addr = 0; // the final destination of a source route
    int oif = 0;
    const ip_stored_options* opt = nullptr;
};

// Copies `length` bytes of a payload, from `offset` on. A datagram's pieces are asked for from the last to
// the first, so that the piece with the transport header can finish the checksum.
using ip_piece_builder = int (*)(void* data, u8* to, size_t offset, size_t length);

// Builds and sends a datagram, in fragments if need be. It heeds MSG_PROBE and MSG_DONTWAIT.
int ip_build_xmit(sock& sk, ip_piece_builder build, void* data, size_t length, const ip_send_cookie& cookie,
                  rt_cache_entry& route, unsigned flags);

// A payload in kernel memory, summed while it is copied.
struct ip_reply_args {
    span<const u8> header = {}; // of an even length
    span<const u8> data = {};
    u32 csum = 0;           // starts as the sum of the pseudo-header
    size_t csum_offset = 0; // the checksum's place in the header, in bytes; 0 for none

    size_t length() const { return header.size() + data.size(); }
};

// The piece builder of `ip_send_reply`; `data` is its `ip_reply_args`.
int ip_reply_glue_bits(void* data, u8* to, size_t offset, size_t count);

// Answers the packet from a control sock, with its protocol and type of service. Never sleeps.
void ip_send_reply(sock& control, skbuff& received, ip_reply_args& reply);

// Queues a report of a send that failed here, for a sock that wants errors on its error queue.
void ip_local_error(sock& sk, int error, ip_address address, be16 port, u32 info);

// The level SOL_IP.
int ip_setsockopt(sock& sk, int level, int name, user_ptr<const void> value, size_t length);
int ip_getsockopt(sock& sk, int level, int name, user_ptr<void> value, user_ptr<int> length);

void ip_init();
