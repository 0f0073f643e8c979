// An Ethernet device whose far end is the scenario, which reads and writes the two rings by their symbols.
// The system boots as usual around it; its programs give the device an address and bring it up.
#include <kavro/core/initcall.h>
#include <kavro/core/timer.h>
#include <kavro/net/ethernet.h>
#include <kavro/net/netdevice.h>
#include <support/check.h>
#include <tcp/wire.h>

tcp_wire::ring tcp_wire_to_host;
tcp_wire::ring tcp_wire_from_host;

namespace {

netdev_stats wire_stats;
kernel_timer wire_poll_timer;

int wire_transmit(skb_ref& skb, netdevice&)
{
    tcp_wire::ring& ring = tcp_wire_to_host;
    // Head and tail run on and are reduced only to pick a slot, so their difference is the number
    // of frames waiting, and a full ring differs from an empty one.
    if (ring.head - ring.tail >= tcp_wire::slots || skb->len > tcp_wire::frame_size) {
        ring.dropped++;
        wire_stats.tx_dropped++;
    } else {
        unsigned slot = ring.head % tcp_wire::slots;
        memcpy(ring.frames[slot], skb->data, skb->len);
        ring.lengths[slot] = skb->len;
        // The frame and its length must be stored before the head moves, since the moved head is
        // what offers the slot to the reader.
        compiler_barrier();
        ring.head = ring.head + 1;
        wire_stats.tx_packets++;
        wire_stats.tx_bytes += skb->len;
    }
    // A dropped frame is released and reported as 0 too, so the caller sees a loss on the wire.
    skb.reset();
    return 0;
}

netdev_stats* wire_stats_of(netdevice&)
{
    return &wire_stats;
}

void wire_poll(netdevice& dev)
{
    tcp_wire::ring& ring = tcp_wire_from_host;
    while (ring.tail != ring.head) {
        unsigned slot = ring.tail % tcp_wire::slots;
        unsigned length = ring.lengths[slot];
        if (skb_ref skb = alloc_skb(length + 2, MEM_ATOMIC)) {
            // The Ethernet header is 14 bytes; two more put the IP header at offset 16, on a word
            // boundary.
            skb_reserve(*skb, 2);
            memcpy(skb_put(*skb, length), ring.frames[slot], length);
            skb->dev = &dev;
            skb->protocol = eth_type_trans(*skb, dev);
            wire_stats.rx_packets++;
            wire_stats.rx_bytes += length;
            netif_rx(move(skb));
        } else {
            wire_stats.rx_dropped++;
        }
        // The slot is given back only after its frame is copied out. A failed allocation gives it
        // back too, so one lost frame doesn't stall the ring.
        compiler_barrier();
        ring.tail = ring.tail + 1;
    }
    // The timer fires once per arming, so each poll arms the next, a tick later.
    mod_timer(wire_poll_timer, jiffies + 1);
}

void start_wire()
{
    netdevice* dev = init_etherdev(nullptr, 0);
    if (!CHECK(dev != nullptr))
        return;
    const u8 address[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(dev->dev_addr, address, ETH_ALEN);
    dev->hard_start_xmit = wire_transmit;
    dev->get_stats = wire_stats_of;
    timer_init<wire_poll>(wire_poll_timer, *dev);
    mod_timer(wire_poll_timer, jiffies + 1);
}
INITCALL(start_wire);

} // namespace
