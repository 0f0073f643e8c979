// IPv4 output of packets that have their route: headers, fragments, and the hand-over to the link.
//
// It runs in process context for sends and in soft interrupts for TCP's timers and input and for
// forwarding. The cached link header is copied with soft interrupts held off, as the neighbour code
// rewrites it from them.
#include <kavro/net/ipv4/icmp.h>
#include <kavro/net/ipv4/inet.h>
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/net/neighbour.h>

ipv4_settings ipv4_config;

namespace {

int ip_link_output(skb_ref skb)
{
    dst_cache_entry& route = *skb->dst;
    netdevice& dev = *route.dev;
    skb->protocol = be16(ETH_P_IP);
    skb->dev = &dev;
    if (hh_entry* hh = route.hh) {
        packet_output output;
        {
            bh_guard soft;
            memcpy(skb->data - sizeof hh->data, hh->data, sizeof hh->data);
            output = hh->output;
        }
        skb_push(*skb, hh->hh_len);
        return output(move(skb));
    }
    if (neighbour* n = route.neighbour)
        return n->output(move(skb));
    printk(KERN_DEBUG "khm\n");
    return -EINVAL;
}

int ip_dev_loopback_xmit(skb_ref skb)
{
    skb->link_header = skb->data;
    skb_pull(*skb, skb->network_header - skb->data);
    skb->packet_class = packet_class::looped_back;
    skb->csum_state = csum_state::verified;
    net_assert(skb->dst, "newskb->dst", "ip_output");
    netif_rx(move(skb));
    return 0;
}

void loop_back_copy(skbuff& skb)
{
    if (skb_ref copy = skb_clone(skb, MEM_ATOMIC))
        ip_dev_loopback_xmit(move(copy));
}

// A copy of a buffer for sending is charged to the sock, as the original was.
void charge_to(skbuff& skb, sock* sk)
{
    if (sk)
        skb_set_owner_w(skb, *sk);
}

void give_identification(ipv4_header& header, rt_cache_entry& route)
{
    if (header.frag_off & IP_DF)
        header.id = 0;
    else
        __ip_select_ident(header, route);
}

void fill_header(ipv4_header& header, sock& sk, rt_cache_entry& route, bool dont_fragment)
{
    header.version = 4;
    header.ihl = 5;
    header.tos = inet_of(sk).tos;
    header.frag_off = dont_fragment ? IP_DF : 0;
    header.ttl = inet_of(sk).ttl;
    header.protocol = sk.protocol;
    header.daddr = route.rt_dst;
    header.saddr = route.rt_src;
}

// The cached route of the sock, or a new one for its destination.
rt_cache_entry* sock_route(sock& sk, const ip_options* opt)
{
    if (sk.dst_cache && sk.dst_cache->obsolete) {
        dst_cache_entry* old = sk.dst_cache;
        sk.dst_cache = nullptr;
        ref<dst_cache_entry> kept = old->ops->check(adopt_ref(old), 0);
        sk.dst_cache = kept.detach();
    }
    if (sk.dst_cache)
        return &route_of(*sk.dst_cache);
    rt_cache_entry* route = nullptr;
    ip_address destination = ip_first_hop(opt, sk.daddr);
    if (ip_route_output(route, destination, sk.saddr, inet_route_tos(sk), sk.bound_ifindex))
        return nullptr;
    sk_dst_set(sk, adopt_ref<dst_cache_entry>(route));
    return route;
}

} // namespace

void ip_send_check(ipv4_header& header)
{
    header.check = 0;
    header.check = csum_fold(csum_partial(header.bytes(), header.length(), 0));
}

int ip_finish_output(skb_ref skb)
{
    return ip_link_output(move(skb));
}

int ip_output(skb_ref skb)
{
    ip_statistics->OutRequests++;
    return ip_link_output(move(skb));
}

int ip_mc_output(skb_ref skb)
{
    ip_statistics->OutRequests++;
    rt_cache_entry& route = route_of(*skb->dst);
    skb->dev = route.dev;
    skb->protocol = be16(ETH_P_IP);
    if (route.rt_flags & RTCF_MULTICAST && (!skb->sk || inet_of(*skb->sk).mc_loop)) {
        loop_back_copy(*skb);
        if (ip_header(*skb).ttl == 0)
            return 0;
    }
    if (route.rt_flags & RTCF_BROADCAST)
        loop_back_copy(*skb);
    return ip_link_output(move(skb));
}

