// The route requests of programs: SIOCADDRT and SIOCDELRT on the main table.
#include <asm/uaccess.h>
#include <kavro/abi/route.h>
#include <kavro/core/capability.h>
#include <kavro/net/ipv4/fib.h>

namespace {

// Turns an rtentry from a program into a route_request and runs it against the main table.
// ip_rt_ioctl checks command and privilege, copies the structure in and converts it under the
// configuration lock. The request refers to the metrics array stored beside it, so both must live
// until the table call returns.
struct converted_request {
    route_request request;
    fib_metric metrics[3];
};

bool contiguous(u32 mask)
{
    u32 complement = ~mask;
    return ((complement + 1) & complement) == 0;
}

int fib_rtentry_to_request(unsigned command, const rtentry& entry, converted_request& out)
{
    route_request& request = out.request;
    request = {};
    if (entry.rt_dst.sin_family != AF_INET)
        return -EAFNOSUPPORT;
    ip_address destination = entry.rt_dst.sin_addr;
    if (entry.rt_flags & RTF_HOST) {
        request.dst_len = 32;
    } else {
        u16 family = entry.rt_genmask.sin_family;
        ip_address mask = entry.rt_genmask.sin_addr;
        if (family != AF_INET && !(family == 0 && mask == 0))
            return -EAFNOSUPPORT;
        if ((destination & ~u32(mask)) || !contiguous(mask))
            return -EINVAL;
        request.dst_len = __builtin_popcount(u32(mask));
    }
    if (command == SIOCADDRT) {
        request.request_flags = NLM_F_CREATE;
        request.protocol = RTPROT_BOOT;
    }
    request.has_dst = true;
    request.dst = destination;
    if (entry.rt_metric) {
        request.has_priority = true;
        // Programs pass the metric plus one, so that 0 can mean none given: 1 becomes priority 0.
        request.priority = entry.rt_metric - 1;
    }
    if (entry.rt_flags & RTF_REJECT) {
        request.scope = RT_SCOPE_HOST;
        request.type = RTN_UNREACHABLE;
        return 0;
    }
    request.scope = RT_SCOPE_NOWHERE;
    request.type = RTN_UNICAST;
    if (entry.rt_dev) {
        char name[IFNAMSIZ] = {};
        // One byte less than the array is copied, so the name always ends in zero.
        if (copy_from_user(name, entry.rt_dev, IFNAMSIZ - 1))
            return -EFAULT;
        netdevice* dev = __dev_get_by_name(name);
        if (!dev)
            return -ENODEV;
        request.has_oif = true;
        request.oif = dev->ifindex;
    }
    ip_address gateway = entry.rt_gateway.sin_addr;
    if (entry.rt_gateway.sin_family == AF_INET && gateway) {
        request.has_gateway = true;
        request.gateway = gateway;
        if (entry.rt_flags & RTF_GATEWAY && inet_addr_type(gateway) == RTN_UNICAST)
            request.scope = RT_SCOPE_UNIVERSE;
    }
    // A deletion may leave the gateway out and keeps the scope RT_SCOPE_NOWHERE; the checks and
    // defaults below are for additions.
    if (command == SIOCDELRT)
        return 0;
    if (entry.rt_flags & RTF_GATEWAY && !request.has_gateway)
        return -EINVAL;
    if (request.scope == RT_SCOPE_NOWHERE)
        request.scope = RT_SCOPE_LINK;
    size_t count = 0;
    if (entry.rt_flags & RTF_MTU)
        out.metrics[count++] = {RTAX_ADVMSS, entry.rt_mtu - advmss_header_room};
    if (entry.rt_flags & RTF_WINDOW)
        out.metrics[count++] = {RTAX_WINDOW, entry.rt_window};
    // The round-trip time is held in eighths, hence the factor.
    if (entry.rt_flags & RTF_IRTT)
        out.metrics[count++] = {RTAX_RTT, u32(entry.rt_irtt) * 8};
    request.metrics = {out.metrics, count};
    return 0;
}

} // namespace

int ip_rt_ioctl(unsigned command, user_ptr<void> argument)
{
    if (command != SIOCADDRT && command != SIOCDELRT)
        return -EINVAL;
    if (!capable(capability::net_admin))
        return -EPERM;
    rtentry entry;
    if (copy_from_user(&entry, argument, sizeof entry))
        return -EFAULT;
    // Held from the device lookup to the table change, since __dev_get_by_name gives no reference.
    rtnl_guard configuration;
    converted_request converted;
    if (int error = fib_rtentry_to_request(command, entry, converted))
        return error;
    if (command == SIOCDELRT)
        return fib_main_table ? fib_table_delete(*fib_main_table, converted.request) : -ESRCH;
    return fib_main_table ? fib_table_insert(*fib_main_table, converted.request) : -ENOBUFS;
}
