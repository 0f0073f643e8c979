// What the routing cache asks of the resolution of routes it does not have.
#pragma once

#include <kavro/net/ipv4/route.h>

extern dst_cache_ops rt_dst_ops;

// Both store the route in the cache, and give it with a reference.
int ip_route_input_slow(skbuff& skb, ip_address daddr, ip_address saddr, u8 tos, netdevice& dev);
int ip_route_input_multicast(skbuff& skb, ip_address daddr, ip_address saddr, u8 tos, netdevice& dev,
                             bool our);
int ip_route_output_resolve(rt_cache_entry*& route, ip_address daddr, ip_address saddr, u8 tos, int oif);

u32 rt_cache_hash(ip_address daddr, ip_address saddr, u8 tos);

// Gives `entry`, or the one that was there first, in `route`. 0 or -ENOBUFS.
int rt_cache_insert(u32 hash, rt_cache_entry& entry, rt_cache_entry*& route);

// Drops the caller's reference, and retires the entry.
void rt_cache_remove(u32 hash, rt_cache_entry& entry);

void rt_bind_peer(rt_cache_entry& route, bool create);

// The neighbour of the route could not be reached.
void rt_link_failure(skbuff& skb);
