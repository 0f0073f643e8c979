// IPv4 routes, as the rest of the family asks for them.
#pragma once

#include <kavro/net/ipv4/ip.h>

// Gives the packet its route, holding a reference. 0 or a negative error.
int ip_route_input(skbuff& skb, ip_address daddr, ip_address saddr, u8 tos, netdevice& dev);

// Boot set-up of the routing cache and of the inet peers.
void ip_rt_init();
void inet_initpeers();
