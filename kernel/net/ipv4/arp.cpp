// ARP: the link addresses of IPv4 neighbours on Ethernet-like links.
//
// The neighbour table does the resolving; this is its IPv4 half: the constructor of entries, requests,
// and the answers and lessons of received packets, in the receive soft interrupt.
#include <asm/uaccess.h>
#include <kavro/abi/arp.h>
#include <kavro/core/capability.h>
#include <kavro/net/ipv4/arp.h>
#include <kavro/net/ipv4/fib.h>
#include <kavro/net/ipv4/in_device.h>
#include <kavro/proc/proc_entry.h>

// Groups map onto the link's multicast addresses by their low 23 bits.
int arp_multicast_map(ip_address group, u8* link_address, const netdevice& dev, int)
{
    if (dev.type == ARPHRD_ETHER) {
        u32 low = u32(group) & 0x7fffff;
        const u8 mapped[] = {0x01, 0x00, 0x5e, u8(low >> 16), u8(low >> 8), u8(low)};
        memcpy(link_address, mapped, sizeof mapped);
        return 0;
    }
    return -EINVAL;
}

namespace {

inline constexpr u16 ARPOP_REQUEST = 1;
inline constexpr u16 ARPOP_REPLY = 2;

struct arp_header {
    unaligned_be16 hardware;
    unaligned_be16 protocol;
    u8 hardware_length;
    u8 protocol_length;
    unaligned_be16 operation;
};

static_assert(sizeof(arp_header) == 8);

size_t arp_packet_length(const netdevice& dev)
{
    return sizeof(arp_header) + 2 * (dev.addr_len + sizeof(ip_address));
}

u32 arp_key_hash(const void* key, const netdevice& dev)
{
    u32 x;
    memcpy(&x, key, sizeof x);
    x ^= x >> 16;
    x ^= x >> 8;
    x ^= x >> 3;
    return (x ^ dev.ifindex) & 31;
}

void arp_send_probe(neighbour& n, skbuff* waiting);
void arp_report_error(neighbour& n, skb_ref skb);

constinit const neighbour_ops arp_resolving_ops = {
    .family = AF_INET,
    .solicit = arp_send_probe,
    .error_report = arp_report_error,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
    .hh_output = dev_queue_xmit,
    .queue_xmit = dev_queue_xmit,
};

constinit const neighbour_ops arp_header_cache_ops = {
    .family = AF_INET,
    .solicit = arp_send_probe,
    .error_report = arp_report_error,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
    .hh_output = dev_queue_xmit,
    .queue_xmit = dev_queue_xmit,
};

constinit const neighbour_ops arp_passthrough_ops = {
    .family = AF_INET,
    .output = dev_queue_xmit,
    .connected_output = dev_queue_xmit,
    .hh_output = dev_queue_xmit,
    .queue_xmit = dev_queue_xmit,
};

} // namespace

// For devices whose header building cannot be cached, sending through their old-style hook; no device
// here picks it, but drivers may.
constinit const neighbour_ops arp_broken_ops = {
    .family = AF_INET,
    .solicit = arp_send_probe,
    .error_report = arp_report_error,
    .output = neigh_compat_output,
    .connected_output = neigh_compat_output,
    .hh_output = dev_queue_xmit,
    .queue_xmit = dev_queue_xmit,
};

