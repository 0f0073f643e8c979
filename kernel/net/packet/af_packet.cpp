// Packet sockets: whole link-level frames for programs with raw network access.
//
// A sock's handler sits on the device layer's lists while the socket is bound to a protocol and its
// device is up; the handler holds a reference on the sock then. Memberships make a device accept more:
// each is applied to its device at most once, and withdrawn once, whatever the device does meanwhile.

#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/task.h>
#include <kavro/memory/slab.h>
#include <kavro/net/ipv4/inet.h>
#include <kavro/net/netdevice.h>
#include <kavro/net/sock.h>
#include <kavro/proc/proc_entry.h>

namespace {

struct packet_membership {
    packet_membership* next = nullptr;
    int ifindex = 0;
    u16 type = 0;
    u16 address_length = 0;
    u8 address[8] = {};
    int count = 0;
    bool applied = false; // its device now counts it
};

struct packet_private {
    packet_handler hook = {};
    int ifindex = 0;
    bool running = false;
    slist<packet_membership, &packet_membership::next> memberships = {};
    packet_statistics stats = {};
};

constinit sock_list packet_sock_list = {};

packet_private*& opt_of(sock& sk)
{
    return sk.protinfo.as<packet_private*>();
}

static_assert(sizeof(packet_link_addr) <= sizeof(skbuff::control_block));
static_assert(sizeof(packet_spkt_addr) <= sizeof(skbuff::control_block));

void report_down(sock& sk)
{
    sk.err = ENETDOWN;
    if (!sk.dead)
        sk.error_report(sk);
}

void unhook(sock& sk, packet_private& po)
{
    if (!po.running)
        return;
    dev_remove_pack(po.hook);
    po.running = false;
    sock_put(sk);
}

void hook(sock& sk, packet_private& po)
{
    dev_add_pack(po.hook);
    sock_hold(sk);
    po.running = true;
}

void packet_apply_membership(netdevice& dev, packet_membership& m, bool on)
{
    if (m.applied == on)
        return;
    m.applied = on;
    int step = on ? 1 : -1;
    switch (m.type) {
    case PACKET_MR_MULTICAST:
        if (on)
            dev_mc_add(dev, m.address, m.address_length, false);
        else
            dev_mc_delete(dev, m.address, m.address_length, false);
        break;
    case PACKET_MR_PROMISC:
        dev_set_promiscuity(dev, step);
        break;
    case PACKET_MR_ALLMULTI:
        dev_set_allmulti(dev, step);
        break;
    }
}

void queue_frame(sock& sk, skb_ref skb)
{
    skb_set_owner_r(*skb, sk);
    size_t length = skb->len;
    skb_queue_tail(sk.receive_queue, move(skb));
    if (!sk.dead)
        sk.data_ready(sk, length);
}

bool over_limit(const sock& sk, const skbuff& skb)
{
    return static_cast<unsigned>(sk.rmem_alloc + skb.mem_charge) >= static_cast<unsigned>(sk.rcvbuf);
}

int packet_receive(skb_ref skb, netdevice& dev, packet_handler& handler)
{
    sock& sk = *static_cast<sock*>(handler.data);
    packet_private& po = *opt_of(sk);
    if (skb->packet_class == packet_class::looped_back)
        return 0;
    skb->dev = &dev;
    u8* data = skb->data;
    u32 len = skb->len;
    auto restore = [&] {
        skb->data = data;
        skb->len = len;
    };
    if (dev.hard_header) {
        if (sk.type == SOCK_DGRAM) {
            if (skb->packet_class == packet_class::outgoing && skb->network_header &&
                skb->network_header >= skb->data && skb->network_header <= skb->tail)
                skb_start_at(*skb, skb->network_header);
        } else if (skb->link_header) {
            skb_start_at(*skb, skb->link_header);
        }
    }
    po.stats.packets++;
    if (over_limit(sk, *skb)) {
        po.stats.drops++;
        restore();
        return 0;
    }
    if (skb->users != 1) {
        skb_ref own = skb_clone(*skb, MEM_ATOMIC);
        restore();
        if (!own) {
            po.stats.drops++;
            return 0;
        }
        skb = move(own);
    }
    packet_link_addr& address = skb->control_block.as<packet_link_addr>();
    address = {};
    address.protocol = skb->protocol;
    address.ifindex = dev.ifindex;
    address.hardware_type = dev.type;
    address.packet_class = skb->packet_class;
    if (dev.hard_header_parse && skb->link_header)
        address.address_length = static_cast<u8>(dev.hard_header_parse(*skb, address.address));
    if (netdevice* rx = exchange(skb->rx_dev, nullptr))
        dev_put(*rx);
    queue_frame(sk, move(skb));
    return 0;
}

int packet_spkt_receive(skb_ref skb, netdevice& dev, packet_handler& handler)
{
    sock& sk = *static_cast<sock*>(handler.data);
    if (skb->packet_class == packet_class::looped_back)
        return 0;
    if (skb->users != 1) {
        skb = skb_clone(*skb, MEM_ATOMIC);
        if (!skb)
            return 0;
    }
    if (skb->link_header)
        skb_start_at(*skb, skb->link_header);
    packet_spkt_addr& address = skb->control_block.as<packet_spkt_addr>();
    address = {};
    address.family = dev.type;
    memcpy(address.device, dev.name, min(sizeof address.device, size_t{IFNAMSIZ}));
    address.protocol = skb->protocol;
    if (netdevice* rx = exchange(skb->rx_dev, nullptr))
        dev_put(*rx);
    if (over_limit(sk, *skb))
        return 0;
    queue_frame(sk, move(skb));
    return 0;
}

int packet_attach(sock& sk, netdevice* dev, be16 protocol)
{
    sock_guard locked(sk);
    packet_private& po = *opt_of(sk);
    unhook(sk, po);
    sk.num = protocol.raw();
    po.hook.type = protocol;
    po.hook.dev = dev;
    po.ifindex = dev ? dev->ifindex : 0;
    if (protocol.raw() == 0)
        return 0;
    if (!dev || netif_is_up(*dev))
        hook(sk, po);
    else
        report_down(sk);
    return 0;
}

be16 bound_protocol(const sock& sk)
{
    return be16::from_raw(sk.num);
}

int packet_link_bind(socket& so, socket_address& address)
{
    const packet_link_addr* given = address.as<packet_link_addr>();
    if (!given || given->family != AF_PACKET)
        return -EINVAL;
    ref<netdevice> dev;
    if (given->ifindex) {
        dev = dev_get_by_index(given->ifindex);
        if (!dev)
            return -ENODEV;
    }
    be16 protocol = given->protocol.raw() ? given->protocol : bound_protocol(*so.sk);
    return packet_attach(*so.sk, dev.get(), protocol);
}

int packet_spkt_bind(socket& so, socket_address& address)
{
    if (address.length != sizeof(sockaddr))
        return -EINVAL;
    // The device's name fills the address's data, and may lack a terminator.
    char name[sizeof(sockaddr::sa_data) + 1] = {};
    memcpy(name, reinterpret_cast<const u8*>(&address.bytes) + offsetof(sockaddr, sa_data),
           sizeof(sockaddr::sa_data));
    ref<netdevice> dev = dev_get_by_name(name);
    if (!dev)
        return -ENODEV;
    return packet_attach(*so.sk, dev.get(), bound_protocol(*so.sk));
}

int finish_transmit(skb_ref skb, netdevice& dev)
{
    if (!netif_is_up(dev))
        return -ENETDOWN;
    int sent = dev_queue_xmit(move(skb));
    if (sent < 0)
        return sent;
    if (sent > 0 && sent != NET_XMIT_CN)
        return -ENOBUFS;
    return 0;
}

int packet_send(socket& so, sock_message& message, size_t length, scm_cookie&)
{
    sock& sk = *so.sk;
    packet_private& po = *opt_of(sk);
    int ifindex = po.ifindex;
    be16 protocol = bound_protocol(sk);
    const u8* link_address = nullptr;
    if (message.name) {
        const packet_link_addr* given = message.name->as<packet_link_addr>();
        if (!given)
            return -EINVAL;
        ifindex = given->ifindex;
        protocol = given->protocol;
        link_address = given->address;
    }
    ref<netdevice> dev = dev_get_by_index(ifindex);
    if (!dev)
        return -ENXIO;
    size_t limit = dev->mtu + (so.type == SOCK_RAW ? dev->hard_header_len : 0);
    if (length > limit)
        return -EMSGSIZE;
    result<skb_ref> made =
        sock_alloc_send_skb(sk, length + dev->hard_header_len + 15, 0, message.flags & MSG_DONTWAIT);
    if (!made)
        return made.error();
    skb_ref skb = made.take();
    skb_reserve(*skb, link_headroom(*dev));
    skb->network_header = skb->data;
    if (dev->hard_header) {
        u8* start = skb->data;
        int built = dev->hard_header(*skb, *dev, protocol.value(), link_address, nullptr, length);
        if (so.type != SOCK_DGRAM) {
            skb->tail = skb->data;
            skb->len = 0;
        } else if (built < 0) {
            return -EINVAL;
        }
        (void)start;
    }
    if (memcpy_fromiovec(skb_put(*skb, length), message.iov, length))
        return -EFAULT;
    skb->protocol = protocol;
    skb->dev = dev.get();
    skb->priority = sk.priority;
    // The device layer's own errors are the sender's; a sign of congestion is not.
    if (int error = finish_transmit(move(skb), *dev))
        return error;
    return static_cast<int>(length);
}

int packet_spkt_send(socket& so, sock_message& message, size_t length, scm_cookie&)
{
    sock& sk = *so.sk;
    if (!message.name)
        return -ENOTCONN;
    if (message.name->length < sizeof(sockaddr))
        return -EINVAL;
    be16 protocol = 0;
    auto& given = message.name->bytes.as<packet_spkt_addr>();
    if (message.name->length == sizeof(packet_spkt_addr))
        protocol = given.protocol;
    char name[14];
    memcpy(name, given.device, sizeof name);
    name[13] = 0;
    ref<netdevice> dev = dev_get_by_name(name);
    if (!dev)
        return -ENODEV;
    if (length > dev->mtu + dev->hard_header_len)
        return -EMSGSIZE;
    skb_ref skb = sock_wmalloc(sk, length + dev->hard_header_len + 15, false, MEM_KERNEL);
    if (!skb)
        return -ENOBUFS;
    skb_reserve(*skb, link_headroom(*dev));
    skb->network_header = skb->data;
    if (dev->hard_header) {
        skb->data -= dev->hard_header_len;
        skb->tail -= dev->hard_header_len;
    }
    if (memcpy_fromiovec(skb_put(*skb, length), message.iov, length))
        return -EFAULT;
    skb->protocol = protocol;
    skb->dev = dev.get();
    skb->priority = sk.priority;
    if (int error = finish_transmit(move(skb), *dev); error == -ENETDOWN || (error < 0 && error != -ENOBUFS))
        return error;
    return static_cast<int>(length);
}

int packet_receive_msg(socket& so, sock_message& message, size_t size, unsigned flags, scm_cookie&)
{
    sock& sk = *so.sk;
    if (flags & ~(MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT))
        return -EINVAL;
    result<skb_ref> found = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT);
    if (!found)
        return found.error();
    skb_ref skb = found.take();
    if (!skb)
        return 0;
    size_t copied = min<size_t>(skb->len, size);
    if (copied < skb->len)
        message.flags |= MSG_TRUNC;
    if (memcpy_toiovec(message.iov, skb->data, copied))
        return -EFAULT;
    sk.stamp = skb->stamp;
    if (message.name) {
        size_t length = so.type == SOCK_PACKET ? sizeof(packet_spkt_addr) : sizeof(packet_link_addr);
        memcpy(&message.name->bytes, &skb->control_block, length);
        message.name->length = length;
    }
    int result = static_cast<int>((flags & MSG_TRUNC) ? skb->len : copied);
    skb_free_datagram(sk, move(skb));
    return result;
}

