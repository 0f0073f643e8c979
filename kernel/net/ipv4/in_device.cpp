// The IPv4 state of devices: their settings, their addresses, the choice of a source address, and the
// interface-address requests.
//
// Changes hold the configuration lock. The receive soft interrupt reads `ip_ptr` and the chains without
// it, so links change with soft interrupts held off. Primary addresses come first in a chain, by
// descending scope; secondary ones, of a subnet that a primary already has, follow.
#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/net/ipv4/arp.h>
#include <kavro/net/ipv4/in_device.h>

inet_dev_config inet_conf_global = {
    .rx_redirects = 1,
    .tx_redirects = 1,
    .redirect_known_gw_only = 1,
    .shared_medium = 1,
};

inet_dev_config inet_conf_default = {
    .rx_redirects = 1,
    .tx_redirects = 1,
    .redirect_known_gw_only = 1,
    .shared_medium = 1,
    .source_route_ok = 1,
};

namespace {

notifier_chain inet_addr_notifier_chain;

void assert_locked(int line = __builtin_LINE(), const char* function = __builtin_FUNCTION())
{
    assert_rtnl_locked("devinet", line, function);
}

bool in_subnet(ip_address one, ip_address other, ip_address mask)
{
    return ((one ^ other) & mask) == 0;
}

bool is_secondary(const inet_ifa& ifa)
{
    return ifa.ifa_flags & IFA_F_SECONDARY;
}

inet_ifa* inet_ifa_alloc()
{
    return kmalloc_object<inet_ifa>(MEM_KERNEL);
}

void inet_free_ifa(inet_ifa& ifa)
{
    if (in_device* in_dev = exchange(ifa.ifa_dev, nullptr))
        in_dev_put(*in_dev);
    ifa.~inet_ifa();
    kfree_s(&ifa, sizeof(inet_ifa));
}

void notify(u32 event, inet_ifa& ifa)
{
    notifier_call_chain(inet_addr_notifier_chain, event, &ifa);
}

void unlink_at(inet_ifa** link)
{
    bh_guard soft;
    *link = (*link)->ifa_next;
}

void copy_label(inet_ifa& ifa, const netdevice& dev)
{
    memcpy(ifa.ifa_label, dev.name, IFNAMSIZ);
}

in_device* inetdev_init(netdevice& dev)
{
    assert_locked();
    auto* in_dev = kmalloc_object<in_device>(MEM_KERNEL);
    if (!in_dev)
        return nullptr;
    in_dev->config = inet_conf_default;
    in_dev->config.reserved = 0;
    in_dev->dev = &dev;
    in_dev->arp_parms = neigh_parms_alloc(&dev, arp_tbl);
    if (!in_dev->arp_parms) {
        kfree_s(in_dev, sizeof(in_device));
        return nullptr;
    }
    dev_hold(dev);
    {
        bh_guard soft;
        dev.ip_ptr = in_dev;
    }
    in_dev->refcnt = 1;
    if (netif_is_up(dev))
        ip_mc_up(*in_dev);
    return in_dev;
}

void inet_del_ifa(in_device& in_dev, inet_ifa** link, bool destroy);

void inetdev_destroy(in_device& in_dev)
{
    assert_locked();
    in_dev.dead = 1;
    ip_mc_destroy_dev(in_dev);
    while (inet_ifa* ifa = in_dev.ifa_list) {
        inet_del_ifa(in_dev, &in_dev.ifa_list, false);
        inet_free_ifa(*ifa);
    }
    {
        bh_guard soft;
        in_dev.dev->ip_ptr = nullptr;
    }
    neigh_parms_release(arp_tbl, in_dev.arp_parms);
    in_dev_put(in_dev);
}

void inet_del_ifa(in_device& in_dev, inet_ifa** link, bool destroy)
{
    assert_locked();
    inet_ifa& gone = **link;
    if (!is_secondary(gone)) {
        inet_ifa** walk = &gone.ifa_next;
        while (inet_ifa* other = *walk) {
            if (is_secondary(*other) && other->ifa_mask == gone.ifa_mask &&
                in_subnet(other->ifa_address, gone.ifa_address, gone.ifa_mask)) {
                unlink_at(walk);
                notify(NETDEV_ADDR_DOWN, *other);
                inet_free_ifa(*other);
            } else {
                walk = &other->ifa_next;
            }
        }
    }
    unlink_at(link);
    notify(NETDEV_ADDR_DOWN, gone);
    if (destroy) {
        inet_free_ifa(gone);
        if (!in_dev.ifa_list)
            inetdev_destroy(in_dev);
    }
}

int inet_insert_ifa(inet_ifa& ifa)
{
    assert_locked();
    if (!ifa.ifa_local) {
        inet_free_ifa(ifa);
        return 0;
    }
    ifa.ifa_flags &= ~IFA_F_SECONDARY;
    in_device& in_dev = *ifa.ifa_dev;
    inet_ifa** last_primary = &in_dev.ifa_list;
    inet_ifa** last = &in_dev.ifa_list;
    for (inet_ifa* other = in_dev.ifa_list; other; other = other->ifa_next) {
        if (!is_secondary(*other) && ifa.ifa_scope <= other->ifa_scope)
            last_primary = &other->ifa_next;
        if (other->ifa_mask == ifa.ifa_mask && in_subnet(other->ifa_address, ifa.ifa_address, ifa.ifa_mask)) {
            if (other->ifa_local == ifa.ifa_local) {
                inet_free_ifa(ifa);
                return -EEXIST;
            }
            if (other->ifa_scope != ifa.ifa_scope) {
                inet_free_ifa(ifa);
                return -EINVAL;
            }
            ifa.ifa_flags |= IFA_F_SECONDARY;
        }
        last = &other->ifa_next;
    }
    inet_ifa** place = last;
    if (!is_secondary(ifa)) {
        net_srandom(ifa.ifa_local.raw());
        place = last_primary;
    }
    {
        bh_guard soft;
        ifa.ifa_next = *place;
        *place = &ifa;
    }
    notify(NETDEV_ADDR_UP, ifa);
    return 0;
}

int inet_set_ifa(netdevice& dev, inet_ifa& ifa)
{
    assert_locked();
    in_device* in_dev = dev.ip_ptr;
    if (!in_dev)
        in_dev = inetdev_init(dev);
    if (!in_dev) {
        inet_free_ifa(ifa);
        return -ENOBUFS;
    }
    if (ifa.ifa_dev != in_dev) {
        net_assert(!ifa.ifa_dev, "ifa->ifa_dev==NULL", "devinet");
        in_dev_hold(*in_dev);
        ifa.ifa_dev = in_dev;
    }
    if (is_loopback_address(ifa.ifa_local))
        ifa.ifa_scope = RT_SCOPE_HOST;
    return inet_insert_ifa(ifa);
}

int inetdev_event(notifier_block&, u32 event, void* data)
{
    auto& dev = *static_cast<netdevice*>(data);
    in_device* in_dev = dev.ip_ptr;
    assert_locked();
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        if (dev.mtu < ip_min_mtu)
            break;
        if (dev.flags & IFF_LOOPBACK) {
            if (inet_ifa* ifa = inet_ifa_alloc()) {
                ifa->ifa_local = ifa->ifa_address = INADDR_LOOPBACK;
                ifa->ifa_prefixlen = 8;
                ifa->ifa_mask = make_ip_address(255, 0, 0, 0);
                ifa->ifa_scope = RT_SCOPE_HOST;
                copy_label(*ifa, dev);
                in_dev_hold(*in_dev);
                ifa->ifa_dev = in_dev;
                inet_insert_ifa(*ifa);
            }
        }
        ip_mc_up(*in_dev);
        break;
    case NETDEV_DOWN:
        ip_mc_down(*in_dev);
        break;
    case NETDEV_REGISTER:
        printk(KERN_DEBUG "inetdev_event: bug\n");
        dev.ip_ptr = nullptr;
        break;
    case NETDEV_UNREGISTER:
        inetdev_destroy(*in_dev);
        break;
    case NETDEV_CHANGEMTU:
        if (dev.mtu < ip_min_mtu)
            inetdev_destroy(*in_dev);
        break;
    case NETDEV_CHANGENAME:
        for (inet_ifa* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
            copy_label(*ifa, dev);
        break;
    }
    return NOTIFY_DONE;
}

notifier_block inetdev_notifier = {.call = inetdev_event};

// For SIOCGIFCONF: the addresses of one device, while there is room for each.
int inet_ifconf_report(netdevice& dev, user_ptr<void> buffer, int room)
{
    in_device* in_dev = dev.ip_ptr;
    if (!in_dev)
        return 0;
    int done = 0;
    for (inet_ifa* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (!buffer) {
            done += sizeof(ifreq);
            continue;
        }
        if (room < int(sizeof(ifreq)))
            break;
        ifreq request = {};
        memcpy(request.ifr_name, ifa->ifa_label, IFNAMSIZ);
        auto& address = reinterpret_cast<sockaddr_in&>(request.ifr_addr);
        address.sin_family = AF_INET;
        address.sin_addr = ifa->ifa_local;
        if (copy_to_user(buffer, &request, sizeof request))
            return -EFAULT;
        buffer += sizeof request;
        room -= sizeof request;
        done += sizeof request;
    }
    return done;
}

ip_address prefix_of(u8 length)
{
    return length ? ip_address(u32(~0u << (32 - length))) : ip_address(0);
}

u8 class_prefix(ip_address address)
{
    u8 first = first_octet(address);
    if (first == 0)
        return 0;
    if (first < 128)
        return 8;
    if (first < 192)
        return 16;
    return 24;
}

bool contiguous_mask(ip_address mask)
{
    u32 complement = ~u32(mask);
    return ((complement + 1) & complement) == 0;
}

u8 mask_prefix(ip_address mask)
{
    u32 host = mask;
    return host ? 32 - __builtin_ctz(host) : 0;
}

ip_address& address_field(ifreq& request)
{
    return reinterpret_cast<sockaddr_in&>(request.ifr_addr).sin_addr;
}

// Changes one field of an address by taking it out and putting it back, so that routes follow.
template <typename Change>
int reinsert(in_device& in_dev, inet_ifa** link, Change change)
{
    inet_ifa& ifa = **link;
    inet_del_ifa(in_dev, link, false);
    change(ifa);
    return inet_insert_ifa(ifa);
}

int set_address(netdevice& dev, in_device* in_dev, inet_ifa** link, const char* label, ip_address address)
{
    if (is_multicast(address) || is_bad_class(address))
        return -EINVAL;
    inet_ifa* ifa = link ? *link : nullptr;
    if (!ifa) {
        ifa = inet_ifa_alloc();
        if (!ifa)
            return -ENOBUFS;
        memcpy(ifa->ifa_label, label, IFNAMSIZ);
    } else {
        if (ifa->ifa_local == address)
            return 0;
        inet_del_ifa(*in_dev, link, false);
        ifa->ifa_broadcast = 0;
        ifa->ifa_anycast = 0;
    }
    ifa->ifa_local = ifa->ifa_address = address;
    if (dev.flags & IFF_POINTOPOINT) {
        ifa->ifa_prefixlen = 32;
        ifa->ifa_mask = INADDR_BROADCAST;
    } else {
        ifa->ifa_prefixlen = class_prefix(address);
        ifa->ifa_mask = prefix_of(ifa->ifa_prefixlen);
        if (dev.flags & IFF_BROADCAST && ifa->ifa_prefixlen < 31)
            ifa->ifa_broadcast = address | ~u32(ifa->ifa_mask);
    }
    return inet_set_ifa(dev, *ifa);
}

int address_request(unsigned command, ifreq& request)
{
    rtnl_guard configuration;
    netdevice* dev = __dev_get_by_name(request.ifr_name);
    if (!dev)
        return -ENODEV;
    in_device* in_dev = dev->ip_ptr;
    inet_ifa** link = nullptr;
    if (in_dev)
        for (inet_ifa** walk = &in_dev->ifa_list; *walk; walk = &(*walk)->ifa_next)
            if (strcmp((*walk)->ifa_label, request.ifr_name) == 0) {
                link = walk;
                break;
            }
    if (!link && command != SIOCSIFADDR && command != SIOCSIFFLAGS)
        return -EADDRNOTAVAIL;
    inet_ifa* ifa = link ? *link : nullptr;
    ip_address value = address_field(request);

    switch (command) {
    case SIOCSIFFLAGS:
        return dev_update_flags(*dev, request.ifr_flags);
    case SIOCGIFADDR:
        address_field(request) = ifa->ifa_local;
        return 0;
    case SIOCGIFDSTADDR:
        address_field(request) = ifa->ifa_address;
        return 0;
    case SIOCGIFBRDADDR:
        address_field(request) = ifa->ifa_broadcast;
        return 0;
    case SIOCGIFNETMASK:
        address_field(request) = ifa->ifa_mask;
        return 0;
    case SIOCSIFADDR:
        return set_address(*dev, in_dev, link, dev->name, value);
    case SIOCSIFDSTADDR:
        if (ifa->ifa_address == value)
            return 0;
        if (is_multicast(value) || is_bad_class(value))
            return -EINVAL;
        return reinsert(*in_dev, link, [&](inet_ifa& changed) { changed.ifa_address = value; });
    case SIOCSIFBRDADDR:
        if (ifa->ifa_broadcast == value)
            return 0;
        return reinsert(*in_dev, link, [&](inet_ifa& changed) { changed.ifa_broadcast = value; });
    case SIOCSIFNETMASK:
        if (!contiguous_mask(value))
            return -EINVAL;
        if (ifa->ifa_mask == value)
            return 0;
        return reinsert(*in_dev, link, [&](inet_ifa& changed) {
            changed.ifa_mask = value;
            changed.ifa_prefixlen = mask_prefix(value);
        });
    }
    return -EINVAL;
}

} // namespace