namespace {

ip_address key_of(neighbour& n)
{
    ip_address key;
    memcpy(&key, n.primary_key(), sizeof key);
    return key;
}

int arp_neigh_construct(neighbour& n)
{
    netdevice& dev = *n.dev;
    in_device* in_dev = dev.ip_ptr;
    if (!in_dev)
        return -EINVAL;
    ip_address key = key_of(n);
    n.type = inet_addr_type(key);
    if (in_dev->arp_parms)
        n.parms = in_dev->arp_parms;
    if (!dev.hard_header) {
        n.nud_state = nud::noarp;
        n.ops = &arp_passthrough_ops;
        n.output = dev_queue_xmit;
        return 0;
    }
    if (n.type == RTN_MULTICAST) {
        n.nud_state = nud::noarp;
        arp_multicast_map(key, n.ha, dev, 1);
    } else if (dev.flags & (IFF_NOARP | IFF_LOOPBACK)) {
        n.nud_state = nud::noarp;
        memcpy(n.ha, dev.dev_addr, dev.addr_len);
    } else if (n.type == RTN_BROADCAST || dev.flags & IFF_POINTOPOINT) {
        n.nud_state = nud::noarp;
        memcpy(n.ha, dev.broadcast, dev.addr_len);
    }
    n.ops = dev.hard_header_cache ? &arp_header_cache_ops : &arp_resolving_ops;
    n.output = nud_valid.has(n.nud_state) ? n.ops->connected_output : n.ops->output;
    return 0;
}

void arp_send_probe(neighbour& n, skbuff* waiting)
{
    netdevice& dev = *n.dev;
    ip_address target = key_of(n);
    ip_address sender = 0;
    if (waiting && inet_addr_type(ip_header(*waiting).saddr) == RTN_LOCAL)
        sender = ip_header(*waiting).saddr;
    else
        sender = inet_select_addr(&dev, target, RT_SCOPE_LINK);

    const u8* unicast = nullptr;
    u8 known[8];
    int probes = n.probes;
    if (probes < n.parms->ucast_probes) {
        if (!nud_valid.has(n.nud_state))
            printk(KERN_DEBUG "trying to ucast probe in NUD_INVALID\n");
        bh_guard soft;
        memcpy(known, n.ha, sizeof known);
        unicast = known;
    } else if (probes < n.parms->ucast_probes + n.parms->app_probes) {
        return;
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, sender, unicast, dev.dev_addr, nullptr);
}

void arp_report_error(neighbour&, skb_ref skb)
{
    if (skb->dst && skb->dst->ops && skb->dst->ops->link_failure)
        skb->dst->ops->link_failure(*skb);
}

void arp_proxy_redo(skb_ref skb);

int arp_rcv(skb_ref skb, netdevice& dev, packet_handler&);

packet_handler arp_packet_handler = {
    .type = be16(ETH_P_ARP),
    .func = arp_rcv,
    .data = reinterpret_cast<void*>(1),
};

// Whether the requester's address may now be learnt or changed.
void arp_update(skbuff& skb, netdevice& dev, const u8* sha, ip_address sip, bool reply)
{
    ref<neighbour> n = neigh_lookup(arp_tbl, &sip, dev);
    if (!n)
        return;
    nud state = reply && skb.packet_class == packet_class::host ? nud::reachable : nud::stale;
    bool override = jiffies - n->updated >= n->parms->locktime;
    neigh_update(*n, sha, state, override, true);
}

int arp_process(skb_ref skb, netdevice& dev)
{
    ref<in_device> in_dev = in_dev_get(dev);
    if (!in_dev)
        return 0;
    // The whole packet must be there before any of its addresses is read.
    if (skb->len < arp_packet_length(dev))
        return 0;
    auto& arp = header_at<arp_header>(skb->data);
    if (arp.hardware_length != dev.addr_len || dev.flags & IFF_NOARP ||
        skb->packet_class == packet_class::other_host || skb->packet_class == packet_class::looped_back ||
        arp.protocol_length != sizeof(ip_address))
        return 0;
    if (skb->users > 1) {
        skb = skb_clone(*skb, MEM_ATOMIC);
        if (!skb)
            return 0;
    }
    auto& header = header_at<arp_header>(skb->data);
    u16 operation = header.operation;
    if (header.protocol != ETH_P_IP || header.hardware != dev.type ||
        (operation != ARPOP_REQUEST && operation != ARPOP_REPLY))
        return 0;

    u8* sha = skb->data + sizeof(arp_header);
    ip_address sip, tip;
    memcpy(&sip, sha + dev.addr_len, sizeof sip);
    memcpy(&tip, sha + 2 * dev.addr_len + sizeof(ip_address), sizeof tip);
    if (is_loopback_address(tip) || is_multicast(tip))
        return 0;

    if (!sip) {
        if (operation == ARPOP_REQUEST && inet_addr_type(tip) == RTN_LOCAL)
            arp_send(ARPOP_REPLY, ETH_P_ARP, tip, dev, tip, sha, dev.dev_addr, dev.dev_addr);
        return 0;
    }
    if (operation == ARPOP_REQUEST && ip_route_input(*skb, tip, sip, 0, dev) == 0) {
        rt_cache_entry& route = *route_of(*skb);
        if (route.rt_type == RTN_LOCAL) {
            if (ref<neighbour> n = neigh_event_ns(arp_tbl, sha, &sip, dev))
                arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev.dev_addr, sha);
            return 0;
        }
        bool proxy = inet_conf_global.proxy_arp_on || in_dev->config.proxy_arp_on ||
                     pneigh_lookup(arp_tbl, &tip, &dev, false);
        if (in_dev->config.forward && route.rt_type == RTN_UNICAST && route.dev != &dev && proxy) {
            ref<neighbour> n = neigh_event_ns(arp_tbl, sha, &sip, dev);
            if (skb->stamp.tv_sec && skb->packet_class != packet_class::host &&
                in_dev->arp_parms->proxy_delay) {
                pneigh_enqueue(arp_tbl, *in_dev->arp_parms, move(skb));
                return 0;
            }
            arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev.dev_addr, sha);
            return 0;
        }
    }
    arp_update(*skb, dev, sha, sip, operation == ARPOP_REPLY);
    return 0;
}

