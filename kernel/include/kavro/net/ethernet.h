// Ethernet framing, for every device that looks like an Ethernet.
#pragma once

#include <kavro/net/netdevice.h>

inline constexpr size_t ETH_ALEN = 6;
inline constexpr size_t ETH_HLEN = 14;
// The payload of a frame, and the least that may be asked for: what IPv4 needs of any link.
inline constexpr int ETH_DATA_LEN = 1500;
inline constexpr int ETH_MIN_MTU = 68;

struct ethernet_header {
    u8 destination[ETH_ALEN];
    u8 source[ETH_ALEN];
    unaligned_be16 type; // or, below 1536, the length
};

static_assert(sizeof(ethernet_header) == ETH_HLEN);

int eth_build_header(skbuff& skb, netdevice& dev, u16 type, const u8* to, const u8* from, size_t length);
int eth_resolve_header(skb_ref& skb);
int eth_parse_header(const skbuff& skb, u8* source);
int eth_fill_header_cache(neighbour& n, hh_entry& hh);
void eth_update_header_cache(hh_entry& hh, netdevice& dev, const u8* address);

// For every received frame: takes the header off, sets the packet's class, and gives its protocol.
be16 eth_type_trans(skbuff& skb, netdevice& dev);

void ether_setup(netdevice& dev);

// Names and sets up a device. Given none, it allocates and registers one; null when that fails.
netdevice* init_etherdev(netdevice* dev, size_t private_size);

// A driver's probe for a card, and what it gave when tried without an address. Lists end with a null probe.
struct netdev_probe_entry {
    int (*probe)(netdevice& dev);
    int status; // 0 until tried, and when found
};

// 0 when a probe of the list found the card, else -ENODEV.
int netdev_probe_list(netdevice& dev, netdev_probe_entry* list);

// The init routine of the static Ethernet records: 0 when a driver found a card, 1 for a record that is
// not to be probed, -ENODEV when none did.
int ethif_boot_probe(netdevice& dev);

// The static records that boot probing tries after "lo": "eth0", then seven "eth%d". The boot option
// "ether=" sets their hardware before they are probed. These, and the probing, last only until the end of
// boot.
inline constexpr int ethernet_boot_record_count = 8;
extern netdevice ethernet_boot_records[ethernet_boot_record_count];

// The last step of the device layer's boot set-up.
void netdev_probe_init();
