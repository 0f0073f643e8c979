// The routing front end: the local and the main table as one, the class of an address, the check of
// a received packet's source, and the routes that follow the addresses of devices.
//
// Route changes hold the configuration lock; the notifiers run under it too, held by whoever raised the
// event.
#include <kavro/net/ipv4/arp.h>
#include <kavro/net/ipv4/fib.h>
#include <kavro/net/ipv4/in_device.h>
#include <kavro/proc/proc_entry.h>

// Turns the addresses of devices into kernel routes and answers route questions over two tables.
// Address and device events reach the notifier callbacks, which add routes through
// fib_kernel_route, or mark records dead and flush their entries. fib_lookup_tables asks the local
// table first, then the main one; a successful lookup hands over a client reference that must go
// back through fib_info_drop. Both pointers are null until fib_setup, so each use tests them.
fib_route_table* fib_local_table = nullptr;
fib_route_table* fib_main_table = nullptr;

namespace {

enum class route_change { add, remove };

void fib_kernel_route(route_change change, u8 type, ip_address dst, u8 dst_len, inet_ifa& ifa)
{
    fib_route_table* table = type == RTN_UNICAST ? fib_main_table : fib_local_table;
    if (!table)
        return;
    route_request request = {
        .request_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_APPEND,
        .dst_len = dst_len,
        .table = table->id,
        .protocol = RTPROT_KERNEL,
        .scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK,
        .type = type,
        .has_dst = true,
        .dst = dst,
        .has_oif = true,
        .oif = ifa.ifa_dev->dev->ifindex,
        .has_prefsrc = true,
        .prefsrc = ifa.ifa_local,
    };
    if (change == route_change::add)
        fib_table_insert(*table, request);
    else
        fib_table_delete(*table, request);
}

ip_address network_of(const inet_ifa& ifa)
{
    return ifa.ifa_address & u32(ifa.ifa_mask);
}

ip_address all_ones_of(const inet_ifa& ifa)
{
    return ifa.ifa_address | ~u32(ifa.ifa_mask);
}

bool is_secondary(const inet_ifa& ifa)
{
    return ifa.ifa_flags & IFA_F_SECONDARY;
}

// A secondary is traced to the listed address with its network and mask, which its routes then
// carry as source. On null both callers stop before touching a route.
inet_ifa* primary_of(inet_ifa& ifa, const char* who)
{
    if (!is_secondary(ifa))
        return &ifa;
    inet_ifa* prim = inet_ifa_byprefix(*ifa.ifa_dev, network_of(ifa), ifa.ifa_mask);
    if (!prim)
        printk(KERN_DEBUG "%s: bug: prim == NULL\n", who);
    return prim;
}

u8 network_route_type(const netdevice& dev)
{
    return dev.flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST;
}

void fib_add_ifaddr(inet_ifa& ifa)
{
    netdevice& dev = *ifa.ifa_dev->dev;
    inet_ifa* prim = primary_of(ifa, "fib_add_ifaddr");
    if (!prim)
        return;
    // This must come first: fib_info_fill refuses a preferred source that is not yet local, and
    // excuses just the local route to that very address.
    fib_kernel_route(route_change::add, RTN_LOCAL, ifa.ifa_local, 32, *prim);
    // Link-scope routes fail with -ENETDOWN on a device that is down; NETDEV_UP runs this function
    // again for each address.
    if (!netif_is_up(dev))
        return;
    if (ifa.ifa_broadcast && ifa.ifa_broadcast != INADDR_BROADCAST)
        fib_kernel_route(route_change::add, RTN_BROADCAST, ifa.ifa_broadcast, 32, *prim);
    ip_address prefix = network_of(ifa);
    // A secondary uses its primary's network route, and a /32 that is just the local address is
    // covered by its local route.
    if (!is_zero_network(prefix) && !is_secondary(ifa) &&
        (prefix != ifa.ifa_local || ifa.ifa_prefixlen < 32)) {
        fib_kernel_route(route_change::add, network_route_type(dev), prefix, ifa.ifa_prefixlen, *prim);
        // A /31 has two addresses and a /32 one, so none is left for broadcast.
        if (ifa.ifa_prefixlen < 31) {
            fib_kernel_route(route_change::add, RTN_BROADCAST, prefix, 32, *prim);
            fib_kernel_route(route_change::add, RTN_BROADCAST, all_ones_of(ifa), 32, *prim);
        }
    }
}

// Expects the address to be off the device's list already; otherwise it would match itself below
// and its local route would stay.
void fib_del_ifaddr(inet_ifa& ifa)
{
    in_device& in_dev = *ifa.ifa_dev;
    netdevice& dev = *in_dev.dev;
    inet_ifa* prim = &ifa;
    if (!is_secondary(ifa)) {
        fib_kernel_route(route_change::remove, network_route_type(dev), network_of(ifa), ifa.ifa_prefixlen,
                         ifa);
    } else {
        prim = primary_of(ifa, "fib_del_ifaddr");
        if (!prim)
            return;
    }

    bool local_kept = false, broadcast_kept = false, all_ones_kept = false, network_kept = false;
    for (inet_ifa* other = in_dev.ifa_list; other; other = other->ifa_next) {
        local_kept |= other->ifa_local == ifa.ifa_local;
        broadcast_kept |= other->ifa_broadcast == ifa.ifa_broadcast;
        all_ones_kept |= other->ifa_broadcast == all_ones_of(ifa);
        network_kept |= other->ifa_broadcast == network_of(ifa);
    }
    if (!broadcast_kept)
        fib_kernel_route(route_change::remove, RTN_BROADCAST, ifa.ifa_broadcast, 32, *prim);
    if (!all_ones_kept)
        fib_kernel_route(route_change::remove, RTN_BROADCAST, all_ones_of(ifa), 32, *prim);
    if (!network_kept)
        fib_kernel_route(route_change::remove, RTN_BROADCAST, network_of(ifa), 32, *prim);
    if (local_kept)
        return;
    fib_kernel_route(route_change::remove, RTN_LOCAL, ifa.ifa_local, 32, *prim);
    // Another device may hold the same address. If no local route to it is left after the removal
    // above, routes with this preferred source are dead.
    if (inet_addr_type(ifa.ifa_local) != RTN_LOCAL && fib_mark_dead(ifa.ifa_local, nullptr, false))
        fib_flush_dead();
}

// Without `force`, records with nexthop scope RT_SCOPE_NOWHERE stay, so a device that goes down
// keeps the routes to its own addresses.
void fib_device_off(netdevice& dev, bool force)
{
    if (fib_mark_dead(0, &dev, force))
        fib_flush_dead();
    rt_cache_schedule_flush(0);
    arp_device_down(dev);
}

int fib_addr_event(notifier_block&, u32 event, void* data)
{
    auto& ifa = *static_cast<inet_ifa*>(data);
    switch (event) {
    case NETDEV_ADDR_UP:
        fib_add_ifaddr(ifa);
        rt_cache_schedule_flush(-1);
        break;
    case NETDEV_ADDR_DOWN:
        if (!ifa.ifa_dev->ifa_list) {
            fib_device_off(*ifa.ifa_dev->dev, true);
        } else {
            fib_del_ifaddr(ifa);
            rt_cache_schedule_flush(-1);
        }
        break;
    }
    return NOTIFY_DONE;
}

int fib_dev_event(notifier_block&, u32 event, void* data)
{
    auto& dev = *static_cast<netdevice*>(data);
    in_device* in_dev = dev.ip_ptr;
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        for (inet_ifa* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
            fib_add_ifaddr(*ifa);
        rt_cache_schedule_flush(-1);
        break;
    case NETDEV_DOWN:
        fib_device_off(dev, false);
        break;
    case NETDEV_UNREGISTER:
        fib_device_off(dev, true);
        break;
    case NETDEV_CHANGE:
    case NETDEV_CHANGEMTU:
        rt_cache_schedule_flush(0);
        break;
    }
    return NOTIFY_DONE;
}

notifier_block fib_addr_notifier = {.call = fib_addr_event};
notifier_block fib_dev_notifier = {.call = fib_dev_event};

void fib_route_proc_read(proc_text& text)
{
    text.print_padded(127,
                      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
    if (fib_main_table)
        fib_table_list(*fib_main_table, text);
}

// The preferred source of a route that the check found.
ip_address preferred_source(const fib_lookup_result& result)
{
    return result.fi->prefsrc ? result.fi->prefsrc : fib_result_prefsrc(result);
}

} // namespace

int fib_lookup_tables(const route_key& key, fib_lookup_result& result)
{
    // Any answer other than 0, an error route's code included, moves on to the main table; a
    // failure there becomes -ENETUNREACH.
    if (fib_local_table && fib_table_lookup(*fib_local_table, key, result) == 0)
        return 0;
    if (fib_main_table && fib_table_lookup(*fib_main_table, key, result) == 0)
        return 0;
    return -ENETUNREACH;
}

unsigned inet_addr_type(ip_address address)
{
    if (is_zero_network(address) || is_bad_class(address))
        return RTN_BROADCAST;
    if (is_multicast(address))
        return RTN_MULTICAST;
    if (!fib_local_table)
        return RTN_BROADCAST;
    route_key key = {.dst = address};
    fib_lookup_result result;
    if (fib_table_lookup(*fib_local_table, key, result))
        return RTN_UNICAST;
    fib_info_drop(*result.fi);
    return result.type;
}

ref<netdevice> ip_dev_find(ip_address address)
{
    if (!fib_local_table)
        return nullptr;
    route_key key = {.dst = address};
    fib_lookup_result result;
    if (fib_table_lookup(*fib_local_table, key, result))
        return nullptr;
    // The device must be shared before the drop, since freeing the record puts its device.
    ref<netdevice> dev = result.type == RTN_LOCAL ? share_ref(result.fi->nh.dev) : nullptr;
    fib_info_drop(*result.fi);
    return dev;
}

// Looks up the way back to the sender by swapping the two addresses. A negative answer refuses the
// packet, 1 means that the source is attached without a gateway, 0 that it is accepted otherwise.
// `tag` is written only when no route decides.
int fib_check_source(ip_address src, ip_address dst, u8 tos, int iif, netdevice& dev, ip_address& spec_dst,
                     u32& tag)
{
    ref<in_device> in_dev = in_dev_get(dev);
    if (!in_dev)
        return -EINVAL;
    bool no_address = !in_dev->ifa_list;
    bool strict = inet_conf_global.source_check && in_dev->config.source_check;
    in_dev = nullptr;

    route_key key = {.dst = src, .src = dst, .iif = iif, .tos = tos};
    fib_lookup_result result;
    if (fib_lookup_tables(key, result) == 0) {
        if (result.type != RTN_UNICAST) {
            fib_info_drop(*result.fi);
            return -EINVAL;
        }
        spec_dst = preferred_source(result);
        bool same_device = result.fi->nh.dev == &dev;
        bool attached = result.fi->nh.scope >= RT_SCOPE_HOST;
        fib_info_drop(*result.fi);
        if (same_device)
            return attached;
        if (!no_address) {
            if (strict)
                return -EINVAL;
            key.oif = dev.ifindex;
            if (fib_lookup_tables(key, result))
                return 0;
            int answer = 0;
            if (result.type == RTN_UNICAST) {
                spec_dst = preferred_source(result);
                answer = result.fi->nh.scope >= RT_SCOPE_HOST;
            }
            fib_info_drop(*result.fi);
            return answer;
        }
    }
    if (strict)
        return -EINVAL;
    spec_dst = inet_select_addr(&dev, 0, 0);
    tag = 0;
    return 0;
}

void fib_flush_dead()
{
    int removed = 0;
    if (fib_main_table)
        removed += fib_table_flush(*fib_main_table);
    if (fib_local_table)
        removed += fib_table_flush(*fib_local_table);
    if (removed)
        rt_cache_schedule_flush(-1);
}

void fib_setup()
{
    create_proc_info_entry("route", 0, proc_net, proc_info<fib_route_proc_read>);
    fib_local_table = fib_table_create(RT_TABLE_LOCAL);
    fib_main_table = fib_table_create(RT_TABLE_MAIN);
    // The tables come before the notifiers, as fib_kernel_route drops a route whose table is
    // missing.
    register_netdevice_notifier(fib_dev_notifier);
    inet_addr_notifier_register(fib_addr_notifier);
}
