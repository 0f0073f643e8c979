// The way out of a PPP unit: packets from the stack and frames from the daemon share one queue, are
// compressed as negotiated and go to the most recently connected channel, one pending frame at a time.
//
// Runs from the transmit soft interrupt, from system calls and from a driver's wake-up, always with soft
// interrupts held off around the unit's state. Allocations here never sleep.

#include "protocols.h"

#include <asm/uaccess.h>
#include <kavro/abi/if.h>
#include <kavro/core/log.h>
#include <kavro/core/timer.h>

namespace {

// A frame inside the unit starts with a two-byte protocol number. ppp_net_xmit puts it in front of
// packets from the device and queues them; ppp_unit_xmit_run takes them one by one through
// ppp_unit_send_frame, where VJ header compression comes first and the negotiated method second,
// and ppp_unit_push offers the result to a channel. A refused frame stays in pending_frame and
// holds the queue until a run with wakeup set pushes it again. The device queue is stopped for
// each accepted packet and woken once nothing is left waiting.
constexpr char ppp_version[] = "2.4.1";

ppp_unit* unit_of_device(netdevice& dev)
{
    return static_cast<ppp_unit*>(dev.priv);
}

// The result is a row of ppp_np_table and also the index into np_mode. A row answers to either of
// two link types, while ppp_np_index searches the same table by PPP number.
int np_index_for_link(u16 protocol)
{
    for (int i = 0; i < ppp_np_count; i++)
        if (ppp_np_table[i].received_as == protocol || ppp_np_table[i].also_sent_as == protocol)
            return i;
    return -1;
}

void count_tx_error(ppp_unit& unit)
{
    unit.stats.tx_errors++;
}

// The frame's IP packet with its headers compressed, or the frame as it was.
skb_ref vj_compress_frame(ppp_unit& unit, skb_ref frame, bool& dropped)
{
    netdevice& dev = *unit.iface_dev;
    size_t headroom = dev.hard_header_len > 2 ? dev.hard_header_len - 2 : 0;
    // Sized for a packet copied whole. With a header length of 4 and a frame of 102 bytes, 104 are
    // allocated: 2 reserved, 2 for the protocol number and 100 for the packet.
    skb_ref out = alloc_skb(frame->len - 2 + dev.hard_header_len, MEM_ATOMIC);
    if (!out) {
        printk(KERN_ERR "PPP: no memory (VJ comp pkt)\n");
        dropped = true;
        return nullptr;
    }
    skb_reserve(*out, headroom);
    const u8* packet = frame->data + 2;
    u8* output = out->data + 2;
    const u8* result = packet;
    size_t length =
        slhc_compress(*unit.vj, packet, frame->len - 2, output, &result, !(unit.flags & SC_NO_TCP_CCID));
    // An unmoved result pointer means that slhc_compress chose to leave the packet alone, so the
    // frame goes out as plain IP and dropped stays false.
    if (result == packet)
        return frame;
    u16 protocol;
    // The mark in the first byte only tells this function which form it got; on the wire the
    // protocol number does that. So the bit is cleared, or the packet's own first byte is put
    // back, without which the receiver's checksum over the IP header would fail.
    if (output[0] & SLHC_COMPRESSED) {
        protocol = PPP_VJC_COMP;
        output[0] &= ~SLHC_COMPRESSED;
    } else {
        protocol = PPP_VJC_UNCOMP;
        output[0] = packet[0];
    }
    put_ppp_protocol(skb_put(*out, length + 2), protocol);
    return out;
}

// Only a failure to get the output buffer drops the frame. If the copy with more headroom fails,
// or the method gives nothing usable, the frame goes out uncompressed.
skb_ref compress_frame(ppp_unit& unit, skb_ref frame, bool& dropped)
{
    netdevice& dev = *unit.iface_dev;
    int room = int(dev.mtu) + dev.hard_header_len;
    skb_ref out = alloc_skb(room, MEM_ATOMIC);
    if (!out) {
        printk(KERN_ERR "PPP: no memory (comp pkt)\n");
        dropped = true;
        return nullptr;
    }
    // Two of the four header bytes are pulled off again at the end, which leaves hard_header_len -
    // 2 bytes free in front for the channel.
    if (dev.hard_header_len > 4)
        skb_reserve(*out, dev.hard_header_len - 4);
    // The method sees a four-byte header, of which only the protocol number means anything.
    if (skb_headroom(*frame) < 2) {
        skb_ref roomier = skb_copy_expand(*frame, 2, 0, MEM_ATOMIC);
        if (!roomier)
            return frame;
        frame = move(roomier);
    }
    int length = unit.xmit_compressor->compress(unit.xmit_comp_state, frame->data - 2, out->data,
                                                int(frame->len) + 2, int(dev.mtu) + 4);
    // Until SC_CCP_UP is set the method's output is thrown away and the original is sent. The
    // tailroom test must come before skb_put extends the buffer by length.
    if (length <= 0 || !(unit.flags & SC_CCP_UP) || size_t(length) > skb_tailroom(*out))
        return frame;
    skb_put(*out, length);
    skb_pull(*out, 2);
    return out;
}

// The frame stays pending while the channel has frames of its own queued, since those go first,
// and when the driver refuses it. With no channel connected, or with SC_MULTILINK set, it is
// freed.
void ppp_unit_push(ppp_unit& unit)
{
    if (!unit.pending_frame)
        return;
    if (unit.channels.empty() || (unit.flags & SC_MULTILINK)) {
        kfree_skb(*exchange(unit.pending_frame, nullptr));
        return;
    }
    ppp_channel_entry& entry = *unit.channels.first();
    if (!skb_queue_empty(entry.endpoint.xmit_queue) || !entry.chan)
        return;
    // The unit gives up the frame before the call and takes it back only on a zero return, so it
    // never keeps a frame that the driver has accepted.
    skb_ref frame = adopt_ref(exchange(unit.pending_frame, nullptr));
    if (!entry.chan->ops->start_xmit(*entry.chan, frame))
        unit.pending_frame = frame.detach();
}

void ppp_unit_send_frame(ppp_unit& unit, skb_ref frame)
{
    // Read once: it stays PPP_IP even after header compression has written another number into the
    // frame, so the tests below go by the original kind.
    u16 protocol = ppp_protocol_of(*frame);
    // Counted before any compression and without the protocol number: a frame of 102 bytes adds
    // 100. A frame dropped further down stays in these counts and is added to tx_errors as well.
    unit.stats.tx_packets++;
    unit.stats.tx_bytes += frame->len - 2;
    bool dropped = false;

    // Headers come first, because the general method replaces the whole content and leaves no IP
    // header to find.
    if (protocol == PPP_IP && unit.vj && (unit.flags & SC_COMP_TCP) && unit.iface_dev)
        frame = vj_compress_frame(unit, move(frame), dropped);
    if (dropped)
        return count_tx_error(unit);
    if (protocol == PPP_CCP)
        ppp_ccp_watch(unit, *frame, ccp_direction::outbound);
    // LCP and CCP frames are left uncompressed, so the peer can read them whatever state
    // compression is in.
    if ((unit.xmit_state & SC_COMP_RUN) && unit.xmit_comp_state && protocol != PPP_LCP &&
        protocol != PPP_CCP && unit.iface_dev)
        frame = compress_frame(unit, move(frame), dropped);
    if (dropped)
        return count_tx_error(unit);
    // Numbers from 0x8000 up are control protocols. IP, 0x0021, moves the time of last
    // transmission; LCP, 0xC021, does not.
    if (protocol < 0x8000)
        unit.last_xmit_time = jiffies;

    if (unit.flags & SC_LOOP_TRAFFIC) {
        // The test lets the queue grow to one frame more than ppp_queue_limit before frames are
        // dropped.
        if (unit.endpoint.recv_queue.qlen > ppp_queue_limit)
            return count_tx_error(unit);
        skb_queue_tail(unit.endpoint.recv_queue, move(frame));
        wake_queue_interruptible_all(unit.endpoint.read_wait);
        return;
    }
    unit.pending_frame = frame.detach();
    ppp_unit_push(unit);
}

// Returns zero on every path, also after a drop: the packet has left the caller's reference and
// cannot be offered again.
int ppp_net_xmit(skb_ref& skb, netdevice& dev)
{
    skb_ref packet = move(skb); // always consumed
    ppp_unit* unit = unit_of_device(dev);
    if (!unit)
        return 0;
    int index = np_index_for_link(u16(packet->protocol));
    // Drop, error and queue all mean dropping here; modes above those pass.
    if (index < 0 || (unit->np_mode[index] >= NPMODE_DROP && unit->np_mode[index] <= NPMODE_QUEUE))
        return 0;
    // Four bytes cover the protocol number pushed below and the two that compress_frame reaches
    // back for.
    if (skb_headroom(*packet) < 4) {
        packet = skb_copy_expand(*packet, dev.hard_header_len, 0, MEM_ATOMIC);
        if (!packet)
            return 0;
    }
    put_ppp_protocol(skb_push(*packet, 2), ppp_np_table[index].ppp_protocol);
    // Stopped before the run, because the run wakes the queue again if everything went out. In the
    // other order the stop could outlast the last wake.
    netif_stop_queue(dev);
    skb_queue_tail(unit->endpoint.xmit_queue, move(packet));
    ppp_unit_xmit_run(*unit, false);
    return 0;
}

netdev_stats* ppp_net_get_stats(netdevice& dev)
{
    ppp_unit* unit = unit_of_device(dev);
    // The device can outlive its unit, so a zeroed record stands in when priv is null.
    static constinit netdev_stats none = {};
    return unit ? &unit->stats : &none;
}

void ppp_unit_stats_fill(ppp_unit& unit, ppp_link_stats& stats)
{
    stats = {};
    stats.rx_bytes = unit.stats.rx_bytes;
    stats.rx_packets = unit.stats.rx_packets;
    stats.rx_errors = unit.stats.rx_errors;
    stats.tx_bytes = unit.stats.tx_bytes;
    stats.tx_packets = unit.stats.tx_packets;
    stats.tx_errors = unit.stats.tx_errors;
    if (slhc_state* vj = unit.vj) {
        stats.vj_out_packets = vj->out_compressed + vj->out_uncompressed;
        stats.vj_out_compressed = vj->out_compressed;
        stats.vj_out_searches = vj->out_searches;
        stats.vj_out_misses = vj->out_misses;
        stats.vj_in_uncompressed = vj->in_uncompressed;
        stats.vj_in_compressed = vj->in_compressed;
        stats.vj_in_errors = vj->in_errors;
        stats.vj_in_tossed = vj->in_tossed;
    }
}

int ppp_net_private_ioctl(netdevice& dev, ifreq& request, unsigned command)
{
    ppp_unit* unit = unit_of_device(dev);
    user_ptr<void> to(request.ifr_data);
    switch (command) {
    case SIOCGPPPSTATS: {
        ppp_link_stats stats = {};
        if (unit)
            ppp_unit_stats_fill(*unit, stats);
        return copy_to_user(to, &stats, sizeof stats) ? -EFAULT : 0;
    }
    case SIOCGPPPVER:
        return copy_to_user(to, ppp_version, sizeof ppp_version) ? -EFAULT : 0;
    case SIOCGPPPCSTATS: {
        // Transmit fills the first 40 bytes and receive the last 40. A direction without state
        // stays zero, and clearing the array keeps stack contents from reaching user space.
        u8 stats[80] = {};
        if (unit && unit->xmit_comp_state)
            unit->xmit_compressor->comp_stat(unit->xmit_comp_state, stats);
        if (unit && unit->recv_decomp_state)
            unit->recv_decompressor->decomp_stat(unit->recv_decomp_state, stats + 40);
        return copy_to_user(to, stats, sizeof stats) ? -EFAULT : 0;
    }
    default:
        return -EINVAL;
    }
}

} // namespace

