// ARP: the neighbour table of IPv4 over Ethernet-like links.
#pragma once

#include <kavro/net/ipv4/ip.h>
#include <kavro/net/neighbour.h>

extern neigh_table arp_tbl;

// Neighbour operations for devices that build their own link headers at transmit time.
extern const neighbour_ops arp_broken_ops;

void arp_boot_init();

// Forgets the neighbours of a device that went down.
void arp_device_down(netdevice& dev);

// Gives a route its neighbour; false when the table has no room for it.
bool arp_neighbour_attach(dst_cache_entry& route);

// SIOCDARP, SIOCGARP and SIOCSARP.
int arp_ioctl_handler(unsigned command, user_ptr<void> argument);

// Sends one ARP packet. Null link addresses stand for the device's broadcast, its own, and zeros.
void arp_send(u16 operation, u16 protocol, ip_address target, netdevice& dev, ip_address sender,
              const u8* destination_hw, const u8* sender_hw, const u8* target_hw);

// The link address of a multicast group on the device. 0, or -EINVAL when the link has no such mapping.
int arp_multicast_map(ip_address group, u8* link_address, const netdevice& dev, int direction);

// The link destination of an outgoing IPv4 frame: 0 with `destination` filled, or 1 when the packet was
// taken to wait for resolution, or dropped.
int arp_find(u8* destination, skb_ref& skb);
