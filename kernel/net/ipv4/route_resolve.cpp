// Resolution of the routes that the cache does not have: from the addresses of devices and the tables.
//
// Input resolution says what becomes of a received packet: local delivery, broadcast, multicast,
// forwarding, or refusal. Output resolution chooses device, next hop and source for what this host sends.
// Impossible addresses are refused silently.
#include "route_resolution.h"

#include <kavro/net/ipv4/fib.h>
#include <kavro/net/ipv4/in_device.h>

namespace {

// Builds cache entries for lookups that missed. Both directions check the addresses, ask the
// tables, fill an entry whose input and output handlers decide the packet's fate, and end in
// rt_cache_insert, which may hand back an older entry with the same key. On input the result is
// attached to the packet; on output it goes to the caller, and every successful path runs through
// add_output_route. The reference to the tables' answer is held by fib_result_holder, so early
// returns need no cleanup.
inline constexpr u32 max_path_mtu = 65520;
inline constexpr u32 max_advmss = 65535 - advmss_header_room;
inline constexpr u32 advmss_floor = 536;

// 224.0.0.x, which never leaves the link.
bool is_local_multicast(ip_address address)
{
    return (u32(address) & 0xffffff00) == 0xe0000000;
}

bool is_impossible_source(ip_address address)
{
    return is_multicast(address) || is_bad_class(address) || is_loopback_address(address);
}

// Drops a lookup's client reference when the result holds one.
struct fib_result_holder : pinned {
    fib_lookup_result result;
    ~fib_result_holder() { release(); }
    void release()
    {
        // The pointer is cleared as it is taken, so an early release followed by the destructor
        // drops the reference once.
        if (fib_info* fi = exchange(result.fi, nullptr))
            fib_info_drop(*fi);
    }
};

rt_cache_entry* new_entry()
{
    dst_cache_entry* entry = dst_alloc(rt_dst_ops);
    if (!entry)
        return nullptr;
    auto& route = route_of(*entry);
    // This is the creator's reference, which rt_cache_insert later passes on or drops.
    ref_acquire(route);
    route.flags = 1;
    return &route;
}

void set_device(rt_cache_entry& route, netdevice& dev)
{
    dev_assign(route.dev, &dev);
}

// Needs the device, rt_dst and rt_gateway to be set already. Copies the metrics of the table
// entry, if there is one, and fills in the missing MTU and segment size from the device.
void rt_apply_nexthop(rt_cache_entry& route, const fib_lookup_result& result)
{
    netdevice& dev = *route.dev;
    if (fib_info* fi = result.fi) {
        // Only a gateway directly on the link replaces the destination as next hop.
        if (fi->nh.gateway && fi->nh.scope == RT_SCOPE_LINK)
            route.rt_gateway = fi->nh.gateway;
        dst_metrics& metrics = route;
        metrics.locked = flags<dst_lock>::from_raw(fi->metric(RTAX_LOCK));
        metrics.pmtu = fi->metric(RTAX_MTU);
        metrics.window = fi->metric(RTAX_WINDOW);
        metrics.rtt = fi->metric(RTAX_RTT);
        metrics.rttvar = fi->metrics[4];
        metrics.ssthresh = fi->metrics[5];
        metrics.cwnd = fi->metrics[6];
        metrics.advmss = fi->metric(RTAX_ADVMSS);
        if (!route.pmtu) {
            route.pmtu = min(dev.mtu, max_path_mtu);
            // A locked but unset MTU means that the path will not be probed, so beyond a gateway
            // at most 576 is assumed, even on a device with 1500.
            if (route.locked.has(dst_lock::pmtu) && route.rt_gateway != route.rt_dst)
                route.pmtu = min(route.pmtu, 576u);
        }
    } else {
        route.pmtu = min(dev.mtu, max_path_mtu);
    }
    // An unset segment size follows the device, but does not fall below 536; the upper limit holds
    // for configured values too.
    if (!route.advmss)
        route.advmss = max(dev.mtu - advmss_header_room, advmss_floor);
    route.advmss = min(route.advmss, max_advmss);
    route.rt_type = result.type;
}

// The output handler of routes that only deliver locally: a packet that gets here is logged and
// goes no further.
int ip_rt_bug(skb_ref skb)
{
    ipv4_header& header = ip_header(*skb);
    printk(KERN_DEBUG "ip_rt_bug: %08x -> %08x, %s\n", header.saddr.raw(), header.daddr.raw(),
           skb->dev ? skb->dev->name : "");
    return 0;
}

// The gateway starts out equal to the destination, which means directly reachable;
// rt_apply_nexthop may change it.
void fill_input_keys(rt_cache_entry& route, ip_address daddr, ip_address saddr, u8 tos, int iif)
{
    route.key.dst = route.rt_dst = route.rt_gateway = daddr;
    route.key.src = route.rt_src = saddr;
    route.key.tos = tos;
    route.key.iif = route.rt_iif = iif;
    route.key.oif = 0;
}

// Has to mix the fields as ip_route_input does, with iif in the place of oif, or cached entries
// would never be found.
u32 input_hash(ip_address daddr, ip_address saddr, u8 tos, int iif)
{
    return rt_cache_hash(daddr, saddr ^ u32(iif << 5), tos);
}

int insert_input(u32 hash, rt_cache_entry& entry, skbuff& skb)
{
    rt_cache_entry* cached = nullptr;
    if (int error = rt_cache_insert(hash, entry, cached))
        return error;
    // The entry may be an older one with the same key, so the packet takes `cached` and not
    // `entry`.
    skb_set_dst(skb, adopt_ref<dst_cache_entry>(cached));
    return 0;
}

// A route for packets that came in on `dev` and stay on this host; nothing may leave by it. Inlined, since
// a call costs more code than the few stores.
[[gnu::always_inline]] inline rt_cache_entry* new_loopback_input(ip_address daddr, ip_address saddr, u8 tos,
                                                                 netdevice& dev)
{
    rt_cache_entry* route = new_entry();
    if (!route)
        return nullptr;
    route->output = ip_rt_bug;
    fill_input_keys(*route, daddr, saddr, tos, dev.ifindex);
    set_device(*route, loopback_dev);
    route->pmtu = loopback_dev.mtu;
    return route;
}

struct local_input {
    u8 type;
    u32 flags;
    ip_address spec_dst;
    bool unreachable = false;
};

int make_local_input(skbuff& skb, ip_address daddr, ip_address saddr, u8 tos, netdevice& dev,
                     const local_input& local)
{
    rt_cache_entry* route = new_loopback_input(daddr, saddr, tos, dev);
    if (!route)
        return -ENOBUFS;
    route->input = ip_local_deliver;
    route->rt_flags = local.flags | RTCF_LOCAL;
    route->rt_spec_dst = local.spec_dst;
    // No delivery in this case: packets go to rt_input_error, which answers ENETUNREACH with a
    // network unreachable message.
    if (local.unreachable) {
        route->input = rt_input_error;
        route->error = ENETUNREACH;
        route->rt_flags &= ~RTCF_LOCAL;
    }
    route->rt_type = local.type;
    return insert_input(input_hash(daddr, saddr, tos, dev.ifindex), *route, skb);
}

int broadcast_input(skbuff& skb, ip_address daddr, ip_address saddr, u8 tos, netdevice& dev)
{
    if (skb.protocol != be16(ETH_P_IP))
        return -EINVAL;
    local_input local = {.type = RTN_BROADCAST, .flags = RTCF_BROADCAST};
    // A sender that has no address yet cannot be checked against the tables, so only a local
    // address to answer from is chosen.
    if (is_zero_network(saddr)) {
        local.spec_dst = inet_select_addr(&dev, 0, RT_SCOPE_LINK);
    } else {
        u32 tag = 0;
        int checked = fib_check_source(saddr, 0, tos, 0, dev, local.spec_dst, tag);
        if (checked < 0)
            return -EINVAL;
        // A result above zero marks a directly connected source; below zero the source is refused.
        if (checked)
            local.flags |= RTCF_DIRECTSRC;
    }
    return make_local_input(skb, daddr, saddr, tos, dev, local);
}

bool wants_forwarding(in_device& in_dev)
{
    return in_dev.config.forward;
}

bool shared_medium(in_device& in_dev)
{
    return inet_conf_global.shared_medium || in_dev.config.shared_medium;
}

} // namespace

