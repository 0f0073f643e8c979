// The datagram builder of UDP, raw sockets, ICMP and TCP's replies.
//
// The caller gives a route and a callback that copies the payload; each buffer is allocated here with room
// for the link header, and pieces are asked for from the last to the first, so that the piece with the
// transport header, which finishes the checksum, comes last. It sleeps for send space unless told not to.
#include <kavro/net/ipv4/inet.h>
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/statistics.h>

namespace {

// Refers to the caller's arguments, so it must not outlive the ip_build_xmit call.
struct build_plan {
    sock& sk;
    ip_piece_builder build;
    void* data;
    const ip_send_cookie& cookie;
    rt_cache_entry& route;
    unsigned flags;

    size_t headroom() const { return link_headroom(*route.dev); }
    bool nonblocking() const { return flags & MSG_DONTWAIT; }
    u16 dont_fragment() const { return ip_dont_fragment(sk, route) ? IP_DF : 0; }
};

result<skb_ref> new_buffer(build_plan& plan, size_t length)
{
    result<skb_ref> allocated =
        sock_alloc_send_skb(plan.sk, length + plan.headroom() + 15, 0, plan.nonblocking());
    if (!allocated)
        return allocated;
    skbuff& skb = *allocated;
    skb.priority = plan.sk.priority;
    skb_set_dst(skb, share_ref<dst_cache_entry>(&plan.route));
    // Must come before skb_put and match the room added to the allocation, so that the link header
    // fits in front of the data.
    skb_reserve(skb, plan.headroom());
    skb.network_header = skb_put(skb, length);
    return allocated;
}

// Called once version, ihl, tot_len, frag_off, id and options are in place, because ip_send_check
// sums the header; a later change would spoil the checksum.
void fill_common(ipv4_header& header, build_plan& plan)
{
    inet_protinfo& inet = inet_of(plan.sk);
    header.tos = inet.tos;
    header.ttl = plan.route.rt_type == RTN_MULTICAST ? inet.mc_ttl : inet.ttl;
    header.protocol = plan.sk.protocol;
    header.saddr = plan.route.rt_src;
    header.daddr = plan.route.rt_dst;
    ip_send_check(header);
}

// What the device gave back for a buffer that it took.
int output_result(build_plan& plan, skb_ref skb)
{
    int sent = plan.route.output(move(skb));
    // A positive result is a queueing verdict, not an error code. It becomes -ENOBUFS if the sock
    // has recverr set, except for NET_XMIT_CN, and 0 otherwise.
    if (sent > 0)
        return inet_of(plan.sk).recverr && sent != NET_XMIT_CN ? -ENOBUFS : 0;
    return sent;
}

int discarded(int error)
{
    ip_statistics->OutDiscards++;
    return error;
}

void too_big(build_plan& plan, u32 mtu)
{
    ip_local_error(plan.sk, EMSGSIZE, plan.route.rt_dst, plan.sk.dport, mtu);
}

// Any datagram with options, or larger than the path allows: all its pieces are built here.
int ip_build_xmit_slow(build_plan& plan, size_t length)
{
    const ip_stored_options* opt = plan.cookie.opt;
    size_t mtu = plan.route.pmtu;
    u16 dont_fragment = plan.dont_fragment();

    // Every piece carries a header of this same length, options included.
    size_t fragheaderlen = sizeof(ipv4_header) + (opt ? opt->optlen : 0);
    // Without room for 8 data bytes, step could be 0 and the remainder below would divide by zero.
    if (mtu < fragheaderlen + 8 || length + fragheaderlen > ip_max_length) {
        too_big(plan, mtu);
        return -EMSGSIZE;
    }
    // Fragment offsets count units of 8 bytes, so each piece but the last needs a multiple of 8.
    // With mtu 576 and a 20-byte header, 556 rounds down to 552 and maxfraglen is 572.
    size_t maxfraglen = round_down<size_t>(mtu - fragheaderlen, 8) + fragheaderlen;
    size_t step = maxfraglen - fragheaderlen;

    // The last piece first. An empty payload is one piece of header alone.
    size_t offset = length - length % step;
    // With step 1480 and a 20-byte header, 3000 bytes give offset 2960 and fraglen 60. For 2960
    // bytes that piece would be empty, so offset steps back to 1480 with a full piece.
    size_t fraglen = length - offset + fragheaderlen;
    if (length && length % step == 0) {
        fraglen = maxfraglen;
        offset -= step;
    }
    // An offset above 0 means more than one piece, which this setting forbids.
    if (offset > 0 && inet_of(plan.sk).pmtudisc == IP_PMTUDISC_DO) {
        too_big(plan, mtu);
        return -EMSGSIZE;
    }
    if (plan.flags & MSG_PROBE)
        return 0;

    be16 id = 0;
    u16 more = 0;
    int nfrags = 0;
    int error = 0;
    for (;;) {
        result<skb_ref> allocated = new_buffer(plan, fraglen);
        if (!allocated) {
            error = allocated.error();
            break;
        }
        skb_ref skb = allocated.take();
        ipv4_header& header = ip_header(*skb);
        header.version = 4;
        header.ihl = 5;
        if (opt && opt->optlen) {
            header.ihl += opt->optlen / 4;
            ip_options_build(*skb, *opt, plan.cookie.addr, plan.route, offset != 0);
        }
        header.tot_len = fraglen - fragheaderlen + header.length();
        header.frag_off = offset / 8 | more | dont_fragment;
        header.id = id;
        // True on the first pass alone, for the datagram's end: it goes out without IP_MF and
        // picks the id that the other pieces repeat. A single piece with IP_DF keeps id 0.
        if (!more) {
            if (offset || !dont_fragment) {
                __ip_select_ident(header, plan.route);
                id = header.id;
            }
            more = IP_MF;
        }
        fill_common(header, plan);
        // As pieces go from last to first, a failure here means that offset 0 was not sent, so the
        // receiver cannot complete the datagram.
        if (plan.build(plan.data, header.payload(), offset, fraglen - fragheaderlen)) {
            error = -EFAULT;
            break;
        }
        nfrags++;
        error = output_result(plan, move(skb));
        // The test for 0 precedes the subtraction because offset is unsigned and would wrap.
        if (error || offset == 0)
            break;
        offset -= step;
        fraglen = maxfraglen;
    }
    if (nfrags > 1)
        ip_statistics->FragCreates += nfrags;
    return error ? discarded(error) : 0;
}

} // namespace