int arp_rcv(skb_ref skb, netdevice& dev, packet_handler&)
{
    return arp_process(move(skb), dev);
}

void arp_proxy_redo(skb_ref skb)
{
    netdevice& dev = *skb->dev;
    arp_process(move(skb), dev);
}

} // namespace

void arp_proc_init();

neigh_table arp_tbl = {
    .family = AF_INET,
    .entry_size = sizeof(neighbour) + sizeof(ip_address),
    .key_len = sizeof(ip_address),
    .hash = arp_key_hash,
    .constructor = arp_neigh_construct,
    .proxy_redo = arp_proxy_redo,
    .id = "arp_cache",
    .parms =
        {
            .tbl = &arp_tbl,
            .base_reachable_time = 30 * HZ,
            .retrans_time = HZ,
            .gc_staletime = 60 * HZ,
            .reachable_time = 30 * HZ,
            .delay_probe_time = 5 * HZ,
            .queue_len = 3,
            .ucast_probes = 3,
            .app_probes = 0,
            .mcast_probes = 3,
            .anycast_delay = HZ,
            .proxy_delay = (8 * HZ) / 10,
            .proxy_qlen = 64,
            .locktime = HZ,
        },
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

void arp_send(u16 operation, u16 protocol, ip_address target, netdevice& dev, ip_address sender,
              const u8* destination_hw, const u8* sender_hw, const u8* target_hw)
{
    if (dev.flags & IFF_NOARP)
        return;
    size_t length = arp_packet_length(dev);
    skb_ref skb = alloc_skb(dev.hard_header_len + length + 23, MEM_ATOMIC);
    if (!skb)
        return;
    skb_reserve(*skb, link_headroom(dev));
    u8* packet = skb_put(*skb, length);
    skb->network_header = packet;
    skb->dev = &dev;
    skb->protocol = be16(protocol);
    if (!sender_hw)
        sender_hw = dev.dev_addr;
    if (!destination_hw)
        destination_hw = dev.broadcast;
    if (dev.hard_header && dev.hard_header(*skb, dev, protocol, destination_hw, sender_hw, skb->len) < 0)
        return;

    auto& arp = header_at<arp_header>(packet);
    arp.hardware = dev.type;
    arp.protocol = ETH_P_IP;
    arp.hardware_length = dev.addr_len;
    arp.protocol_length = sizeof(ip_address);
    arp.operation = operation;
    u8* place = packet + sizeof arp;
    memcpy(place, sender_hw, dev.addr_len);
    place += dev.addr_len;
    memcpy(place, &sender, sizeof sender);
    place += sizeof sender;
    if (target_hw)
        memcpy(place, target_hw, dev.addr_len);
    else
        memset(place, 0, dev.addr_len);
    place += dev.addr_len;
    memcpy(place, &target, sizeof target);
    dev_queue_xmit(move(skb));
}

bool arp_neighbour_attach(dst_cache_entry& route)
{
    netdevice* dev = route.dev;
    if (!dev)
        return false;
    if (!route.neighbour) {
        ip_address next_hop =
            dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT) ? ip_address(0) : route_of(route).rt_gateway;
        route.neighbour = neigh_find_or_create(arp_tbl, &next_hop, *dev).detach();
    }
    return route.neighbour != nullptr;
}

void arp_device_down(netdevice& dev)
{
    neigh_ifdown(arp_tbl, &dev);
}

void arp_boot_init()
{
    neigh_table_init(arp_tbl);
    arp_tbl.parms.reachable_time = neigh_rand_reach_time(arp_tbl.parms.base_reachable_time);
    dev_add_pack(arp_packet_handler);
    arp_proc_init();
}