// The order of the tests matters: limited broadcast, and the packet with both addresses zero, are
// taken before zero-network sources and destinations are refused. After that the type found in the
// tables chooses between broadcast, local delivery and forwarding.
int ip_route_input_slow(skbuff& skb, ip_address daddr, ip_address saddr, u8 tos, netdevice& dev)
{
    ref<in_device> in_dev = in_dev_get(dev);
    if (!in_dev)
        return -EINVAL;
    if (is_impossible_source(saddr))
        return -EINVAL;
    if (daddr == INADDR_BROADCAST || (daddr == 0 && saddr == 0))
        return broadcast_input(skb, daddr, saddr, tos, dev);
    if (is_zero_network(saddr) || is_bad_class(daddr) || is_zero_network(daddr) || is_loopback_address(daddr))
        return -EINVAL;

    route_key key = {.dst = daddr, .src = saddr, .iif = dev.ifindex, .tos = tos};
    fib_result_holder found;
    fib_lookup_result& result = found.result;
    // Without a route, a host refuses the packet, while a router caches an unreachable entry.
    // Later packets then hit that entry, which also carries the rate limit of the ICMP errors.
    if (fib_lookup_tables(key, result)) {
        if (!wants_forwarding(*in_dev))
            return -EINVAL;
        return make_local_input(skb, daddr, saddr, tos, dev,
                                {.type = RTN_UNREACHABLE,
                                 .flags = 0,
                                 .spec_dst = inet_select_addr(&dev, 0, 0),
                                 .unreachable = true});
    }
    if (result.type == RTN_BROADCAST)
        return broadcast_input(skb, daddr, saddr, tos, dev);

    u32 tag = 0;
    ip_address spec_dst = 0;
    if (result.type == RTN_LOCAL) {
        // Local delivery checks the source as if the answer left through loopback.
        int checked = fib_check_source(saddr, daddr, tos, loopback_dev.ifindex, dev, spec_dst, tag);
        if (checked < 0)
            return -EINVAL;
        return make_local_input(
            skb, daddr, saddr, tos, dev,
            {.type = RTN_LOCAL, .flags = checked ? RTCF_DIRECTSRC : 0, .spec_dst = daddr});
    }

    if (!wants_forwarding(*in_dev) || result.type != RTN_UNICAST)
        return -EINVAL;
    netdevice* out_dev = result.fi->nh.dev;
    ref<in_device> out_in_dev = out_dev ? in_dev_get(*out_dev) : nullptr;
    if (!out_in_dev) {
        if (net_ratelimit())
            printk(KERN_CRIT "Bug in ip_route_input_slow(). Please, report\n");
        return -EINVAL;
    }
    // Checks the source against the device the packet is to leave by, and also yields the local
    // address for replies.
    int checked = fib_check_source(saddr, daddr, tos, out_dev->ifindex, dev, spec_dst, tag);
    if (checked < 0)
        return -EINVAL;
    u32 flags = checked ? RTCF_DIRECTSRC : 0;
    // The packet would go back out where it came in. If the sender can reach the next hop by
    // itself, the route is marked so that a redirect can be sent.
    if (out_dev == &dev && checked &&
        (shared_medium(*out_in_dev) || in_dev_addr_on_link(*out_in_dev, saddr, result.fi->nh.gateway)))
        flags |= RTCF_DOREDIRECT;
    // Lookups made for other protocols, such as ARP, get no route back out of the same device, so
    // no proxy answer is based on one.
    if (skb.protocol != be16(ETH_P_IP) && out_dev == &dev)
        return -EINVAL;

    rt_cache_entry* route = new_entry();
    if (!route)
        return -ENOBUFS;
    fill_input_keys(*route, daddr, saddr, tos, dev.ifindex);
    set_device(*route, *out_dev);
    route->input = ip_forward;
    route->output = ip_output;
    route->rt_spec_dst = spec_dst;
    rt_apply_nexthop(*route, result);
    // Set as a whole after the next hop is applied; the type was taken from the lookup there.
    route->rt_flags = flags;
    return insert_input(input_hash(daddr, saddr, tos, dev.ifindex), *route, skb);
}