int packet_link_getname(socket& so, socket_address& address, name_of whom)
{
    if (whom != name_of::self)
        return -EOPNOTSUPP;
    sock& sk = *so.sk;
    packet_link_addr name;
    name.protocol = bound_protocol(sk);
    name.ifindex = opt_of(sk)->ifindex;
    if (ref<netdevice> dev = dev_get_by_index(name.ifindex)) {
        name.hardware_type = dev->type;
        name.address_length = dev->addr_len;
        memcpy(name.address, dev->dev_addr, min(sizeof name.address, max_link_address));
    }
    address.assign(name);
    return 0;
}

int packet_spkt_getname(socket& so, socket_address& address, name_of whom)
{
    if (whom != name_of::self)
        return -EOPNOTSUPP;
    sockaddr name{.sa_family = AF_PACKET};
    if (ref<netdevice> dev = dev_get_by_index(opt_of(*so.sk)->ifindex))
        memcpy(name.sa_data, dev->name, sizeof name.sa_data);
    address.assign(name);
    return 0;
}

bool same_membership(const packet_membership& m, const packet_membership_request& r)
{
    return m.ifindex == r.ifindex && m.type == r.type && m.address_length == r.address_length &&
           memcmp(m.address, r.address, m.address_length) == 0;
}

int packet_membership_add(sock& sk, const packet_membership_request& request)
{
    rtnl_guard locked;
    netdevice* dev = __dev_get_by_index(request.ifindex);
    if (!dev)
        return -ENODEV;
    if (request.address_length > dev->addr_len)
        return -EINVAL;
    packet_private& po = *opt_of(sk);
    for (packet_membership& m : po.memberships) {
        if (same_membership(m, request)) {
            m.count++;
            return 0;
        }
    }
    packet_membership* m = kmalloc_object<packet_membership>(MEM_KERNEL);
    if (!m)
        return -ENOBUFS;
    m->ifindex = request.ifindex;
    m->type = request.type;
    m->address_length = request.address_length;
    memcpy(m->address, request.address, sizeof m->address);
    m->count = 1;
    po.memberships.push_front(*m);
    if (netif_is_up(*dev))
        packet_apply_membership(*dev, *m, true);
    return 0;
}