namespace {

int arp_entry_flags(const neighbour& n)
{
    if (n.nud_state == nud::permanent)
        return ATF_PERM | ATF_COM;
    return nud_valid.has(n.nud_state) ? ATF_COM : 0;
}

ip_address protocol_address(const arpreq& request)
{
    return reinterpret_cast<const sockaddr_in&>(request.arp_pa).sin_addr;
}

ip_address netmask_of(const arpreq& request)
{
    return reinterpret_cast<const sockaddr_in&>(request.arp_netmask).sin_addr;
}

int set_proxy_switch(netdevice* dev, int on)
{
    if (!dev) {
        inet_conf_global.proxy_arp_on = on;
        return 0;
    }
    if (!dev->ip_ptr)
        return -ENXIO;
    dev->ip_ptr->config.proxy_arp_on = on;
    return 0;
}

netdevice* route_device(ip_address address, int& error)
{
    rt_cache_entry* route = nullptr;
    error = ip_route_output(route, address, 0, RTO_ONLINK, 0);
    if (error)
        return nullptr;
    netdevice* dev = route->dev;
    ref_release(*route);
    if (!dev)
        error = -EINVAL;
    return dev;
}

int arp_ioctl_set(arpreq& request, netdevice* dev)
{
    ip_address address = protocol_address(request);
    if (request.arp_flags & ATF_PUBL) {
        ip_address mask = netmask_of(request);
        if (mask && mask != INADDR_BROADCAST)
            return -EINVAL;
        if (!dev && request.arp_flags & ATF_COM) {
            dev = dev_getbyhwaddr(request.arp_ha.sa_family,
                                  reinterpret_cast<const u8*>(request.arp_ha.sa_data));
            if (!dev)
                return -ENODEV;
        }
        if (mask == INADDR_BROADCAST)
            return pneigh_lookup(arp_tbl, &address, dev, true) ? 0 : -ENOBUFS;
        return set_proxy_switch(dev, 1);
    }
    if (request.arp_flags & ATF_PERM)
        request.arp_flags |= ATF_COM;
    if (!dev) {
        int error;
        dev = route_device(address, error);
        if (!dev)
            return error;
    }
    if (request.arp_ha.sa_family != dev->type)
        return -EINVAL;
    ref<neighbour> n = neigh_find_or_create(arp_tbl, &address, *dev);
    if (!n)
        return -ENOBUFS;
    const u8* lladdr =
        request.arp_flags & ATF_COM ? reinterpret_cast<const u8*>(request.arp_ha.sa_data) : nullptr;
    return neigh_update(*n, lladdr, request.arp_flags & ATF_PERM ? nud::permanent : nud::stale, true, false);
}

int arp_ioctl_delete(arpreq& request, netdevice* dev)
{
    ip_address address = protocol_address(request);
    if (request.arp_flags & ATF_PUBL) {
        ip_address mask = netmask_of(request);
        if (mask == INADDR_BROADCAST)
            return pneigh_remove(arp_tbl, &address, dev) ? -ENOENT : 0;
        if (!mask)
            return set_proxy_switch(dev, 0);
        return -EINVAL;
    }
    if (!dev) {
        int error;
        dev = route_device(address, error);
        if (!dev)
            return error;
    }
    ref<neighbour> n = neigh_lookup(arp_tbl, &address, *dev);
    if (!n)
        return -ENXIO;
    if (n->nud_state == nud::noarp || n->nud_state == nud::none)
        return -ENXIO;
    return neigh_update(*n, nullptr, nud::failed, true, false);
}

int arp_ioctl_get(arpreq& request, netdevice& dev)
{
    ip_address address = protocol_address(request);
    ref<neighbour> n = neigh_lookup(arp_tbl, &address, dev);
    if (!n)
        return -ENXIO;
    {
        bh_guard soft;
        memcpy(request.arp_ha.sa_data, n->ha, dev.addr_len);
        request.arp_flags = arp_entry_flags(*n);
    }
    request.arp_ha.sa_family = dev.type;
    memcpy(request.arp_dev, dev.name, sizeof request.arp_dev);
    return 0;
}

void print_link_address(proc_text& text, const u8* address, size_t length)
{
    char hex[3 * 9] = {};
    size_t at = 0;
    for (size_t i = 0; i < length && i < 9; i++) {
        const char digits[] = "0123456789ABCDEF";
        if (i)
            hex[at++] = ':';
        hex[at++] = digits[address[i] >> 4];
        hex[at++] = digits[address[i] & 15];
    }
    text.print("%s", hex);
}

void arp_proc_text(proc_text& text)
{
    text.put("IP address       HW type     Flags       HW address            Mask     Device\n");
    for (auto& chain : arp_tbl.hash_buckets) {
        bh_guard soft;
        for (neighbour& n : chain) {
            if (n.nud_state == nud::noarp || n.nud_state == nud::none)
                continue;
            ip_address key;
            memcpy(&key, n.primary_key(), sizeof key);
            text.print("%-17s0x%-10x0x%-10x", dotted(key).text, unsigned(n.dev->type),
                       unsigned(arp_entry_flags(n)));
            print_link_address(text, n.ha, n.dev->addr_len);
            text.print("     %-17s %s\n", "*", n.dev->name);
        }
    }
    for (auto& chain : arp_tbl.phash_buckets) {
        bh_guard soft;
        for (pneigh_record& record : chain) {
            ip_address key;
            memcpy(&key, record.key(), sizeof key);
            text.print("%-17s0x%-10x0x%-10x%s     %-17s %s\n", dotted(key).text,
                       record.dev ? unsigned(record.dev->type) : 0u, 0x0cu, "00:00:00:00:00:00", "*",
                       record.dev ? record.dev->name : "*");
        }
    }
}

} // namespace

