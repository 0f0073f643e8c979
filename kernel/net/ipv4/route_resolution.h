// What the routing cache asks of the resolution of routes it does not have.
#pragma once

#include <kavro/net/ipv4/route.h>

extern dst_cache_ops rt_dst_ops;

// Both store the route in the cache, and give it with a reference.
int ip_route_input_slow(skbuff& skb, ip_address daddr, ip_address saddr, u8 tos, netdevice& dev);
int ip_route_input_multicast(skbuff& skb, ip_address daddr, ip_address saddr, u8 tos, netdevice& dev,
                             bool is_member);
int ip_route_output_resolve(rt_cache_entry*& route, ip_address daddr, ip_address saddr, u8 tos, int oif);

u32 rt_cache_hash(ip_address daddr, ip_address saddr, u8 tos);

// Gives `entry`, or the one that was there first, in `route`. 0 or -ENOBUFS.
int rt_cache_insert(u32 hash, rt_cache_entry& entry, rt_cache_entry*& route);

// Drops the caller's reference, and retires the entry.
void rt_cache_remove(u32 hash, rt_cache_entry& entry);

// The first output entry of the chain with exactly this key, without a reference.
rt_cache_entry* rt_cache_find_output(u32 hash, ip_address daddr, ip_address saddr, u8 tos, int oif);

// Calls `visit(entry)` for each output entry of a chain, with soft interrupts held off.
void rt_cache_walk_chain(u32 hash, void (*visit)(rt_cache_entry& entry, void* data), void* data);

template <typename Visit>
void rt_cache_for_each_output(u32 hash, Visit visit)
{
    rt_cache_walk_chain(
        hash,
        [](rt_cache_entry& entry, void* data) {
            if (!entry.key.iif)
                (*static_cast<Visit*>(data))(entry);
        },
        &visit);
}

// The neighbour of the route could not be reached.
void rt_link_failure(skbuff& skb);

// The input of an unreachable route: answers with ICMP.
int rt_input_error(skb_ref skb);
