// IPv4 routes, as the rest of the family asks for them.
#pragma once

#include <kavro/net/ipv4/ip.h>

struct inet_peer;

// Route types.
enum rtn_type : u8 {
    RTN_UNSPEC,
    RTN_UNICAST,
    RTN_LOCAL,
    RTN_BROADCAST,
    RTN_ANYCAST,
    RTN_MULTICAST,
    RTN_BLACKHOLE,
    RTN_UNREACHABLE,
    RTN_PROHIBIT,
    RTN_THROW,
    RTN_NAT,
    RTN_XRESOLVE,
};

// The part of the type of service that routes are cached under: the TOS bits and RTO_ONLINK.
inline constexpr u8 route_tos_mask = IPTOS_TOS_MASK | RTO_ONLINK;

// A route's advertised MSS is its MTU less the IPv4 and TCP headers, without options.
inline constexpr u32 advmss_header_room = 40;

// What a route is cached under.
struct route_key {
    ip_address dst = 0;
    ip_address src = 0;
    int iif = 0; // 0 for output routes
    int oif = 0; // 0 for input routes
    u8 tos = 0;
    u8 scope = 0;

    // Member by member: the padding behind `scope` holds whatever the key's maker left there.
    bool operator==(const route_key&) const = default;
};

// The bits of `rt_flags`.
inline constexpr u32 RTCF_LOCAL = 0x80000000;
inline constexpr u32 RTCF_MULTICAST = 0x20000000;
inline constexpr u32 RTCF_BROADCAST = 0x10000000;
inline constexpr u32 RTCF_DIRECTSRC = 0x04000000;
inline constexpr u32 RTCF_DOREDIRECT = 0x01000000;
inline constexpr u32 RTCF_REDIRECTED = 0x00040000;
inline constexpr u32 RTCF_VALVE = 0x00010000;

struct rt_cache_entry : dst_cache_entry {
    u32 rt_flags = 0;
    u8 rt_type = 0;
    ip_address rt_dst = 0;
    ip_address rt_src = 0;
    int rt_iif = 0;
    ip_address rt_gateway = 0;
    route_key key = {};
    ip_address rt_spec_dst = 0; // the local address for answers to what came by this route
    inet_peer* peer = nullptr;  // holds a reference
};

inline rt_cache_entry* route_of(const skbuff& skb)
{
    return static_cast<rt_cache_entry*>(skb.dst);
}

inline rt_cache_entry& route_of(dst_cache_entry& entry)
{
    return static_cast<rt_cache_entry&>(entry);
}

// Gives the route with a reference in `route`. 0 or a negative error.
int ip_route_output(rt_cache_entry*& route, ip_address daddr, ip_address saddr, u8 tos, int oif);

// Gives the route the inet peer of its destination, if it has none and one exists or may be made.
void rt_bind_peer(rt_cache_entry& route, bool create);

// Fills the identification of a header that may be fragmented.
void __ip_select_ident(ipv4_header& header, rt_cache_entry& route);

// What ICMP learns: a redirect that arrived on `dev` from `old_gateway`, for traffic from `saddr` to `daddr`;
// and a path MTU for the quoted header of a packet that this host sent, which gives the MTU to report.
void rt_redirect_received(ip_address old_gateway, ip_address daddr, ip_address new_gateway, ip_address saddr,
                          u8 tos, netdevice& dev);
u16 rt_frag_needed(const ipv4_header& quoted, u16 new_mtu);

// Forwarding sends a host redirect for the packet, within the limits.
void rt_send_redirect(skbuff& skb);

// A transport learnt a smaller path MTU.
void rt_update_pmtu(dst_cache_entry& route, u32 mtu);

// The type of the route that an address has here: local, broadcast, unicast for another host, and so on.
unsigned inet_addr_type(ip_address address);

// Gives the packet its route, holding a reference. 0 or a negative error.
int ip_route_input(skbuff& skb, ip_address daddr, ip_address saddr, u8 tos, netdevice& dev);

// Flushes the cache after `delay` ticks; a negative delay is the shortest delayed flush, 0 is now.
void rt_cache_schedule_flush(int delay);

// The source address that IP options record for packets on this route, in 4 bytes of any alignment.
void rt_get_source(u8* to, rt_cache_entry& route);

// The packet priority of a type of service.
extern const s8 ip_tos_to_priority[16];

inline u32 rt_tos_priority(u8 tos)
{
    return ip_tos_to_priority[(tos & IPTOS_TOS_MASK) >> 1];
}

// Boot set-up of the routing cache and of the inet peers.
void rt_cache_setup();
void inet_peer_setup();