int packet_membership_drop(sock& sk, const packet_membership_request& request)
{
    rtnl_guard locked;
    packet_private& po = *opt_of(sk);
    packet_membership* found =
        po.memberships.find([&](const packet_membership& m) { return same_membership(m, request); });
    if (!found)
        return -EADDRNOTAVAIL;
    if (--found->count > 0)
        return 0;
    po.memberships.remove(*found);
    if (netdevice* dev = __dev_get_by_index(found->ifindex))
        packet_apply_membership(*dev, *found, false);
    kfree(found);
    return 0;
}

void packet_membership_flush(sock& sk)
{
    rtnl_guard locked;
    packet_private& po = *opt_of(sk);
    while (packet_membership* m = po.memberships.pop_front()) {
        if (netdevice* dev = __dev_get_by_index(m->ifindex))
            packet_apply_membership(*dev, *m, false);
        kfree(m);
    }
}

int packet_set_option(socket& so, int level, int name, user_ptr<const void> value, size_t length)
{
    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    if (name != PACKET_ADD_MEMBERSHIP && name != PACKET_DROP_MEMBERSHIP)
        return -ENOPROTOOPT;
    if (length < sizeof(packet_membership_request))
        return -EINVAL;
    packet_membership_request request;
    if (copy_from_user(&request, value, sizeof request))
        return -EFAULT;
    return name == PACKET_ADD_MEMBERSHIP ? packet_membership_add(*so.sk, request)
                                         : packet_membership_drop(*so.sk, request);
}