int ip_route_input_multicast(skbuff& skb, ip_address daddr, ip_address saddr, u8 tos, netdevice& dev,
                             bool is_member)
{
    ref<in_device> in_dev = in_dev_get(dev);
    if (!in_dev || is_impossible_source(saddr) || skb.protocol != be16(ETH_P_IP))
        return -EINVAL;
    ip_address spec_dst = 0;
    if (is_zero_network(saddr)) {
        // A source in the zero network is accepted only for groups that stay on the link.
        if (!is_local_multicast(daddr))
            return -EINVAL;
        spec_dst = inet_select_addr(&dev, 0, RT_SCOPE_LINK);
    } else {
        u32 tag = 0;
        if (fib_check_source(saddr, 0, tos, 0, dev, spec_dst, tag) < 0)
            return -EINVAL;
    }
    rt_cache_entry* route = new_loopback_input(daddr, saddr, tos, dev);
    if (!route)
        return -ENOBUFS;
    route->rt_spec_dst = spec_dst;
    route->rt_type = RTN_MULTICAST;
    route->rt_flags = RTCF_MULTICAST;
    // Only a member gets the local delivery handler and flag.
    if (is_member) {
        route->input = ip_local_deliver;
        route->rt_flags |= RTCF_LOCAL;
    }
    return insert_input(input_hash(daddr, saddr, tos, dev.ifindex), *route, skb);
}

