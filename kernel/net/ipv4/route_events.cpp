// What changes cached routes from outside: redirects heard and sent, path MTU reports, unreachable
// routes and links that fail.
//
// The handlers run in the receive soft interrupt; the cache changes through its own insert and remove.
#include "route_resolution.h"

#include <kavro/net/ipv4/arp.h>
#include <kavro/net/ipv4/fib.h>
#include <kavro/net/ipv4/icmp.h>
#include <kavro/net/ipv4/in_device.h>
#include <kavro/net/ipv4/inet_peer.h>

namespace {

// Applies outside news to routes already cached. A redirect replaces an output entry with a copy
// through the new gateway, while a path MTU report or a link failure changes the entry in place
// and gives it an expiry, after which the route is resolved afresh. In the other direction,
// redirects and unreachable errors are sent under limits kept in rate_tokens and rate_last of each
// entry; the first sender uses the tokens as a count, the second as saved-up ticks.
inline constexpr u32 redirect_max = 9;
inline constexpr u32 redirect_gap = 2;
inline constexpr u32 redirect_quiet = 2048;
inline constexpr u32 error_cost = HZ;
inline constexpr u32 error_burst = 5 * HZ;
inline constexpr u32 pmtu_lifetime = 600 * HZ;
inline constexpr u32 pmtu_floor = 552;

constexpr u16 rt_pmtu_plateaus[] = {32000, 17914, 8166, 4352, 2002, 1492, 576, 296, 216, 128};

// Only ever brings an expiry forward. Since 0 stands for no expiry, a sum that wraps to 0 is
// stored as 1.
void dst_set_expires(dst_cache_entry& entry, u32 timeout)
{
    u32 when = jiffies + timeout;
    if (!when)
        when = 1;
    if (!entry.expires || s32(entry.expires - when) > 0)
        entry.expires = when;
}

// Gives the first plateau strictly below the old size, so 1500 leads to 1492 and 1492 to 576; at
// 128 or less the minimum remains.
u16 guess_mtu(u32 old_mtu)
{
    for (u16 plateau : rt_pmtu_plateaus)
        if (old_mtu > plateau)
            return plateau;
    return ip_min_mtu;
}

// A lowered path MTU, but never above what it already was.
void lower_pmtu(dst_cache_entry& entry, u32 mtu)
{
    if (mtu < pmtu_floor) {
        mtu = min(pmtu_floor, entry.pmtu);
        // The lock makes rt_frag_needed and rt_update_pmtu pass this entry over, so further
        // reports cannot lower it.
        entry.locked.set(dst_lock::pmtu);
    }
    entry.pmtu = mtu;
    dst_set_expires(entry, pmtu_lifetime);
}

// A forwarding device needs both the global and its own switch; for a plain host either is enough.
bool accepts_redirects(in_device& in_dev)
{
    if (in_dev.config.forward)
        return inet_conf_global.rx_redirects && in_dev.config.rx_redirects;
    return inet_conf_global.rx_redirects || in_dev.config.rx_redirects;
}

// Gives false when the redirect is to be given up.
bool redirect_one(rt_cache_entry& old, ip_address new_gateway)
{
    ref_acquire(old);
    dst_cache_entry* allocated = dst_alloc(rt_dst_ops);
    if (!allocated) {
        ref_release(old);
        return false;
    }
    auto& fresh = route_of(*allocated);
    fresh = old;
    fresh.next = nullptr;
    fresh.refcnt = 1;
    fresh.use = 1;
    // The copy duplicated the pointers but not the counts behind them, so device and peer are
    // counted again for the new entry.
    dev_hold(*fresh.dev);
    if (fresh.peer)
        ++fresh.peer->refcnt;
    // Neighbour and hardware header belong to the old gateway; their references stay with the old
    // entry.
    fresh.neighbour = nullptr;
    fresh.hh = nullptr;
    fresh.obsolete = 0;
    fresh.lastuse = jiffies;
    fresh.rt_gateway = new_gateway;
    fresh.rt_flags |= RTCF_REDIRECTED;
    dst_confirm(&old);

    // The old route stays until the new gateway's link address is known. A lookup is started here,
    // and a later redirect can then succeed.
    if (!arp_neighbour_attach(fresh) || !nud_valid.has(fresh.neighbour->nud_state)) {
        if (neighbour* n = fresh.neighbour) {
            n->used = jiffies;
            if (!(nud_connected | nud::delay | nud::probe).has(n->nud_state)) {
                skb_ref none;
                __neigh_event_send(*n, none);
            }
        }
        ref_release(old);
        ref_release(fresh);
        dst_free(fresh);
        return true;
    }
    // The old entry has to leave first: both have the same key, and rt_cache_insert would
    // otherwise find the old one and drop the copy. This also consumes the reference taken above.
    rt_cache_remove(rt_cache_hash(old.key.dst, old.key.src ^ u32(old.key.oif << 5), old.key.tos), old);
    rt_cache_entry* inserted = nullptr;
    if (rt_cache_insert(rt_cache_hash(fresh.key.dst, fresh.key.src ^ u32(fresh.key.oif << 5), fresh.key.tos),
                        fresh, inserted) == 0)
        ref_release(*inserted);
    return true;
}

} // namespace