int arp_ioctl_handler(unsigned command, user_ptr<void> argument)
{
    switch (command) {
    case SIOCDARP:
    case SIOCSARP:
        if (!capable(capability::net_admin))
            return -EPERM;
        break;
    case SIOCGARP:
        break;
    default:
        return -EINVAL;
    }
    arpreq request;
    if (copy_from_user(&request, argument, sizeof request))
        return -EFAULT;
    if (request.arp_pa.sa_family != AF_INET)
        return -EPFNOSUPPORT;
    if (!(request.arp_flags & ATF_PUBL) && request.arp_flags & (ATF_NETMASK | ATF_DONTPUB))
        return -EINVAL;
    if (!(request.arp_flags & ATF_NETMASK))
        reinterpret_cast<sockaddr_in&>(request.arp_netmask).sin_addr = INADDR_BROADCAST;

    int error;
    {
        rtnl_guard configuration;
        netdevice* dev = nullptr;
        if (request.arp_dev[0]) {
            request.arp_dev[IFNAMSIZ - 1] = 0;
            dev = __dev_get_by_name(request.arp_dev);
            if (!dev)
                return -ENODEV;
            if (!request.arp_ha.sa_family)
                request.arp_ha.sa_family = dev->type;
            if (request.arp_flags & ATF_COM && request.arp_ha.sa_family != dev->type)
                return -EINVAL;
        } else if (command == SIOCGARP) {
            return -ENODEV;
        }
        switch (command) {
        case SIOCDARP:
            error = arp_ioctl_delete(request, dev);
            break;
        case SIOCSARP:
            error = arp_ioctl_set(request, dev);
            break;
        default:
            error = arp_ioctl_get(request, *dev);
            break;
        }
    }
    if (!error && command == SIOCGARP && copy_to_user(argument, &request, sizeof request))
        return -EFAULT;
    return error;
}

void arp_proc_init()
{
    create_proc_info_entry("arp", 0, proc_net, proc_info<arp_proc_text>);
}

namespace {

// Local, multicast and broadcast next hops need no resolution: true with `destination` filled.
bool arp_fill_predefined(ip_address next_hop, u8* destination, const netdevice& dev)
{
    switch (inet_addr_type(next_hop)) {
    case RTN_LOCAL:
        printk(KERN_DEBUG "ARP: arp called for own IP address\n");
        memcpy(destination, dev.dev_addr, dev.addr_len);
        return true;
    case RTN_MULTICAST:
        arp_multicast_map(next_hop, destination, dev, 1);
        return true;
    case RTN_BROADCAST:
        memcpy(destination, dev.broadcast, dev.addr_len);
        return true;
    }
    return false;
}

} // namespace

int arp_find(u8* destination, skb_ref& skb)
{
    if (!skb->dst) {
        printk(KERN_DEBUG "arp_find is called with dst==NULL\n");
        skb = nullptr;
        return 1;
    }
    rt_cache_entry& route = *route_of(*skb);
    netdevice& dev = *skb->dev;
    ip_address next_hop = route.rt_gateway;
    if (arp_fill_predefined(next_hop, destination, dev))
        return 0;
    ref<neighbour> n = neigh_find_or_create(arp_tbl, &next_hop, dev);
    if (!n) {
        skb = nullptr;
        return 1;
    }
    n->used = jiffies;
    if (nud_valid.has(n->nud_state) || neigh_event_send(*n, skb) == 0) {
        bh_guard soft;
        memcpy(destination, n->ha, dev.addr_len);
        return 0;
    }
    return 1;
}
