// The records that routes with one next hop share, and what a route means when a lookup meets it.
//
// Live records are on one list, the newest first. A table entry holds a tree reference, a lookup result
// or cached route a client reference; the list holds one client reference while the record is on it.
#include <kavro/net/ipv4/fib.h>
#include <kavro/net/ipv4/in_device.h>
#include <kavro/net/neighbour.h>
#include <kavro/proc/proc_entry.h>

namespace {

// Builds, shares and retires the records behind routes, and judges a record when a lookup meets
// it. fib_info_create fills a new record, checks its nexthop against the tables and then returns
// an equal one from the list if there is one. fib_mark_dead only sets flags; the table flush that
// its callers start releases the entries. The last tree reference takes a record off the list, and
// the last client reference frees it.
list<fib_info, &fib_info::link> fib_info_list;

void fib_info_free(fib_info& fi)
{
    // A record is freed only once `dead` is set, so discard sets it for a record that never
    // reached the list.
    if (!fi.dead) {
        printk("Freeing alive fib_info %p\n", static_cast<void*>(&fi));
        return;
    }
    if (fi.nh.dev)
        dev_put(*fi.nh.dev);
    fi.~fib_info();
    kfree_s(&fi, sizeof(fib_info));
}

void discard(fib_info& fi)
{
    fi.dead = 1;
    fib_info_free(fi);
}

bool same_record(const fib_info& one, const fib_info& other)
{
    auto alive_flags = [](u32 flags) { return flags & ~RTNH_F_DEAD; };
    if (one.nexthop_count != other.nexthop_count || one.protocol != other.protocol ||
        one.prefsrc != other.prefsrc || one.priority != other.priority ||
        alive_flags(one.flags) != alive_flags(other.flags))
        return false;
    for (size_t i = 0; i < fib_metric_count; i++)
        if (one.metrics[i] != other.metrics[i])
            return false;
    return one.nh.oif == other.nh.oif && one.nh.gateway == other.nh.gateway &&
           one.nh.scope == other.nh.scope && alive_flags(one.nh.flags) == alive_flags(other.nh.flags);
}

int take_device(fib_nexthop& nh, netdevice* dev)
{
    if (!dev)
        return -ENODEV;
    dev_hold(*dev);
    nh.dev = dev;
    return 0;
}

int fib_nexthop_check(const route_request& request, fib_nexthop& nh)
{
    if (!nh.gateway) {
        if (nh.flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
            return -EINVAL;
        ref<in_device> in_dev = inetdev_by_index(nh.oif);
        if (!in_dev)
            return -ENODEV;
        if (!netif_is_up(*in_dev->dev))
            return -ENETDOWN;
        // No gateway means that the destination itself is the neighbour; fib_check_source reads
        // this scope as attached.
        nh.scope = RT_SCOPE_HOST;
        return take_device(nh, in_dev->dev);
    }
    // The flag replaces the route lookup for the gateway, so the device must be named and up, and
    // the address must be unicast.
    if (nh.flags & RTNH_F_ONLINK) {
        if (request.scope >= RT_SCOPE_LINK)
            return -EINVAL;
        if (inet_addr_type(nh.gateway) != RTN_UNICAST)
            return -EINVAL;
        netdevice* dev = __dev_get_by_index(nh.oif);
        if (!dev)
            return -ENODEV;
        if (!netif_is_up(*dev))
            return -ENETDOWN;
        nh.scope = RT_SCOPE_LINK;
        return take_device(nh, dev);
    }
    // The gateway must be reached by a route of narrower scope than the new one. For scope 0 the
    // maximum is RT_SCOPE_LINK, 253; for RT_SCOPE_LINK it is 254. Requests of host scope or above
    // do not come here, so the sum cannot wrap.
    route_key key = {.dst = nh.gateway, .oif = nh.oif, .scope = max<u8>(request.scope + 1, RT_SCOPE_LINK)};
    fib_lookup_result found;
    if (fib_lookup_tables(key, found))
        return -ENETUNREACH;
    nh.scope = found.scope;
    nh.oif = found.fi->nh.oif;
    // The device is held for the new record before the found record, which holds it too, is
    // dropped.
    int error = found.fi->nh.dev ? take_device(nh, found.fi->nh.dev) : 0;
    fib_info_drop(*found.fi);
    return error;
}

// Fills the record from the request; 0 or an error.
int fib_info_fill(fib_info& fi, const route_request& request)
{
    if (request.type >= route_type_count || route_types[request.type].scope > request.scope)
        return -EINVAL;
    fi.protocol = request.protocol;
    fi.flags = request.flags;
    if (request.has_priority)
        fi.priority = request.priority;
    for (const fib_metric& metric : request.metrics) {
        if (metric.number == 0)
            continue;
        if (metric.number > fib_metric_count)
            return -EINVAL;
        fi.metrics[metric.number - 1] = metric.value;
    }
    if (request.has_prefsrc)
        fi.prefsrc = request.prefsrc;
    if (request.multipath)
        return -EINVAL;
    fib_nexthop& nh = fi.nh;
    if (request.has_oif)
        nh.oif = request.oif;
    if (request.has_gateway)
        nh.gateway = request.gateway;
    nh.flags = request.flags;

    // Error routes lead nowhere: they take no device, and naming one or a gateway is refused.
    if (route_types[request.type].error)
        return request.has_gateway || request.has_oif ? -EINVAL : 0;
    if (request.scope > RT_SCOPE_HOST)
        return -EINVAL;
    if (request.scope == RT_SCOPE_HOST) {
        if (nh.gateway)
            return -EINVAL;
        // This scope is what lets fib_mark_dead spare local routes while a device is merely down.
        nh.scope = RT_SCOPE_NOWHERE;
        if (int error = take_device(nh, __dev_get_by_index(nh.oif)))
            return error;
    } else if (int error = fib_nexthop_check(request, nh)) {
        return error;
    }
    // Excuses a local route to its own source address, as that route is what makes the address
    // local.
    if (fi.prefsrc && !(request.type == RTN_LOCAL && request.has_dst && fi.prefsrc == request.dst) &&
        inet_addr_type(fi.prefsrc) != RTN_LOCAL)
        return -EINVAL;
    return 0;
}

} // namespace

result<fib_info*> fib_info_create(const route_request& request)
{
    if (request.type >= route_type_count || route_types[request.type].scope > request.scope)
        return failure{-EINVAL};
    auto* fi = kmalloc_object<fib_info>(MEM_KERNEL);
    if (!fi)
        return failure{-ENOBUFS};
    // A failure may come after the device was taken; discard puts it back with the record.
    if (int error = fib_info_fill(*fi, request)) {
        discard(*fi);
        return failure{error};
    }
    // An equal record gains a tree reference and the new one goes, so equal routes hold the same
    // pointer, which fib_table_insert relies on to find duplicates.
    for (fib_info& other : fib_info_list) {
        if (same_record(*fi, other)) {
            discard(*fi);
            other.tree_refs++;
            return &other;
        }
    }
    // The tree reference is the caller's, the client reference the list's.
    fi->tree_refs = 1;
    fi->client_refs = 1;
    fib_info_list.push_front(*fi);
    return fi;
}

void fib_info_release(fib_info* fi)
{
    // The record leaves the list at once, but results and cached routes with client references
    // keep it readable until the last fib_info_drop.
    if (!fi || --fi->tree_refs)
        return;
    fi->link.unlink();
    fi->dead = 1;
    fib_info_drop(*fi);
}

void fib_info_drop(fib_info& fi)
{
    if (--fi.client_refs == 0)
        fib_info_free(fi);
}

// Returns 0 for a match. Fields that the request does not give match anything, and a preferred
// source is not compared.
int fib_nexthop_match(const route_request& request, const fib_info& fi)
{
    if (request.has_priority && request.priority != fi.priority)
        return 1;
    if (request.has_oif && request.oif != fi.nh.oif)
        return 1;
    if (request.has_gateway && request.gateway != fi.nh.gateway)
        return 1;
    return 0;
}

// Answers 0 with a client reference taken, 1 to go on searching, or a negative code to end the
// search. With key.oif set, only a nexthop on that device will do; 0 takes any.
int fib_result_match(u8 type, fib_info& fi, const route_key& key, fib_lookup_result& result)
{
    if (type < route_type_count && route_types[type].error)
        return route_types[type].error;
    if (fi.flags & RTNH_F_DEAD)
        return 1;
    result.fi = &fi;
    if (type >= RTN_UNICAST && type <= RTN_MULTICAST) {
        if (!(fi.nh.flags & RTNH_F_DEAD) && (!key.oif || key.oif == fi.nh.oif)) {
            ref_acquire(fi);
            return 0;
        }
        result.fi = nullptr;
        return 1;
    }
    result.fi = nullptr;
    printk(KERN_DEBUG "impossible 102\n");
    return -EINVAL;
}

ip_address fib_result_prefsrc(const fib_lookup_result& result)
{
    return inet_select_addr(result.fi->nh.dev, result.fi->nh.gateway, result.scope);
}

// Works by preferred source when `local` is given, or by device. The count tells the caller
// whether a flush is needed.
int fib_mark_dead(ip_address local, netdevice* dev, bool force)
{
    int dead = 0;
    for (fib_info& fi : fib_info_list) {
        if (local && fi.prefsrc == local) {
            fi.flags |= RTNH_F_DEAD;
            dead++;
        } else if (dev) {
            fib_nexthop& nh = fi.nh;
            bool nexthop_dead = nh.flags & RTNH_F_DEAD;
            if (!nexthop_dead && nh.dev == dev && (force || nh.scope != RT_SCOPE_NOWHERE)) {
                nh.flags |= RTNH_F_DEAD;
                nexthop_dead = true;
            }
            if (nexthop_dead) {
                fi.flags |= RTNH_F_DEAD;
                dead++;
            }
        }
    }
    return dead;
}

// Returns 0 if a live record uses the gateway through this device, and -1 if none does.
int fib_gateway_in_use(ip_address gateway, netdevice& dev)
{
    for (fib_info& fi : fib_info_list)
        if (!(fi.flags & RTNH_F_DEAD) && fi.nh.dev == &dev && fi.nh.gateway == gateway &&
            !(fi.nh.flags & RTNH_F_DEAD))
            return 0;
    return -1;
}

// The flags that /proc/net/route shows.
u16 fib_route_flags(u8 type, bool zombie, ip_address mask, const fib_info* fi)
{
    // A live default route through a gateway gives 0x3; a zombie of it gives 0x2.
    u16 flags = 0;
    if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
        flags |= 0x200; // reject
    if (fi && fi->nh.gateway)
        flags |= 0x2; // gateway
    if (mask == INADDR_BROADCAST)
        flags |= 0x4; // host
    if (!zombie)
        flags |= 0x1; // up
    return flags;
}

void fib_route_line(proc_text& text, u8 type, bool zombie, const fib_info* fi, ip_address prefix,
                    ip_address mask)
{
    u16 flags = fib_route_flags(type, zombie, mask, fi);
    if (fi)
        text.print_padded(127, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                          fi->nh.dev ? fi->nh.dev->name : "*", prefix.raw(), fi->nh.gateway.raw(), flags, 0,
                          0u, int(fi->priority), mask.raw(),
                          int(fi->metric(RTAX_ADVMSS) + advmss_header_room), fi->metric(RTAX_WINDOW),
                          fi->metric(RTAX_RTT) >> 3);
    else
        text.print_padded(127, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix.raw(), 0u, flags,
                          0, 0u, 0, mask.raw(), 0, 0u, 0u);
}
