// Ethernet framing: the 14-byte header, the class of a received frame, the header cache, and the
// set-up of devices that look like an Ethernet.

#include <asm/irq.h>
#include <kavro/core/boot_option.h>
#include <kavro/core/initcall.h>
#include <kavro/memory/slab.h>
#include <kavro/net/ethernet.h>
#include <kavro/net/ipv4/arp.h>
#include <kavro/net/neighbour.h>

namespace {

constexpr u16 ethernet_minimum_type = 1536;
// Raw 802.3 frames, without an 802.2 header, begin their payload with this.
constexpr u8 raw_802_3_mark = 0xff;

ethernet_header& header_of(u8* place)
{
    return header_at<ethernet_header>(place);
}

int eth_set_mtu(netdevice& dev, int mtu)
{
    if (mtu < ETH_MIN_MTU || mtu > ETH_DATA_LEN)
        return -EINVAL;
    dev.mtu = static_cast<u32>(mtu);
    return 0;
}

int eth_set_mac_address(netdevice& dev, const sockaddr& address)
{
    if (dev.state.has(link_state::running))
        return -EBUSY;
    memcpy(dev.dev_addr, address.sa_data, dev.addr_len);
    return 0;
}

} // namespace

int eth_build_header(skbuff& skb, netdevice& dev, u16 type, const u8* to, const u8* from, size_t length)
{
    ethernet_header& header = header_of(skb_push(skb, ETH_HLEN));
    header.type = type == ETH_P_802_3 ? static_cast<u16>(length) : type;
    memcpy(header.source, from ? from : dev.dev_addr, dev.addr_len);
    if (dev.flags & (IFF_LOOPBACK | IFF_NOARP)) {
        memset(header.destination, 0, dev.addr_len);
        return dev.hard_header_len;
    }
    if (to) {
        memcpy(header.destination, to, dev.addr_len);
        return dev.hard_header_len;
    }
    return -dev.hard_header_len;
}

int eth_resolve_header(skb_ref& skb)
{
    ethernet_header& header = header_of(skb->data);
    netdevice& dev = *skb->dev;
    if (header.type == ETH_P_IP)
        return arp_find(header.destination, skb);
    printk("<7>%s: unable to resolve type %X addresses.\n", dev.name, load_unaligned<u16>(&header.type));
    memcpy(header.source, dev.dev_addr, dev.addr_len);
    return 0;
}

int eth_parse_header(const skbuff& skb, u8* source)
{
    memcpy(source, header_of(skb.link_header).source, ETH_ALEN);
    return ETH_ALEN;
}

be16 eth_type_trans(skbuff& skb, netdevice& dev)
{
    skb.link_header = skb.data;
    ethernet_header& header = header_of(skb.data);
    if (skb.len >= dev.hard_header_len)
        skb_pull(skb, dev.hard_header_len);
    if (header.destination[0] & 1)
        skb.packet_class = memcmp(header.destination, dev.broadcast, ETH_ALEN) == 0 ? packet_class::broadcast
                                                                                    : packet_class::multicast;
    else if (memcmp(header.destination, dev.dev_addr, ETH_ALEN) != 0)
        skb.packet_class = packet_class::other_host;
    if (header.type >= ethernet_minimum_type)
        return header.type.value();
    if (skb.len >= 2 && skb.data[0] == raw_802_3_mark && skb.data[1] == raw_802_3_mark)
        return ETH_P_802_3;
    return ETH_P_802_2;
}

int eth_fill_header_cache(neighbour& n, hh_entry& hh)
{
    if (hh.type == ETH_P_802_3)
        return -1;
    netdevice& dev = *n.dev;
    ethernet_header& header = header_of(hh.data + sizeof hh.data - ETH_HLEN);
    header.type = hh.type.value();
    memcpy(header.source, dev.dev_addr, dev.addr_len);
    memcpy(header.destination, n.ha, dev.addr_len);
    hh.hh_len = ETH_HLEN;
    return 0;
}

void eth_update_header_cache(hh_entry& hh, netdevice& dev, const u8* address)
{
    memcpy(header_of(hh.data + sizeof hh.data - ETH_HLEN).destination, address, dev.addr_len);
}

void ether_setup(netdevice& dev)
{
    dev.change_mtu = eth_set_mtu;
    dev.hard_header = eth_build_header;
    dev.rebuild_header = eth_resolve_header;
    dev.set_mac_address = eth_set_mac_address;
    dev.hard_header_cache = eth_fill_header_cache;
    dev.header_cache_update = eth_update_header_cache;
    dev.hard_header_parse = eth_parse_header;
    dev.type = ARPHRD_ETHER;
    dev.hard_header_len = ETH_HLEN;
    dev.mtu = ETH_DATA_LEN;
    dev.addr_len = ETH_ALEN;
    dev.tx_queue_len = 100;
    memset(dev.broadcast, 0xff, ETH_ALEN);
    dev.flags = IFF_BROADCAST | IFF_MULTICAST;
}

