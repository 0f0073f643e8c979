// Multicast groups: which groups each device has joined, and which each sock has asked for.
//
// A joined group is loaded into the device's receive filter and flushes the routing cache, so that input
// routing accepts it. No membership report is ever sent or heard. Changes hold the configuration lock.
#include <kavro/net/ipv4/arp.h>
#include <kavro/net/ipv4/fib.h>
#include <kavro/net/ipv4/in_device.h>
#include <kavro/net/ipv4/inet.h>

struct mc_group {
    in_device* interface = nullptr; // holds a reference
    ip_address multiaddr = 0;
    mc_group* next = nullptr;
    int users = 0;
    atomic_count refcnt = 0;
    bool loaded = false;
};

struct mc_membership {
    mc_membership* next = nullptr;
    int count = 0;
    mc_request request = {};
};

namespace {

inline constexpr int ip_mc_max_memberships = 20;
inline constexpr ip_address all_hosts_group = make_ip_address(224, 0, 0, 1);

void assert_locked(int line = __builtin_LINE(), const char* function = __builtin_FUNCTION())
{
    assert_rtnl_locked("igmp", line, function);
}

void change_filter(mc_group& group, bool load)
{
    if (group.loaded == load)
        return;
    group.loaded = load;
    netdevice& dev = *group.interface->dev;
    u8 address[max_link_address];
    if (arp_multicast_map(group.multiaddr, address, dev, 0))
        return;
    if (load)
        dev_mc_add(dev, address, dev.addr_len, false);
    else
        dev_mc_delete(dev, address, dev.addr_len, false);
}

void group_put(mc_group& group)
{
    if (--group.refcnt)
        return;
    in_dev_put(*group.interface);
    kfree_s(&group, sizeof group);
}

void rt_multicast_event(in_device& in_dev)
{
    if (netif_is_up(*in_dev.dev))
        rt_cache_schedule_flush(0);
}

mc_group* find_group(in_device& in_dev, ip_address group)
{
    for (mc_group* each = in_dev.mc_list; each; each = each->next)
        if (each->multiaddr == group)
            return each;
    return nullptr;
}

void ip_mc_inc_group(in_device& in_dev, ip_address address)
{
    assert_locked();
    if (mc_group* found = find_group(in_dev, address)) {
        found->users++;
        return;
    }
    auto* group = kmalloc_object<mc_group>(MEM_KERNEL);
    if (!group)
        return;
    group->users = 1;
    group->refcnt = 1;
    in_dev_hold(in_dev);
    group->interface = &in_dev;
    group->multiaddr = address;
    {
        bh_guard soft;
        group->next = exchange(in_dev.mc_list, group);
    }
    change_filter(*group, true);
    rt_multicast_event(in_dev);
}

int ip_mc_dec_group(in_device& in_dev, ip_address address)
{
    assert_locked();
    for (mc_group** place = &in_dev.mc_list; *place; place = &(*place)->next) {
        mc_group& group = **place;
        if (group.multiaddr != address)
            continue;
        if (--group.users)
            return -ESRCH;
        {
            bh_guard soft;
            *place = group.next;
        }
        change_filter(group, false);
        rt_multicast_event(in_dev);
        group_put(group);
        return 0;
    }
    return -ESRCH;
}

in_device* ip_mc_request_dev(mc_request& request)
{
    netdevice* dev = nullptr;
    if (request.address) {
        ref<netdevice> owner = ip_dev_find(request.address);
        dev = owner.get();
    } else {
        rt_cache_entry* route = nullptr;
        if (ip_route_output(route, request.group, 0, 0, 0) == 0) {
            dev = route->dev;
            ref_release(*route);
        }
    }
    if (!dev)
        return nullptr;
    request.ifindex = dev->ifindex;
    return dev->ip_ptr;
}

void leave_membership(mc_membership& membership)
{
    if (ref<in_device> in_dev = inetdev_by_index(membership.request.ifindex))
        ip_mc_dec_group(*in_dev, membership.request.group);
}

} // namespace

void ip_mc_up(in_device& in_dev)
{
    assert_locked();
    ip_mc_inc_group(in_dev, all_hosts_group);
    for (mc_group* group = in_dev.mc_list; group; group = group->next)
        change_filter(*group, true);
}

void ip_mc_down(in_device& in_dev)
{
    assert_locked();
    for (mc_group* group = in_dev.mc_list; group; group = group->next)
        change_filter(*group, false);
    ip_mc_dec_group(in_dev, all_hosts_group);
}

void ip_mc_destroy_dev(in_device& in_dev)
{
    assert_locked();
    while (mc_group* group = in_dev.mc_list) {
        {
            bh_guard soft;
            in_dev.mc_list = group->next;
        }
        change_filter(*group, false);
        group_put(*group);
    }
}

bool ip_mc_is_member(in_device& in_dev, ip_address group)
{
    return find_group(in_dev, group) != nullptr;
}

int ip_mc_sock_join(sock& sk, const mc_request& asked)
{
    if (!is_multicast(asked.group))
        return -EINVAL;
    mc_request request = asked;
    rtnl_guard configuration;
    in_device* in_dev;
    if (!request.ifindex) {
        in_dev = ip_mc_request_dev(request);
    } else {
        ref<in_device> found = inetdev_by_index(request.ifindex);
        in_dev = found.get();
    }
    if (!in_dev)
        return -ENODEV;

    auto* fresh = static_cast<mc_membership*>(sock_kmalloc(sk, sizeof(mc_membership), MEM_KERNEL));
    auto unused = [&] {
        if (fresh)
            sock_kfree_s(sk, fresh, sizeof(mc_membership));
    };
    inet_protinfo& inet = inet_of(sk);
    int others = 0;
    for (mc_membership* each = inet.mc_list; each; each = each->next) {
        if (memcmp(&each->request, &request, sizeof request) == 0) {
            unused();
            if (request.address)
                return -EADDRINUSE;
            each->count++;
            return 0;
        }
        others++;
    }
    if (!fresh || others >= ip_mc_max_memberships) {
        unused();
        return -ENOBUFS;
    }
    construct<mc_membership>(fresh);
    fresh->count = 1;
    fresh->request = request;
    fresh->next = exchange(inet.mc_list, fresh);
    ip_mc_inc_group(*in_dev, request.group);
    return 0;
}

int ip_mc_sock_leave(sock& sk, const mc_request& request)
{
    mc_membership* gone = nullptr;
    {
        rtnl_guard configuration;
        inet_protinfo& inet = inet_of(sk);
        for (mc_membership** place = &inet.mc_list; *place; place = &(*place)->next) {
            mc_membership& each = **place;
            if (each.request.group != request.group || each.request.address != request.address ||
                (request.ifindex && each.request.ifindex != request.ifindex))
                continue;
            if (--each.count)
                return 0;
            *place = each.next;
            leave_membership(each);
            gone = &each;
            break;
        }
    }
    if (!gone)
        return -EADDRNOTAVAIL;
    sock_kfree_s(sk, gone, sizeof *gone);
    return 0;
}

void ip_mc_sock_drop_all(sock& sk)
{
    inet_protinfo& inet = inet_of(sk);
    if (!inet.mc_list)
        return;
    rtnl_guard configuration;
    while (mc_membership* each = inet.mc_list) {
        inet.mc_list = each->next;
        leave_membership(*each);
        sock_kfree_s(sk, each, sizeof *each);
    }
}