int packet_get_option(socket& so, int level, int name, user_ptr<void> value, user_ptr<int> length)
{
    if (level != SOL_PACKET || name != PACKET_STATISTICS)
        return -ENOPROTOOPT;
    int room;
    if (get_user(room, length.as<const int>()))
        return -EFAULT;
    room = min(room, static_cast<int>(sizeof(packet_statistics)));
    packet_statistics taken;
    {
        bh_guard held;
        taken = exchange(opt_of(*so.sk)->stats, {});
    }
    taken.packets += taken.drops;
    if (room < 0 || copy_to_user(value, &taken, static_cast<size_t>(room)))
        return -EFAULT;
    return put_user(room, length);
}

int packet_sock_ioctl(socket& so, unsigned request, unsigned long argument)
{
    switch (request) {
    case SIOCGIFBR:
    case SIOCSIFBR:
        return -ENOPKG;
    default:
        break;
    }
    int common = sock_common_ioctl(*so.sk, request, argument);
    if (common != -ENOIOCTLCMD)
        return common;
    bool device_request = (request >= SIOCGIFNAME && request <= SIOCGIFFLAGS) ||
                          (request >= SIOCGIFMETRIC && request <= SIOCSIFMTU) || request == SIOCSIFHWADDR ||
                          request == SIOCGIFHWADDR || request == SIOCGIFSLAVE || request == SIOCSIFSLAVE ||
                          request == SIOCGIFINDEX || request == SIOCSIFHWBROADCAST ||
                          request == SIOCGIFCOUNT || request == SIOCGIFMAP || request == SIOCSIFMAP ||
                          (request >= SIOCDEVPRIVATE && request <= SIOCDEVPRIVATE_LAST);
    if (device_request)
        return dev_ioctl(request, user_ptr<void>(argument));
    bool inet_request = request == SIOCADDRT || request == SIOCDELRT ||
                        (request >= SIOCSIFFLAGS && request <= SIOCSIFNETMASK) ||
                        (request >= SIOCDARP && request <= SIOCSARP) || request == SIOCADDDLCI ||
                        request == SIOCDELDLCI;
    // Routes, interface addresses and ARP entries are IPv4's, whatever socket asks.
    if (inet_request)
        return inet_dgram_ops.ioctl(so, request, argument);
    return -EOPNOTSUPP;
}

