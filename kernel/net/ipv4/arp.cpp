// ARP: the link addresses of IPv4 neighbours on Ethernet-like links.
#include <kavro/net/ipv4/arp.h>

// Groups map onto the link's multicast addresses by their low 23 bits.
int arp_multicast_map(ip_address group, u8* link_address, const netdevice& dev, int)
{
    if (dev.type == ARPHRD_ETHER) {
        u32 low = u32(group) & 0x7fffff;
        const u8 mapped[] = {0x01, 0x00, 0x5e, u8(low >> 16), u8(low >> 8), u8(low)};
        memcpy(link_address, mapped, sizeof mapped);
        return 0;
    }
    return -EINVAL;
}