namespace {

// A device record of some link type: named by `pattern` unless it has a name, and set up. A record made
// here is registered too; one the caller gave is the caller's to register.
netdevice* netdev_init_common(netdevice* dev, size_t private_size, const char* pattern,
                              void (*setup)(netdevice&))
{
    bool fresh = !dev;
    if (fresh) {
        dev = alloc_dev(private_size);
        if (!dev)
            return nullptr;
        dev->new_style = true;
    }
    if (dev->name[0] == 0 || dev->name[0] == ' ') {
        if (dev_alloc_name(*dev, pattern) < 0) {
            if (fresh)
                kfree(dev);
            return nullptr;
        }
    }
    setup(*dev);
    if (fresh) {
        rtnl_guard locked;
        if (register_netdevice(*dev)) {
            kfree(dev);
            return nullptr;
        }
    }
    return dev;
}

} // namespace

netdevice* init_etherdev(netdevice* dev, size_t private_size)
{
    return netdev_init_common(dev, private_size, "eth%d", ether_setup);
}

namespace {

// Base addresses with a meaning for the static records: probe nowhere, or probe only where a card
// announces itself.
constexpr u32 never_probe = 1;
constexpr u32 no_fixed_address = 0xffe0;

// The probe lists of the drivers that may find a card, in the order they are tried; the seventh looks
// at fixed addresses. This machine has no such card, so every list is empty.
constexpr int probe_list_count = 8;
constexpr int fixed_address_list = 6;
BOOT_DATA constinit netdev_probe_entry probe_lists[probe_list_count][1] = {};

// What runs once the static records are probed, each with the result it gave. Nothing here needs it.
struct boot_probe {
    int (*probe)();
    int status;
};

BOOT_CODE int netdev_probe_stub()
{
    return 0;
}

BOOT_DATA constinit boot_probe boot_probes[] = {{netdev_probe_stub, 0}};

BOOT_CODE void netdev_run_probes()
{
    for (boot_probe& entry : boot_probes)
        entry.status = entry.probe();
}

} // namespace

// "eth0" may be probed anywhere; the others only where a card announces itself. Boot probing unlinks
// those that find no card, as it does here, so none of them is kept.
BOOT_DATA constinit netdevice ethernet_boot_records[ethernet_boot_record_count] = {
    {.name = "eth0", .next = &ethernet_boot_records[1], .init = ethif_boot_probe},
    {.name = "eth%d",
     .next = &ethernet_boot_records[2],
     .base_addr = no_fixed_address,
     .init = ethif_boot_probe},
    {.name = "eth%d",
     .next = &ethernet_boot_records[3],
     .base_addr = no_fixed_address,
     .init = ethif_boot_probe},
    {.name = "eth%d",
     .next = &ethernet_boot_records[4],
     .base_addr = no_fixed_address,
     .init = ethif_boot_probe},
    {.name = "eth%d",
     .next = &ethernet_boot_records[5],
     .base_addr = no_fixed_address,
     .init = ethif_boot_probe},
    {.name = "eth%d",
     .next = &ethernet_boot_records[6],
     .base_addr = no_fixed_address,
     .init = ethif_boot_probe},
    {.name = "eth%d",
     .next = &ethernet_boot_records[7],
     .base_addr = no_fixed_address,
     .init = ethif_boot_probe},
    {.name = "eth%d", .next = nullptr, .base_addr = no_fixed_address, .init = ethif_boot_probe},
};

BOOT_CODE int netdev_probe_list(netdevice& dev, netdev_probe_entry* list)
{
    for (netdev_probe_entry* entry = list; entry->probe; entry++) {
        if (dev.base_addr && entry->probe(dev) == 0)
            return 0;
        if (entry->status == 0) {
            entry->status = entry->probe(dev);
            if (entry->status == 0)
                return 0;
        }
    }
    return -ENODEV;
}

BOOT_CODE int ethif_boot_probe(netdevice& dev)
{
    if (dev.base_addr == never_probe)
        return 1;
    for (int list = 0; list < probe_list_count; list++) {
        if (list == fixed_address_list && dev.base_addr == no_fixed_address)
            continue;
        if (netdev_probe_list(dev, probe_lists[list]) == 0)
            return 0;
    }
    return -ENODEV;
}

BOOT_CODE void netdev_probe_init()
{
    netdev_run_probes();
}

namespace {

constinit u32 autoirq_cookie = 0;

// "ether=irq,base,mem_start,mem_end,name": settings for the device of that name.
BOOT_CODE bool ether_boot_option(char* value)
{
    int numbers[5] = {};
    char* name = get_options(value, 5, numbers);
    if (!name || !*name)
        return false;
    for (netdevice& dev : dev_base) {
        if (strncmp(dev.name, name, IFNAMSIZ) != 0)
            continue;
        u32* fields[] = {&dev.irq, &dev.base_addr, &dev.mem_start, &dev.mem_end};
        for (int i = 0; i < numbers[0] && i < 4; i++)
            *fields[i] = static_cast<u32>(numbers[i + 1]);
        break;
    }
    return true;
}
BOOT_OPTION("ether=", ether_boot_option);

} // namespace

void autoirq_setup(int)
{
    autoirq_cookie = probe_irq_on();
}

int autoirq_report(int wait_ticks)
{
    u32 until = jiffies + static_cast<u32>(wait_ticks);
    while (static_cast<int>(until - jiffies) > 0)
        ;
    return probe_irq_off(autoirq_cookie);
}
