// The loopback device "lo": whatever the host sends to itself comes straight back as received.

#include <kavro/memory/slab.h>
#include <kavro/net/ethernet.h>

namespace {

int loopback_transmit(skb_ref& taken, netdevice& dev)
{
    skb_ref skb = move(taken);
    if (skb->users == 1) {
        skb_orphan(*skb);
    } else {
        skb_ref own = skb_clone(*skb, MEM_ATOMIC);
        skb.reset();
        if (!own)
            return 0;
        skb = move(own);
    }
    skb->protocol = eth_type_trans(*skb, dev);
    skb->dev = &dev;
    skb->csum_state = csum_state::verified;
    u32 length = skb->len;
    netif_rx(move(skb));
    auto& stats = *static_cast<netdev_stats*>(dev.priv);
    stats.rx_packets++;
    stats.tx_packets++;
    stats.rx_bytes += length;
    stats.tx_bytes += length;
    return 0;
}

netdev_stats* loopback_get_stats(netdevice& dev)
{
    return static_cast<netdev_stats*>(dev.priv);
}

int loopback_setup(netdevice& dev)
{
    void* stats = kmalloc_zeroed(sizeof(netdev_stats), MEM_KERNEL);
    if (!stats)
        return -ENOMEM;
    dev.mtu = 3924;
    dev.hard_start_xmit = loopback_transmit;
    dev.hard_header = eth_build_header;
    dev.hard_header_cache = eth_fill_header_cache;
    dev.header_cache_update = eth_update_header_cache;
    dev.rebuild_header = eth_resolve_header;
    dev.hard_header_len = ETH_HLEN;
    dev.addr_len = ETH_ALEN;
    dev.type = ARPHRD_LOOPBACK;
    dev.tx_queue_len = 0;
    dev.flags = IFF_LOOPBACK;
    dev.priv = stats;
    dev.get_stats = loopback_get_stats;
    return 0;
}

} // namespace

// The first of the static records, followed by those that boot probing tries for Ethernet cards.
constinit netdevice loopback_dev = {.name = "lo", .next = &ethernet_boot_records[0], .init = loopback_setup};
