// ARP: the neighbour table of IPv4 over Ethernet-like links.
#pragma once

#include <kavro/net/ipv4/ip.h>
#include <kavro/net/neighbour.h>

extern neigh_table arp_tbl;

void arp_init();

// Forgets the neighbours of a device that went down.
void arp_ifdown(netdevice& dev);

// Gives a route its neighbour. 0, or an error when the table is full.
int arp_neighbour_attach(dst_cache_entry& route);