void packet_sock_destruct(sock& sk)
{
    net_assert(sk.rmem_alloc == 0, "atomic_read(&sk->rmem_alloc)==0", "af_packet");
    net_assert(sk.wmem_alloc == 0, "atomic_read(&sk->wmem_alloc)==0", "af_packet");
    if (!sk.dead) {
        printk("Attempt to release alive packet socket: %p\n", &sk);
        return;
    }
    kfree(exchange(opt_of(sk), nullptr));
}

int packet_sock_release(socket& so)
{
    sock* sk = so.sk;
    if (!sk)
        return 0;
    sklist_remove_socket(packet_sock_list, *sk);
    unhook(*sk, *opt_of(*sk));
    packet_membership_flush(*sk);
    sock_orphan(*sk);
    so.sk = nullptr;
    skb_queue_purge(sk->receive_queue);
    sock_put(*sk);
    return 0;
}

constinit const socket_ops packet_link_ops = {
    .family = AF_PACKET,
    .release = packet_sock_release,
    .bind = packet_link_bind,
    .getname = packet_link_getname,
    .poll = datagram_poll,
    .ioctl = packet_sock_ioctl,
    .setsockopt = packet_set_option,
    .getsockopt = packet_get_option,
    .sendmsg = packet_send,
    .recvmsg = packet_receive_msg,
};