int ip_queue_xmit(skb_ref skb)
{
    sock& sk = *skb->sk;
    const ip_stored_options* opt = inet_of(sk).opt;
    rt_cache_entry* route = sock_route(sk, opt);
    if (!route || (opt && opt->strict_route && route->rt_dst != route->rt_gateway)) {
        ip_statistics->OutNoRoutes++;
        return -EHOSTUNREACH;
    }
    skb_set_dst(*skb, share_ref<dst_cache_entry>(route));

    size_t optlen = opt ? opt->optlen : 0;
    auto& header = header_at<ipv4_header>(skb_push(*skb, sizeof(ipv4_header) + optlen));
    fill_header(header, sk, *route, false);
    skb->network_header = header.bytes();
    if (optlen) {
        header.ihl += optlen / 4;
        ip_options_build(*skb, *opt, sk.daddr, *route, false);
    }
    header.tot_len = skb->len;

    netdevice& dev = *route->dev;
    if (skb_headroom(*skb) < dev.hard_header_len && dev.hard_header) {
        skb_ref copy = skb_copy_expand(*skb, link_headroom(dev), skb_tailroom(*skb), MEM_ATOMIC);
        if (!copy)
            return -ENOMEM;
        charge_to(*copy, &sk);
        skb = move(copy);
    }

    ipv4_header& sent = ip_header(*skb);
    bool dont_fragment = ip_dont_fragment(sk, *route);
    if (skb->len > route->pmtu) {
        if (dont_fragment) {
            sent.frag_off = sent.frag_off | IP_DF;
            printk(KERN_DEBUG "sending pkt_too_big to self\n");
            icmp_send(*skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, route->pmtu);
            return -EMSGSIZE;
        }
        give_identification(sent, *route);
        return ip_fragment(move(skb), route->output);
    }
    if (dont_fragment)
        sent.frag_off = sent.frag_off | IP_DF;
    give_identification(sent, *route);
    ip_send_check(sent);
    skb->priority = sk.priority;
    return dst_output(move(skb));
}

int ip_build_and_send_pkt(skb_ref skb, sock& sk, ip_address destination, const ip_stored_options* options)
{
    rt_cache_entry& route = route_of(*skb->dst);
    size_t optlen = options ? options->optlen : 0;
    auto& header = header_at<ipv4_header>(skb_push(*skb, sizeof(ipv4_header) + optlen));
    fill_header(header, sk, route, ip_dont_fragment(sk, route));
    header.tot_len = skb->len;
    give_identification(header, route);
    skb->network_header = header.bytes();
    if (optlen) {
        header.ihl += optlen / 4;
        ip_options_build(*skb, *options, destination, route, false);
    }
    ip_send_check(header);
    return dst_output(move(skb));
}

int ip_fragment(skb_ref skb, int (*output)(skb_ref))
{
    ipv4_header& header = ip_header(*skb);
    size_t hlen = header.length();
    size_t left = header.tot_len - hlen;
    size_t offset = header.fragment_offset();
    bool last = !(header.frag_off & IP_MF);
    dst_cache_entry& route = *skb->dst;
    netdevice& dev = *route.dev;
    u8* from = header.payload();

    // Each piece but the last carries a multiple of eight bytes, so there must be room for eight.
    if (route.pmtu < hlen + 8) {
        ip_statistics->FragFails++;
        return -EMSGSIZE;
    }
    size_t mtu = route.pmtu - hlen;

    int error = 0;
    while (left > 0) {
        size_t length = min(left, mtu);
        if (length < left)
            length &= ~size_t(7);

        skb_ref piece = alloc_skb(length + hlen + dev.hard_header_len + 15, MEM_ATOMIC);
        if (!piece) {
            printk(KERN_INFO "IP: frag: no memory for new fragment!\n");
            error = -ENOMEM;
            break;
        }
        piece->packet_class = skb->packet_class;
        piece->priority = skb->priority;
        skb_reserve(*piece, link_headroom(dev));
        u8* to = skb_put(*piece, length + hlen);
        piece->network_header = to;
        piece->transport_header = to + hlen;
        charge_to(*piece, skb->sk);
        skb_set_dst(*piece, share_ref(&route));
        piece->dev = skb->dev;

        memcpy(to, header.bytes(), hlen);
        memcpy(to + hlen, from, length);
        ipv4_header& piece_header = ip_header(*piece);
        piece_header.frag_off = offset / 8;
        if (offset == header.fragment_offset())
            ip_options_fragment(*skb);
        if (left > length || !last)
            piece_header.frag_off = piece_header.frag_off | IP_MF;

        from += length;
        offset += length;
        left -= length;
        ip_statistics->FragCreates++;
        piece_header.tot_len = length + hlen;
        ip_send_check(piece_header);

        error = output(move(piece));
        if (error)
            break;
    }
    if (error) {
        ip_statistics->FragFails++;
        return error;
    }
    ip_statistics->FragOKs++;
    return 0;
}