namespace {

// What output resolution has chosen so far: the key it refines, the tables' answer, the flags and the device.
struct output_choice {
    route_key key;
    fib_result_holder found;
    u32 flags = 0;
    ref<netdevice> dev_out;
};

// The destination's kind settles the route's flags. Broadcasts, and multicasts through a wide prefix, keep no
// reference to the table entry.
int settle_output_kind(output_choice& choice, ip_address daddr)
{
    route_key& key = choice.key;
    fib_lookup_result& result = choice.found.result;
    netdevice& dev_out = *choice.dev_out;
    u32& flags = choice.flags;
    // A loopback source must not leave on a real device.
    if (is_loopback_address(key.src) && !(dev_out.flags & IFF_LOOPBACK))
        return -EINVAL;
    // The destination overrides the type found in the tables, which may never have been asked.
    if (key.dst == INADDR_BROADCAST)
        result.type = RTN_BROADCAST;
    else if (is_multicast(key.dst))
        result.type = RTN_MULTICAST;
    else if (is_bad_class(key.dst) || is_zero_network(key.dst))
        return -EINVAL;
    if (dev_out.flags & IFF_LOOPBACK)
        flags |= RTCF_LOCAL;
    if (result.type == RTN_BROADCAST) {
        flags |= RTCF_BROADCAST | RTCF_LOCAL;
        choice.found.release();
    } else if (result.type == RTN_MULTICAST) {
        flags |= RTCF_MULTICAST | RTCF_LOCAL;
        ref<in_device> in_dev = in_dev_get(dev_out);
        // Without membership on the outgoing device, no copy is delivered here.
        if (!in_dev || !ip_mc_is_member(*in_dev, daddr))
            flags &= ~RTCF_LOCAL;
        // The multicast range itself has a 4-bit prefix, so a shorter match is a default route.
        // Dropping it keeps its gateway and metrics from being used.
        if (result.fi && result.prefix_len < 4)
            choice.found.release();
    }
    return 0;
}

// The cache entry is keyed by what the caller asked for, and holds what was chosen.
int add_output_route(output_choice& choice, rt_cache_entry*& result_out, ip_address daddr, ip_address saddr,
                     u8 tos, int oif)
{
    if (int error = settle_output_kind(choice, daddr))
        return error;
    rt_cache_entry* route = new_entry();
    if (!route)
        return -ENOBUFS;
    const route_key& key = choice.key;
    netdevice& dev_out = *choice.dev_out;
    u32 flags = choice.flags;
    // The original arguments and not the refined key: the next caller will ask with the same open
    // fields and has to find this entry.
    route->key = {.dst = daddr, .src = saddr, .iif = 0, .oif = oif, .tos = u8(tos & route_tos_mask)};
    route->rt_dst = route->rt_gateway = key.dst;
    route->rt_src = key.src;
    route->rt_iif = oif ? oif : dev_out.ifindex;
    set_device(*route, dev_out);
    route->output = ip_output;
    route->rt_spec_dst = key.src;
    if (flags & RTCF_LOCAL) {
        route->input = ip_local_deliver;
        route->rt_spec_dst = key.dst;
    }
    if (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        // For broadcast and multicast the destination is no address of this host, so the source
        // replaces what the local case just set.
        route->rt_spec_dst = key.src;
        // Members on a real device need both sending and a local copy, which ip_mc_output takes
        // care of.
        if (flags & RTCF_LOCAL && !(dev_out.flags & IFF_LOOPBACK))
            route->output = ip_mc_output;
    }
    rt_apply_nexthop(*route, choice.found.result);
    route->rt_flags = flags;
    return rt_cache_insert(rt_cache_hash(daddr, saddr ^ u32(oif << 5), tos & route_tos_mask), *route,
                           result_out);
}

} // namespace