void in_dev_finish_destroy(in_device& in_dev)
{
    net_assert(!in_dev.ifa_list, "idev->ifa_list==NULL", "devinet");
    net_assert(!in_dev.mc_list, "idev->mc_list==NULL", "devinet");
    dev_put(*in_dev.dev);
    if (!in_dev.dead) {
        printk("Freeing alive in_device %p\n", static_cast<void*>(&in_dev));
        return;
    }
    in_dev.~in_device();
    kfree_s(&in_dev, sizeof(in_device));
}

int inet_addr_notifier_register(notifier_block& block)
{
    return notifier_chain_register(inet_addr_notifier_chain, block);
}

int inet_addr_notifier_unregister(notifier_block& block)
{
    return notifier_chain_unregister(inet_addr_notifier_chain, block);
}

inet_ifa* inet_ifa_byprefix(in_device& in_dev, ip_address prefix, ip_address mask)
{
    assert_locked();
    for (inet_ifa* ifa = in_dev.ifa_list; ifa && !is_secondary(*ifa); ifa = ifa->ifa_next)
        if (ifa->ifa_mask == mask && in_subnet(prefix, ifa->ifa_address, mask))
            return ifa;
    return nullptr;
}

bool in_dev_addr_on_link(in_device& in_dev, ip_address one, ip_address other)
{
    for (inet_ifa* ifa = in_dev.ifa_list; ifa && !is_secondary(*ifa); ifa = ifa->ifa_next)
        if (in_subnet(one, ifa->ifa_address, ifa->ifa_mask) &&
            (!other || in_subnet(other, ifa->ifa_address, ifa->ifa_mask)))
            return true;
    return false;
}

