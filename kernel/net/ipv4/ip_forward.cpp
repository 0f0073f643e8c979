// Forwarding of packets that arrived for another host.
//
// It runs in the receive soft interrupt. The packet is made private before its header changes; the ICMP
// errors quote the header as it came, with the time to live already lowered for a refused large packet.
#include "router_alert.h"

#include <kavro/net/ipv4/icmp.h>
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/statistics.h>

namespace {

// Lowers the time to live, and mends the checksum for it without summing the header again.
void decrease_ttl(ipv4_header& header)
{
    u32 check = be16::from_raw(header.check.raw()).value();
    check += 0x0100;
    header.check = le16::from_raw(u16(be16(u16(check + (check >> 16))).raw()));
    header.ttl--;
}

} // namespace

int ip_forward(skb_ref skb)
{
    ip_options& opt = ip_options_of(*skb);
    if (opt.ra_offset && ip_ra_chain_deliver(skb))
        return 0;
    if (skb->packet_class != packet_class::host)
        return -1;
    ipv4_header* header = &ip_header(*skb);
    if (header->ttl <= 1) {
        icmp_send(*skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL);
        return -1;
    }
    rt_cache_entry& route = *route_of(*skb);
    if (opt.strict_route && route.rt_dst != route.rt_gateway) {
        icmp_send(*skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED);
        return -1;
    }
    skb->priority = rt_tos_priority(header->tos);
    u16 mtu = route.pmtu & 0xffff;
    netdevice& dev = *route.dev;
    if (route.rt_flags & RTCF_DOREDIRECT && !opt.srr_offset)
        rt_send_redirect(*skb);

    size_t headroom = link_headroom(dev);
    if (skb_headroom(*skb) < headroom || skb_data_shared(*skb)) {
        skb_ref copy = skb_copy_expand(*skb, headroom, skb_tailroom(*skb), MEM_ATOMIC);
        if (!copy)
            return -1;
        skb = move(copy);
        header = &ip_header(*skb);
    }
    decrease_ttl(*header);

    if (skb->len > mtu && header->frag_off & IP_DF) {
        ip_statistics->FragFails++;
        icmp_send(*skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, mtu);
        return -1;
    }
    ip_statistics->ForwDatagrams++;
    if (ip_options_of(*skb).optlen)
        ip_forward_options(*skb);
    if (skb->len > route.pmtu)
        ip_fragment(move(skb), ip_finish_output);
    else
        ip_finish_output(move(skb));
    return 0;
}