// Fills in what the caller left open, in this order: a given source, a given device, an empty
// destination, then the tables. Several cases are settled before the tables are asked, and each of
// them must set dev_out before calling finish.
int ip_route_output_resolve(rt_cache_entry*& result_out, ip_address daddr, ip_address saddr, u8 tos, int oif)
{
    output_choice choice;
    route_key& key = choice.key;
    key = {.dst = daddr,
           .src = saddr,
           .iif = loopback_dev.ifindex,
           .oif = oif,
           .tos = u8(tos & IPTOS_TOS_MASK),
           .scope = tos & RTO_ONLINK ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE};
    fib_lookup_result& result = choice.found.result;
    u32& flags = choice.flags;
    ref<netdevice>& dev_out = choice.dev_out;
    auto finish = [&] { return add_output_route(choice, result_out, daddr, saddr, tos, oif); };

    if (saddr) {
        if (is_multicast(saddr) || is_bad_class(saddr) || is_zero_network(saddr))
            return -EINVAL;
        // The source must belong to one of this host's devices, even when another device was asked
        // for.
        ref<netdevice> owner = ip_dev_find(saddr);
        if (!owner)
            return -EINVAL;
        // The source address alone picks the device here, so a program can choose where multicasts
        // and broadcasts go by binding to an address.
        if (!oif && (is_multicast(daddr) || daddr == INADDR_BROADCAST)) {
            key.oif = owner->ifindex;
            dev_out = move(owner);
            return finish();
        }
    }
    if (oif) {
        dev_out = dev_get_by_index(oif);
        if (!dev_out || !dev_out->ip_ptr)
            return -ENODEV;
        if (is_local_multicast(daddr) || daddr == INADDR_BROADCAST) {
            if (!key.src)
                key.src = inet_select_addr(dev_out.get(), 0, RT_SCOPE_LINK);
            return finish();
        }
        // An ordinary destination keeps its source open here, so that the tables can supply the
        // preferred one.
        if (!key.src) {
            if (is_multicast(daddr))
                key.src = inet_select_addr(dev_out.get(), 0, key.scope);
            else if (!daddr)
                key.src = inet_select_addr(dev_out.get(), 0, RT_SCOPE_HOST);
        }
    }
    // No destination means this host: the source is used for both, or the loopback address if that
    // is missing too.
    if (!key.dst) {
        key.dst = key.src;
        if (!key.dst)
            key.dst = key.src = INADDR_LOOPBACK;
        dev_out = share_ref(&loopback_dev);
        key.oif = loopback_dev.ifindex;
        result.type = RTN_LOCAL;
        flags |= RTCF_LOCAL;
        return finish();
    }
    if (fib_lookup_tables(key, result)) {
        // With a device named by the caller, a missing route is no error: the destination is taken
        // to be on that link.
        if (!oif)
            return -ENETUNREACH;
        if (!key.src)
            key.src = inet_select_addr(dev_out.get(), 0, RT_SCOPE_LINK);
        result.type = RTN_UNICAST;
        return finish();
    }
    if (result.type == RTN_NAT)
        return -EINVAL;
    if (result.type == RTN_LOCAL) {
        if (!key.src)
            key.src = key.dst;
        // Traffic to an address of this host goes through loopback, whichever device owns the
        // address. The table entry is released, so that its next hop and metrics are not applied.
        dev_out = share_ref(&loopback_dev);
        key.oif = loopback_dev.ifindex;
        choice.found.release();
        flags |= RTCF_LOCAL;
        return finish();
    }
    // Only a default route through a gateway on the link, with the device left open, lets the main
    // table choose among several defaults.
    if (result.prefix_len == 0 && result.type == RTN_UNICAST && !oif && result.fi->nh.gateway &&
        result.fi->nh.scope == RT_SCOPE_LINK && fib_main_table)
        fib_table_select_default(*fib_main_table, key, result);
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): a route that the tables found has its fib_info
    const fib_info& fi = *result.fi;
    // The source configured on the route comes first, then the one derived from the result.
    if (!key.src)
        key.src = fi.prefsrc ? fi.prefsrc : fib_result_prefsrc(result);
    dev_out = share_ref(fi.nh.dev);
    key.oif = dev_out->ifindex;
    return finish();
}

// Writes the address that this host would show on the route. An output entry has it already; for a
// received packet rt_src is the remote sender, so the tables are asked again, and without an
// answer the outgoing device supplies an address.
void rt_get_source(u8* to, rt_cache_entry& route)
{
    ip_address source;
    if (!route.key.iif) {
        source = route.rt_src;
    } else {
        fib_result_holder found;
        if (fib_lookup_tables(route.key, found.result) == 0)
            source = found.result.fi->prefsrc ? found.result.fi->prefsrc : fib_result_prefsrc(found.result);
        else
            source = inet_select_addr(route.dev, route.rt_gateway, 0);
    }
    // Copied bytewise, since `to` may point to an unaligned place in a header.
    memcpy(to, &source, sizeof source);
}