int ip_build_xmit(sock& sk, ip_piece_builder build, void* data, size_t length, const ip_send_cookie& cookie,
                  rt_cache_entry& route, unsigned flags)
{
    build_plan plan = {sk, build, data, cookie, route, flags};
    bool hdrincl = inet_of(sk).hdrincl;
    if (!hdrincl) {
        // With pmtu 1500 and no options, 1480 bytes stay on the single-buffer path and 1481 go to
        // the slow one.
        if (length + sizeof(ipv4_header) > route.pmtu || cookie.opt)
            return ip_build_xmit_slow(plan, length);
        length += sizeof(ipv4_header);
    } else if (length > route.dev->mtu) {
        // A datagram with the caller's own header is not fragmented here, so the device's mtu is
        // its bound.
        ip_local_error(sk, EMSGSIZE, route.rt_dst, sk.dport, route.dev->mtu);
        return -EMSGSIZE;
    }
    if (flags & MSG_PROBE)
        return 0;

    result<skb_ref> allocated = new_buffer(plan, length);
    if (!allocated)
        return discarded(allocated.error());
    skb_ref skb = allocated.take();
    // With hdrincl the callback writes the datagram from its header on; otherwise payload moves
    // past the header built here.
    u8* payload = skb->network_header;
    size_t payload_length = length;
    if (!hdrincl) {
        ipv4_header& header = ip_header(*skb);
        header.version = 4;
        header.ihl = 5;
        header.tot_len = length;
        header.frag_off = plan.dont_fragment();
        // IP_DF rules out splitting on the way, so no id is needed to match pieces.
        if (header.frag_off & IP_DF)
            header.id = 0;
        else
            __ip_select_ident(header, route);
        fill_common(header, plan);
        payload = header.payload();
        payload_length -= sizeof(ipv4_header);
    }
    if (build(data, payload, 0, payload_length))
        return discarded(-EFAULT);
    int error = output_result(plan, move(skb));
    return error ? discarded(error) : 0;
}

// Treats reply.header and reply.data as one run of bytes, with offset counted across both.
// reply.csum carries the sum from call to call.
int ip_reply_glue_bits(void* data, u8* to, size_t offset, size_t count)
{
    auto& reply = *static_cast<ip_reply_args*>(data);
    bool starts_in_header = offset < reply.header.size();
    span<const u8> piece = reply.header;
    if (!starts_in_header) {
        offset -= reply.header.size();
        piece = reply.data;
    }
    u8* place = to;
    // The piece crosses from header to data. With a 20-byte header and 100 data bytes, offset 0
    // and count 120 copy 20 bytes here and leave 100 for the copy below.
    if (count > piece.size() - offset) {
        size_t rest = piece.size() - offset;
        reply.csum = csum_partial_copy(piece.data() + offset, place, rest, reply.csum);
        place += rest;
        count -= rest;
        piece = reply.data;
        offset = 0;
    }
    reply.csum = csum_partial_copy(piece.data() + offset, place, count, reply.csum);
    // The piece at offset 0 is asked for last, so the sum now covers the whole reply. A
    // csum_offset of 0 stores nothing.
    if (starts_in_header && reply.csum_offset)
        header_at<unaligned_le16>(to + reply.csum_offset) = csum_fold(reply.csum);
    return 0;
}

void ip_send_reply(sock& control, skbuff& received, ip_reply_args& reply)
{
    ip_stored_options options;
    if (ip_options_echo(options, received))
        return;
    rt_cache_entry& arrival = *route_of(received);
    ip_send_cookie cookie = {.addr = arrival.rt_src};
    ip_address destination = arrival.rt_src;
    // The route is looked up for the first hop, while cookie.addr keeps the address of the sender.
    if (options.optlen) {
        cookie.opt = &options;
        destination = ip_first_hop(&options, destination);
    }
    u8 tos = ip_header(received).tos;
    rt_cache_entry* route = nullptr;
    if (ip_route_output(route, destination, arrival.rt_spec_dst, tos & IPTOS_TOS_MASK, 0))
        return;
    // Gives the route back on return; it has to last until ip_build_xmit is done.
    ref<dst_cache_entry> held = adopt_ref<dst_cache_entry>(route);

    // One processor, and soft interrupts do not nest: nothing else uses the control sock meanwhile.
    inet_protinfo& inet = inet_of(control);
    // new_buffer and fill_common read these fields from the sock, so they are set before the
    // build.
    inet.tos = tos;
    control.priority = received.priority;
    control.protocol = ip_header(received).protocol;
    // A soft interrupt cannot sleep for send space. The result is dropped: a reply that fails is
    // simply not sent.
    ip_build_xmit(control, ip_reply_glue_bits, &reply, reply.length(), cookie, *route, MSG_DONTWAIT);
}
