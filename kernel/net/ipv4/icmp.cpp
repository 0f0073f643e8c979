// ICMP: the checks and answers of received messages, and the errors that this host sends.
//
// Every message leaves through one raw control sock, which receives nothing. Senders hold soft interrupts
// off from start to end, so an error never interleaves with a reply on that sock. Replies are not rate
// limited; errors are, per route, except those that path MTU discovery needs and those over loopback.
#include "raw.h"

#include <kavro/lib/scope_exit.h>
#include <kavro/net/ipv4/icmp.h>
#include <kavro/net/ipv4/in_device.h>
#include <kavro/net/ipv4/inet.h>
#include <kavro/net/ipv4/protocol.h>
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/vfs/inode.h>

const icmp_errno icmp_unreach_errno[icmp_unreach_codes] = {
    {ENETUNREACH, false},  {EHOSTUNREACH, false}, {ENOPROTOOPT, true},  {ECONNREFUSED, true},
    {EMSGSIZE, false},     {EOPNOTSUPP, false},   {ENETUNREACH, true},  {EHOSTDOWN, true},
    {ENONET, true},        {ENETUNREACH, true},   {EHOSTUNREACH, true}, {ENETUNREACH, false},
    {EHOSTUNREACH, false}, {EHOSTUNREACH, true},  {EHOSTUNREACH, true}, {EHOSTUNREACH, true},
};

bool icmp_read_error(const icmp_header& icmp, bool discovering_mtu, icmp_error_report& report)
{
    switch (icmp.type) {
    case ICMP_SOURCE_QUENCH:
        return false;
    case ICMP_DEST_UNREACH:
        if (icmp.code == ICMP_FRAG_NEEDED) {
            report.error = EMSGSIZE;
            report.hard = discovering_mtu;
            report.info = icmp.next_hop_mtu();
        } else if (icmp.code < icmp_unreach_codes) {
            report.error = icmp_unreach_errno[icmp.code].error;
            report.hard = icmp_unreach_errno[icmp.code].fatal;
        }
        break;
    case ICMP_PARAMETERPROB:
        report.error = EPROTO;
        report.hard = true;
        report.info = icmp.problem_pointer();
        break;
    }
    return true;
}

