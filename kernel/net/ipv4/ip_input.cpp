// IPv4 input: the checks of a received header, its route, and delivery to the transports of this host.
//
// Everything here runs in the receive soft interrupt, which is never re-entered; the transport chains and
// the router-alert listeners are read without a lock, as their writers hold soft interrupts off.
#include "raw.h"
#include "router_alert.h"

#include <kavro/net/ipv4/icmp.h>
#include <kavro/net/ipv4/in_device.h>
#include <kavro/net/ipv4/protocol.h>
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/statistics.h>

ip_ra_entry* ip_ra_chain = nullptr;

namespace {

packet_handler ip_packet_handler = {
    .type = be16(ETH_P_IP),
    .func = ip_rcv,
    .data = reinterpret_cast<void*>(1), // copes with a shared head
};

bool header_sum_good(ipv4_header& header)
{
    return csum_fold(csum_partial(header.bytes(), header.length(), 0)) == 0;
}

// A header's checks; false counts an error.
bool header_sound(skbuff& skb)
{
    if (skb.len < sizeof(ipv4_header))
        return false;
    ipv4_header& header = ip_header(skb);
    if (header.ihl < 5 || header.version != 4 || skb.len < header.length())
        return false;
    if (!header_sum_good(header))
        return false;
    return header.tot_len <= skb.len && header.tot_len >= header.length();
}

// Options are changed in place, so the packet needs data of its own.
skb_ref make_header_private(skb_ref skb)
{
    size_t headroom = round_up<size_t>(skb_headroom(*skb), 16);
    if (skb_headroom(*skb) >= headroom && !skb_data_shared(*skb))
        return skb;
    return skb_copy_expand(*skb, headroom, skb_tailroom(*skb), MEM_ATOMIC);
}

bool source_route_allowed(skbuff& skb, netdevice& dev)
{
    ref<in_device> in_dev = in_dev_get(dev);
    if (!in_dev)
        return true;
    if (inet_conf_global.source_route_ok && in_dev->config.source_route_ok)
        return true;
    if ((inet_conf_global.log_odd_addresses || in_dev->config.log_odd_addresses) && net_ratelimit()) {
        ipv4_header& header = ip_header(skb);
        printk(KERN_INFO "source route option %s -> %s\n", dotted(header.saddr).text,
               dotted(header.daddr).text);
    }
    return false;
}

// Gives false when the packet is to be dropped.
bool ip_rcv_options(skb_ref& skb, netdevice& dev)
{
    skb = make_header_private(move(skb));
    if (!skb)
        return false;
    skb->csum_state = csum_state::none;
    if (ip_options_compile(*skb)) {
        ip_statistics->InHdrErrors++;
        return false;
    }
    if (!ip_options_of(*skb).srr_offset)
        return true;
    return source_route_allowed(*skb, dev) && ip_options_rcv_srr(*skb) == 0;
}

// Gives each entry of the protocol the packet, or a clone when others follow or a raw sock waits.
bool ip_run_protocol_chain(skb_ref& skb, ipv4_header& header, inet_protocol_entry* first, bool force_copy)
{
    bool delivered = false;
    size_t length = header.tot_len - header.length();
    for (inet_protocol_entry* entry = first; entry; entry = entry->next) {
        if (entry->protocol != header.protocol)
            continue;
        if (entry->copy || force_copy) {
            if (skb_ref clone = skb_clone(*skb, MEM_ATOMIC)) {
                entry->handler(move(clone), length);
                delivered = true;
            }
        } else {
            entry->handler(move(skb), length);
            return true;
        }
    }
    return delivered;
}

} // namespace

int ip_rcv(skb_ref skb, netdevice& dev, packet_handler&)
{
    if (skb->packet_class == packet_class::other_host)
        return 0;
    ip_statistics->InReceives++;

    if (skb->users > 1) {
        skb = skb_clone(*skb, MEM_ATOMIC);
        if (!skb)
            return 0;
    }
    if (!header_sound(*skb)) {
        ip_statistics->InHdrErrors++;
        return 0;
    }
    ipv4_header& header = ip_header(*skb);
    skb_trim(*skb, header.tot_len);

    if (!skb->dst && ip_route_input(*skb, header.daddr, header.saddr, header.tos, dev))
        return 0;
    if (header.ihl > 5 && !ip_rcv_options(skb, dev))
        return 0;
    return dst_input(move(skb));
}

int ip_local_deliver(skb_ref skb)
{
    if (ip_header(*skb).is_fragment()) {
        skb = ip_defrag(move(skb));
        if (!skb)
            return 0;
    }
    if (netdevice* arrival = exchange(skb->rx_dev, nullptr))
        dev_put(*arrival);

    ipv4_header& header = ip_header(*skb);
    skb->transport_header = header.payload();
    size_t hash = header.protocol % inet_protocol_chains;

    ref<sock> raw = raw_sock_hash[hash].empty() ? nullptr : raw_deliver(*skb, header, hash);
    inet_protocol_entry* first = inet_protocol_chain_of(header.protocol).first();

    if (!raw && first && !first->next && first->protocol == header.protocol) {
        size_t length = header.tot_len - header.length();
        return first->handler(move(skb), length);
    }

    bool delivered = first && ip_run_protocol_chain(skb, header, first, bool(raw));
    if (raw)
        raw_rcv(*raw, move(skb));
    else if (!delivered)
        icmp_send(*skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH);
    return 0;
}

bool ip_ra_chain_deliver(skb_ref& skb)
{
    u8 protocol = ip_header(*skb).protocol;
    sock* pending = nullptr;
    for (ip_ra_entry* entry = ip_ra_chain; entry; entry = entry->next) {
        sock* sk = entry->sk;
        if (!sk || sk->num != protocol)
            continue;
        if (ip_header(*skb).is_fragment()) {
            skb = ip_defrag(move(skb));
            if (!skb)
                return true;
        }
        if (pending)
            if (skb_ref clone = skb_clone(*skb, MEM_ATOMIC))
                raw_rcv(*pending, move(clone));
        pending = sk;
    }
    if (!pending)
        return false;
    raw_rcv(*pending, move(skb));
    return true;
}

void ip_init()
{
    dev_add_pack(ip_packet_handler);
    rt_cache_setup();
    inet_peer_setup();
}