ref<in_device> inetdev_by_index(int ifindex)
{
    netdevice* dev = __dev_get_by_index(ifindex);
    return dev ? in_dev_get(*dev) : nullptr;
}

ip_address inet_select_addr(const netdevice* dev, ip_address destination, u8 scope)
{
    in_device* in_dev = dev ? dev->ip_ptr : nullptr;
    if (!in_dev)
        return 0;
    ip_address found = 0;
    for (inet_ifa* ifa = in_dev->ifa_list; ifa && !is_secondary(*ifa); ifa = ifa->ifa_next) {
        if (ifa->ifa_scope > scope)
            continue;
        if (!destination || in_subnet(destination, ifa->ifa_address, ifa->ifa_mask))
            return ifa->ifa_local;
        if (!found)
            found = ifa->ifa_local;
    }
    if (found)
        return found;
    for (netdevice& other : dev_base) {
        in_device* other_in_dev = other.ip_ptr;
        if (!other_in_dev)
            continue;
        for (inet_ifa* ifa = other_in_dev->ifa_list; ifa && !is_secondary(*ifa); ifa = ifa->ifa_next)
            if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope)
                return ifa->ifa_local;
    }
    return 0;
}

int devinet_ioctl(unsigned command, user_ptr<void> argument)
{
    ifreq request;
    if (copy_from_user(&request, argument, sizeof request))
        return -EFAULT;
    request.ifr_name[IFNAMSIZ - 1] = 0;

    switch (command) {
    case SIOCGIFADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFNETMASK:
        memset(&request.ifr_addr, 0, sizeof request.ifr_addr);
        request.ifr_addr.sa_family = AF_INET;
        break;
    case SIOCSIFFLAGS:
        if (!capable(capability::net_admin))
            return -EACCES;
        break;
    case SIOCSIFADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFNETMASK:
        if (!capable(capability::net_admin))
            return -EACCES;
        if (request.ifr_addr.sa_family != AF_INET)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    int error = address_request(command, request);
    bool is_get = command == SIOCGIFADDR || command == SIOCGIFDSTADDR || command == SIOCGIFBRDADDR ||
                  command == SIOCGIFNETMASK;
    if (!error && is_get && copy_to_user(argument, &request, sizeof request))
        return -EFAULT;
    return error;
}

char* in_ntoa_into(ip_address address, char* buffer)
{
    u32 a = address;
    snprintf(buffer, sizeof "255.255.255.255", "%u.%u.%u.%u", a >> 24, a >> 16 & 0xff, a >> 8 & 0xff,
             a & 0xff);
    return buffer;
}

const char* in_ntoa(ip_address address)
{
    static char text[sizeof "255.255.255.255"];
    return in_ntoa_into(address, text);
}

ip_address in_aton(const char* text)
{
    u32 value = 0;
    for (int part = 0; part < 4; part++) {
        value <<= 8;
        if (*text) {
            u32 piece = 0;
            while (*text && *text != '.')
                piece = piece * 10 + (*text++ - '0');
            value |= piece;
            if (*text)
                text++;
        }
    }
    return value;
}

void devinet_setup()
{
    register_gifconf(AF_INET, inet_ifconf_report);
    register_netdevice_notifier(inetdev_notifier);
}