int ppp_np_index(u16 protocol)
{
    for (int i = 0; i < ppp_np_count; i++)
        if (ppp_np_table[i].ppp_protocol == protocol)
            return i;
    return -1;
}

int ppp_net_setup(netdevice& dev)
{
    dev.hard_header_len = 4;
    dev.mtu = ppp_default_mru;
    dev.hard_start_xmit = ppp_net_xmit;
    dev.get_stats = ppp_net_get_stats;
    dev.do_ioctl = ppp_net_private_ioctl;
    dev.tx_queue_len = 3;
    dev.type = ARPHRD_PPP;
    dev.flags = IFF_POINTOPOINT | IFF_NOARP | IFF_MULTICAST;
    dev.addr_len = 0;
    return 0;
}

// Without wakeup a pending frame is not retried and the queue stays as it is. The loop ends when a
// frame is refused or the queue runs empty, and only the second case wakes the device queue.
void ppp_unit_xmit_run(ppp_unit& unit, bool wakeup)
{
    bh_guard soft;
    if (wakeup)
        ppp_unit_push(unit);
    while (!unit.pending_frame) {
        skb_ref frame = skb_dequeue(unit.endpoint.xmit_queue);
        if (!frame)
            break;
        ppp_unit_send_frame(unit, move(frame));
    }
    if (!unit.pending_frame && skb_queue_empty(unit.endpoint.xmit_queue) && unit.iface_dev)
        netif_wake_queue(*unit.iface_dev);
}

void ppp_channel_drain(ppp_channel_entry& entry)
{
    bh_guard soft;
    while (!skb_queue_empty(entry.endpoint.xmit_queue)) {
        skb_ref frame = skb_dequeue(entry.endpoint.xmit_queue);
        if (!entry.chan)
            continue; // the driver has gone: the frame is dropped
        if (!entry.chan->ops->start_xmit(*entry.chan, frame)) {
            // Back to the head, not the tail, so the frames keep their order for the next wake-up.
            skb_queue_head(entry.endpoint.xmit_queue, move(frame));
            break;
        }
    }
}

void ppp_output_wakeup(ppp_channel& channel)
{
    ppp_channel_entry* entry = channel.ppp;
    if (!entry)
        return;
    // The channel's own frames go first; while any remain, ppp_unit_push would hold the unit's
    // frame back anyway.
    ppp_channel_drain(*entry);
    if (skb_queue_empty(entry->endpoint.xmit_queue) && entry->unit)
        ppp_unit_xmit_run(*entry->unit, true);
}