namespace {

inline constexpr u8 nr_icmp_types = 19;

// Fixed when the system is built.
inline constexpr bool icmp_echo_ignore_all = false;
inline constexpr bool icmp_echo_ignore_broadcasts = false;
inline constexpr bool icmp_ignore_bogus_error_responses = false;
inline constexpr u32 icmp_echoreply_time = 0;
inline constexpr u32 icmp_destunreach_time = HZ;
inline constexpr u32 icmp_timeexceed_time = HZ;
inline constexpr u32 icmp_paramprob_time = HZ;

// The largest error message that every host must take.
inline constexpr size_t icmp_error_room = 576;

struct icmp_build_params {
    const u8* data_ptr = nullptr; // what follows the ICMP header
    size_t data_len = 0;
    icmp_header header = {};
    u32 csum = 0;
    ip_stored_options reply_options = {};
};

using icmp_handler = void (*)(icmp_header& icmp, skbuff& skb, size_t length);

struct icmp_control {
    u32 icmp_counters::* out; // null for the spare counter, which nobody reads
    u32 icmp_counters::* in;
    icmp_handler handler;
    bool error;
    const u32* timeout;
};

void count(u32 icmp_counters::* which)
{
    if (which)
        icmp_statistics.operator->()->*which += 1;
}

inode icmp_socket_inode;
sock* icmp_control_socket = nullptr;

// One processor: the lock never fails. It only marks the holder.
int icmp_xmit_holder = -1;

bool icmp_xmit_lock()
{
    icmp_xmit_holder = 0;
    return true;
}

void icmp_xmit_unlock()
{
    icmp_xmit_holder = -1;
}

int icmp_glue_bits(void* data, u8* to, size_t offset, size_t length)
{
    auto& params = *static_cast<icmp_build_params*>(data);
    if (offset) {
        params.csum =
            csum_partial_copy(params.data_ptr + offset - sizeof(icmp_header), to, length, params.csum);
        return 0;
    }
    params.csum = csum_partial_copy(&params.header, to, sizeof params.header, params.csum);
    params.csum = csum_partial_copy(params.data_ptr, to + sizeof params.header, length - sizeof params.header,
                                    params.csum);
    header_at<icmp_header>(to).checksum = csum_fold(params.csum);
    return 0;
}

void icmp_discard(icmp_header&, skbuff&, size_t) {}

void icmp_unreach(icmp_header& icmp, skbuff& skb, size_t length);
void icmp_redirect(icmp_header& icmp, skbuff& skb, size_t length);
void icmp_echo(icmp_header& icmp, skbuff& skb, size_t length);
void icmp_timestamp(icmp_header& icmp, skbuff& skb, size_t length);
void icmp_address(icmp_header& icmp, skbuff& skb, size_t length);
void icmp_address_reply(icmp_header& icmp, skbuff& skb, size_t length);

using C = icmp_counters;

constinit const icmp_control icmp_type_table[nr_icmp_types] = {
    {&C::OutEchoReps, &C::InEchoReps, icmp_discard, false, &icmp_echoreply_time},
    {nullptr, &C::InErrors, icmp_discard, true, nullptr},
    {nullptr, &C::InErrors, icmp_discard, true, nullptr},
    {&C::OutDestUnreachs, &C::InDestUnreachs, icmp_unreach, true, &icmp_destunreach_time},
    {&C::OutSrcQuenchs, &C::InSrcQuenchs, icmp_unreach, true, nullptr},
    {&C::OutRedirects, &C::InRedirects, icmp_redirect, true, nullptr},
    {nullptr, &C::InErrors, icmp_discard, true, nullptr},
    {nullptr, &C::InErrors, icmp_discard, true, nullptr},
    {&C::OutEchos, &C::InEchos, icmp_echo, false, nullptr},
    {nullptr, &C::InErrors, icmp_discard, true, nullptr},
    {nullptr, &C::InErrors, icmp_discard, true, nullptr},
    {&C::OutTimeExcds, &C::InTimeExcds, icmp_unreach, true, &icmp_timeexceed_time},
    {&C::OutParmProbs, &C::InParmProbs, icmp_unreach, true, &icmp_paramprob_time},
    {&C::OutTimestamps, &C::InTimestamps, icmp_timestamp, false, nullptr},
    {&C::OutTimestampReps, &C::InTimestampReps, icmp_discard, false, nullptr},
    {nullptr, nullptr, icmp_discard, false, nullptr},
    {nullptr, nullptr, icmp_discard, false, nullptr},
    {&C::OutAddrMasks, &C::InAddrMasks, icmp_address, false, nullptr},
    {&C::OutAddrMaskReps, &C::InAddrMaskReps, icmp_address_reply, false, nullptr},
};

bool is_error_type(u8 type)
{
    return type >= nr_icmp_types || icmp_type_table[type].error;
}

void icmp_out_count(u8 type)
{
    if (type < nr_icmp_types) {
        count(icmp_type_table[type].out);
        icmp_statistics->OutMsgs++;
    }
}

bool rate_limited(u8 type, u8 code, rt_cache_entry& route)
{
    if (type >= nr_icmp_types || !icmp_type_table[type].timeout)
        return false;
    if ((type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) || type == ICMP_REDIRECT)
        return false;
    if (route.dev->flags & IFF_LOOPBACK)
        return false;
    return !icmp_rate_allow(route, *icmp_type_table[type].timeout);
}

// Holds the reference of a route from `ip_route_output`.
ref<dst_cache_entry> route_to(ip_address destination, ip_address source, u8 tos)
{
    rt_cache_entry* route = nullptr;
    if (ip_route_output(route, destination, source, tos & IPTOS_TOS_MASK, 0))
        return nullptr;
    return adopt_ref<dst_cache_entry>(route);
}

// Sends the message of `params` to where the cookie's options say, or to `destination`.
void icmp_push(icmp_build_params& params, ip_send_cookie& cookie, rt_cache_entry& route)
{
    ip_build_xmit(*icmp_control_socket, icmp_glue_bits, &params, params.data_len + sizeof(icmp_header),
                  cookie, route, MSG_DONTWAIT);
}

// Answers the sender of the received message.
void icmp_reply(icmp_build_params& params, skbuff& skb)
{
    if (ip_options_echo(params.reply_options, skb))
        return;
    if (!icmp_xmit_lock())
        return;
    params.header.checksum = 0;
    params.csum = 0;
    icmp_out_count(params.header.type);
    inet_of(*icmp_control_socket).tos = ip_header(skb).tos;

    rt_cache_entry& received = *route_of(skb);
    ip_send_cookie cookie = {.addr = received.rt_src};
    ip_address destination = received.rt_src;
    if (params.reply_options.optlen) {
        cookie.opt = &params.reply_options;
        destination = ip_first_hop(&params.reply_options, destination);
    }
    if (ref<dst_cache_entry> route = route_to(destination, received.rt_spec_dst, ip_header(skb).tos))
        icmp_push(params, cookie, route_of(*route));
    icmp_xmit_unlock();
}

// The quoted header of an error, behind the ICMP header; null when the message is too short for it.
ipv4_header* quoted_header(icmp_header& icmp, size_t length)
{
    if (length < sizeof(ipv4_header)) {
        icmp_statistics->InErrors++;
        return nullptr;
    }
    return &header_at<ipv4_header>(reinterpret_cast<u8*>(&icmp + 1));
}

void icmp_unreach(icmp_header& icmp, skbuff& skb, size_t length)
{
    ipv4_header* quoted = quoted_header(icmp, length);
    if (!quoted)
        return;
    if (icmp.type == ICMP_DEST_UNREACH) {
        switch (icmp.code & 15) {
        case ICMP_FRAG_NEEDED:
            if (ipv4_config.no_pmtu_disc) {
                if (net_ratelimit())
                    printk(KERN_INFO "ICMP: %s: fragmentation needed and DF set.\n",
                           dotted(quoted->daddr).text);
            } else {
                u16 mtu = rt_frag_needed(*quoted, icmp.next_hop_mtu());
                if (!mtu)
                    return;
                icmp.info = (icmp.info & 0xffff0000) | mtu;
            }
            break;
        case ICMP_SR_FAILED:
            if (net_ratelimit())
                printk(KERN_INFO "ICMP: %s: Source Route Failed.\n", dotted(quoted->daddr).text);
            break;
        }
        if (icmp.code >= icmp_unreach_codes)
            return;
    }

    if (!icmp_ignore_bogus_error_responses && inet_addr_type(quoted->daddr) == RTN_BROADCAST) {
        if (net_ratelimit())
            printk(KERN_WARNING "%s sent an invalid ICMP error to a broadcast.\n",
                   dotted(ip_header(skb).saddr).text);
        return;
    }

    // The quoted datagram is one that this host sent: its source is the raw sock's own address.
    size_t hash = quoted->protocol % raw_hash_size;
    int ifindex = skb.dev ? skb.dev->ifindex : 0;
    for (sock* sk =
             raw_lookup_next(raw_chain_first(hash), quoted->protocol, quoted->daddr, quoted->saddr, ifindex);
         sk; sk = raw_lookup_next(raw_next_in_chain(*sk), quoted->protocol, quoted->daddr, quoted->saddr,
                                  ifindex))
        raw_icmp_error(*sk, skb);

    for (inet_protocol_entry& entry : inet_protocol_chain_of(quoted->protocol))
        if (entry.protocol == quoted->protocol && entry.err_handler)
            entry.err_handler(skb, *quoted, length);
}

void icmp_redirect(icmp_header& icmp, skbuff& skb, size_t length)
{
    ipv4_header* quoted = quoted_header(icmp, length);
    if (!quoted)
        return;
    if ((icmp.code & 7) <= 3)
        rt_redirect_received(ip_header(skb).saddr, quoted->daddr, ip_address(be32(icmp.info)), quoted->saddr,
                             quoted->tos, *skb.dev);
}

void icmp_echo(icmp_header& icmp, skbuff& skb, size_t length)
{
    if (icmp_echo_ignore_all)
        return;
    icmp_build_params params;
    params.header = icmp;
    params.header.type = ICMP_ECHOREPLY;
    params.data_ptr = reinterpret_cast<const u8*>(&icmp + 1);
    params.data_len = length;
    icmp_reply(params, skb);
}

void icmp_timestamp(icmp_header& icmp, skbuff& skb, size_t length)
{
    if (length < 12) {
        icmp_statistics->InErrors++;
        return;
    }
    u8 stamps[12];
    memcpy(stamps, &icmp + 1, 4);
    be32 now = ip_time_stamp();
    memcpy(stamps + 4, &now, 4);
    memcpy(stamps + 8, &now, 4);

    icmp_build_params params;
    params.header = icmp;
    params.header.type = ICMP_TIMESTAMPREPLY;
    params.header.code = 0;
    params.data_ptr = stamps;
    params.data_len = sizeof stamps;
    icmp_reply(params, skb);
}

// This host gives no address masks.
void icmp_address(icmp_header&, skbuff&, size_t) {}

void icmp_address_reply(icmp_header& icmp, skbuff& skb, size_t length)
{
    rt_cache_entry& route = *route_of(skb);
    if (length < 4 || !(route.rt_flags & RTCF_DIRECTSRC))
        return;
    ref<in_device> in_dev = in_dev_get(*skb.dev);
    if (!in_dev || !in_dev->ifa_list)
        return;
    bool log = inet_conf_global.log_odd_addresses || in_dev->config.log_odd_addresses;
    if (!log || !in_dev->config.forward)
        return;
    ip_address mask;
    memcpy(&mask, &icmp + 1, sizeof mask);
    for (inet_ifa* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
        if (mask == ifa->ifa_mask && ((route.rt_src ^ ifa->ifa_address) & mask) == 0)
            return;
    if (net_ratelimit())
        printk(KERN_INFO "Wrong address mask %s from %s/%s\n", dotted(mask).text, dotted(route.rt_src).text,
               skb.dev->name);
}

// Whether the rules allow an error about this packet.
bool may_send_error_about(skbuff& skb, icmp_type type)
{
    rt_cache_entry* route = route_of(skb);
    if (!route || skb.packet_class != packet_class::host)
        return false;
    if (route->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return false;
    ipv4_header& header = ip_header(skb);
    if (header.frag_off & IP_OFFSET)
        return false;
    if (is_error_type(type) && header.protocol == IPPROTO_ICMP) {
        // No error about an error; and without a type byte, no telling what the message was.
        u8* quoted_type = header.payload();
        if (quoted_type >= skb.tail)
            return false;
        if (is_error_type(*quoted_type))
            return false;
    }
    return true;
}

} // namespace

bool icmp_rate_allow(dst_cache_entry& route, u32 ticks)
{
    route.rate_tokens += jiffies - route.rate_last;
    route.rate_last = jiffies;
    route.rate_tokens = min(route.rate_tokens, 6 * ticks);
    if (route.rate_tokens < ticks)
        return false;
    route.rate_tokens -= ticks;
    return true;
}

void icmp_send(skbuff& offender, icmp_type type, u8 code, u32 info)
{
    if (!may_send_error_about(offender, type))
        return;
    bh_guard soft;
    if (!icmp_xmit_lock())
        return;
    scope_exit unlock([] { icmp_xmit_unlock(); });

    ipv4_header& header = ip_header(offender);
    rt_cache_entry& received = *route_of(offender);
    ip_address source = received.rt_flags & RTCF_LOCAL ? ip_address(header.daddr) : INADDR_ANY;
    u8 tos = is_error_type(type) ? (header.tos & IPTOS_TOS_MASK) | IPTOS_PREC_INTERNETCONTROL : header.tos;

    ref<dst_cache_entry> route = route_to(header.saddr, source, tos);
    if (!route)
        return;

    icmp_build_params params;
    if (ip_options_echo(params.reply_options, offender))
        return;
    params.header.type = type;
    params.header.code = code;
    params.header.info = info;
    params.data_ptr = header.bytes();
    icmp_out_count(type);
    inet_of(*icmp_control_socket).tos = tos;

    ip_send_cookie cookie = {.addr = header.saddr, .opt = &params.reply_options};
    if (params.reply_options.srr_offset) {
        route = route_to(params.reply_options.first_hop, source, tos);
        if (!route)
            return;
    }
    rt_cache_entry& way = route_of(*route);
    if (rate_limited(type, code, way))
        return;

    // A tiny path MTU leaves no room to quote anything, which is no reason to quote a negative amount.
    size_t overhead = sizeof(ipv4_header) + params.reply_options.optlen + sizeof(icmp_header);
    size_t limit = min<size_t>(way.pmtu, icmp_error_room);
    size_t room = limit > overhead ? limit - overhead : 0;
    params.data_len = min<size_t>(offender.tail - header.bytes(), room);
    icmp_push(params, cookie, way);
}

int icmp_rcv(skb_ref skb, size_t length)
{
    icmp_statistics->InMsgs++;
    auto& icmp = header_at<icmp_header>(skb->transport_header);
    if (length < sizeof(icmp_header) || csum_fold(csum_partial(skb->transport_header, length, 0)) != 0 ||
        icmp.type >= nr_icmp_types) {
        icmp_statistics->InErrors++;
        return 0;
    }
    rt_cache_entry& route = *route_of(*skb);
    if (route.rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        bool accepted = (icmp.type == ICMP_ECHO && !icmp_echo_ignore_broadcasts) ||
                        icmp.type == ICMP_TIMESTAMP || icmp.type == ICMP_ADDRESS ||
                        icmp.type == ICMP_ADDRESSREPLY;
        if (!accepted) {
            icmp_statistics->InErrors++;
            return 0;
        }
    }
    const icmp_control& control = icmp_type_table[icmp.type];
    count(control.in);
    control.handler(icmp, *skb, length - sizeof(icmp_header));
    return 0;
}

void icmp_init()
{
    icmp_control_socket = inet_control_sock(icmp_socket_inode, IPPROTO_ICMP);
    if (!icmp_control_socket)
        panic("Failed to create the ICMP control socket.\n");
    icmp_control_socket->allocation = MEM_ATOMIC;
    inet_of(*icmp_control_socket).ttl = 255;
}