void rt_redirect_received(ip_address old_gateway, ip_address daddr, ip_address new_gateway, ip_address saddr,
                          u8 tos, netdevice& dev)
{
    ref<in_device> in_dev = in_dev_get(dev);
    if (!in_dev)
        return;
    tos &= IPTOS_TOS_MASK;
    if (new_gateway == old_gateway || !accepts_redirects(*in_dev))
        return;
    if (is_multicast(new_gateway) || is_bad_class(new_gateway) || is_zero_network(new_gateway))
        return;
    if (!inet_conf_global.shared_medium && !in_dev->config.shared_medium) {
        if (!in_dev_addr_on_link(*in_dev, new_gateway, old_gateway))
            return;
        if ((inet_conf_global.redirect_known_gw_only || in_dev->config.redirect_known_gw_only) &&
            fib_gateway_in_use(new_gateway, dev))
            return;
    } else if (inet_addr_type(new_gateway) != RTN_UNICAST) {
        return;
    }

    // The sender may have left source or device open, and the cache is keyed by what was asked, so
    // all four combinations are tried.
    const ip_address sources[] = {saddr, 0};
    const int interfaces[] = {dev.ifindex, 0};
    for (ip_address source : sources)
        for (int oif : interfaces) {
            u32 hash = rt_cache_hash(daddr, source ^ u32(oif << 5), tos);
            rt_cache_entry* found = rt_cache_find_output(hash, daddr, source, tos, oif);
            // The key alone is not enough: the redirect must come from the gateway that the route
            // really uses, on its device and for its chosen source.
            if (!found || found->rt_dst != daddr || found->rt_src != saddr ||
                found->rt_gateway != old_gateway || found->error || found->dev != &dev)
                continue;
            if (!redirect_one(*found, new_gateway))
                return;
        }
}

void rt_send_redirect(skbuff& skb)
{
    rt_cache_entry& route = *route_of(skb);
    ref<in_device> in_dev = in_dev_get(*route.dev);
    if (!in_dev || !(inet_conf_global.tx_redirects || in_dev->config.tx_redirects))
        return;
    if (jiffies - route.rate_last > redirect_quiet)
        route.rate_tokens = 0;
    if (route.rate_tokens >= redirect_max) {
        // Past the limit, each further packet restarts the quiet time, so redirects resume only
        // after more than 2048 ticks without one.
        route.rate_last = jiffies;
        return;
    }
    // The gap doubles with each redirect sent: more than 2 ticks before the first, 4 before the
    // second, and 512 before the ninth.
    if (jiffies - route.rate_last > redirect_gap << route.rate_tokens) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, u32(route.rt_gateway));
        route.rate_last = jiffies;
        route.rate_tokens++;
    }
}

int rt_input_error(skb_ref skb)
{
    rt_cache_entry& route = *route_of(*skb);
    u8 code;
    switch (route.error) {
    case EHOSTUNREACH:
        code = ICMP_HOST_UNREACH;
        break;
    case ENETUNREACH:
        code = ICMP_NET_UNREACH;
        break;
    case EACCES:
        code = ICMP_PKT_FILTERED;
        break;
    default:
        return 0;
    }
    // Each tick earns a token and an error costs HZ of them, so the steady rate is one a second,
    // with at most five in a burst after a pause.
    route.rate_tokens = min(route.rate_tokens + (jiffies - route.rate_last), error_burst);
    route.rate_last = jiffies;
    if (route.rate_tokens >= error_cost) {
        route.rate_tokens -= error_cost;
        icmp_send(*skb, ICMP_DEST_UNREACH, code);
    }
    return 0;
}

// Gives the MTU to report onward: 0 when discovery is off, the estimate if an entry matched and
// was not already smaller, otherwise the reported value.
u16 rt_frag_needed(const ipv4_header& quoted, u16 new_mtu)
{
    if (ipv4_config.no_pmtu_disc)
        return 0;
    u32 old_mtu = quoted.tot_len;
    ip_address daddr = quoted.daddr;
    ip_address saddr = quoted.saddr;
    u8 tos = quoted.tos & IPTOS_TOS_MASK;
    u16 estimate = 0;
    const ip_address sources[] = {saddr, 0};
    for (ip_address source : sources) {
        rt_cache_for_each_output(rt_cache_hash(daddr, source, tos), [&](rt_cache_entry& entry) {
            if (entry.key.dst != daddr || entry.key.src != source || entry.rt_dst != daddr ||
                entry.rt_src != saddr || entry.key.tos != tos || entry.locked.has(dst_lock::pmtu))
                return;
            u32 mtu = new_mtu;
            if (new_mtu < ip_min_mtu || new_mtu >= old_mtu) {
                u32 guessed = old_mtu;
                // A report of 0 may quote a length that has the header counted twice. With 1500
                // quoted, a 20-byte header and a path MTU of 1500, the guess starts from 1480 and
                // gives 576 instead of 1492.
                if (new_mtu == 0 && guessed >= entry.pmtu && guessed >= ip_min_mtu + quoted.length())
                    guessed -= quoted.length();
                mtu = guess_mtu(guessed);
            }
            if (mtu <= entry.pmtu) {
                estimate = mtu;
                if (mtu < entry.pmtu) {
                    dst_confirm(&entry);
                    lower_pmtu(entry, mtu);
                    // lower_pmtu may have stopped at its floor, so the value is read back from the
                    // entry.
                    estimate = entry.pmtu;
                }
            }
        });
    }
    return estimate ? estimate : new_mtu;
}

void rt_update_pmtu(dst_cache_entry& route, u32 mtu)
{
    if (route.pmtu > mtu && mtu >= ip_min_mtu && !route.locked.has(dst_lock::pmtu))
        lower_pmtu(route, mtu);
}

void rt_link_failure(skbuff& skb)
{
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH);
    // A timeout of 0 makes the entry expire now, so the next advice or timer pass removes it.
    if (skb.dst)
        dst_set_expires(*skb.dst, 0);
}