constinit const socket_ops packet_spkt_ops = {
    .family = AF_PACKET,
    .release = packet_sock_release,
    .bind = packet_spkt_bind,
    .getname = packet_spkt_getname,
    .poll = datagram_poll,
    .ioctl = packet_sock_ioctl,
    .sendmsg = packet_spkt_send,
    .recvmsg = packet_receive_msg,
};

int packet_sock_create(socket& so, int protocol)
{
    if (!capable(capability::net_raw))
        return -EPERM;
    if (so.type != SOCK_DGRAM && so.type != SOCK_RAW && so.type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;
    so.state = socket_state::unconnected;
    sock* sk = sk_alloc(AF_PACKET, MEM_KERNEL);
    if (!sk)
        return -ENOBUFS;
    so.ops = so.type == SOCK_PACKET ? &packet_spkt_ops : &packet_link_ops;
    sock_init_data(&so, *sk);
    packet_private* po = kmalloc_object<packet_private>(MEM_KERNEL);
    if (!po) {
        // The socket must not release it a second time.
        so.sk = nullptr;
        sk->dead = true;
        sk->socket = nullptr;
        sk_free(*sk);
        return -ENOBUFS;
    }
    opt_of(*sk) = po;
    sk->family = AF_PACKET;
    sk->num = static_cast<u16>(protocol);
    sk->destruct = packet_sock_destruct;
    po->hook.func = so.type == SOCK_PACKET ? packet_spkt_receive : packet_receive;
    po->hook.data = sk;
    if (protocol) {
        po->hook.type = be16::from_raw(static_cast<u16>(protocol));
        hook(*sk, *po);
    }
    bh_guard held;
    sklist_insert_socket(packet_sock_list, *sk);
    return 0;
}

int packet_netdev_event(notifier_block&, u32 event, void* data)
{
    netdevice& dev = *static_cast<netdevice*>(data);
    for (sock_common& common : packet_sock_list) {
        sock& sk = full_sock(common);
        packet_private& po = *opt_of(sk);
        switch (event) {
        case NETDEV_DOWN:
        case NETDEV_UNREGISTER:
            if (po.ifindex == dev.ifindex && po.running) {
                unhook(sk, po);
                report_down(sk);
            }
            // A device that goes away takes the binding with it, whether or not it was receiving.
            if (event == NETDEV_UNREGISTER && po.ifindex == dev.ifindex) {
                po.ifindex = -1;
                po.hook.dev = nullptr;
            }
            for (packet_membership& m : po.memberships)
                if (m.ifindex == dev.ifindex)
                    packet_apply_membership(dev, m, false);
            break;
        case NETDEV_UP:
            if (po.ifindex == dev.ifindex && sk.num && !po.running)
                hook(sk, po);
            for (packet_membership& m : po.memberships)
                if (m.ifindex == dev.ifindex)
                    packet_apply_membership(dev, m, true);
            break;
        default:
            break;
        }
    }
    return 0;
}

constinit notifier_block packet_netdev_notifier = {.call = packet_netdev_event};
constinit const socket_family packet_family_ops = {.family = AF_PACKET, .create = packet_sock_create};

void packet_proc_text(proc_text& text, void*)
{
    text.put("sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
    for (sock_common& common : packet_sock_list) {
        if (text.full())
            return;
        sock& sk = full_sock(common);
        packet_private& po = *opt_of(sk);
        text.print("%p %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", &sk, sk.refcnt.value(), sk.type,
                   bound_protocol(sk).value(), po.ifindex, po.running ? 1 : 0,
                   static_cast<unsigned>(sk.rmem_alloc.value()), static_cast<unsigned>(sock_owner_uid(sk)),
                   static_cast<unsigned long>(sock_inode_number(sk)));
    }
}

} // namespace

void packet_family_init()
{
    sock_register(packet_family_ops);
    register_netdevice_notifier(packet_netdev_notifier);
    create_proc_read_entry("net/packet", 0, nullptr, proc_read<packet_proc_text>);
}
