// The AF_INET family: its socks, their addresses and ports, and the way to the transports.
//
// Bind, listen, connect, accept, shutdown and automatic ports hold the sock's lock; a connect that waits
// lets it go for each sleep. Orphaning and grafting hold soft interrupts off.
#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/task.h>
#include <kavro/net/ipv4/arp.h>
#include <kavro/net/ipv4/fib.h>
#include <kavro/net/ipv4/icmp.h>
#include <kavro/net/ipv4/in_device.h>
#include <kavro/net/ipv4/inet.h>
#include <kavro/net/ipv4/protocol.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/net/ipv4/tcp.h>
#include <kavro/proc/proc_entry.h>

port_range local_port_range = {1024, 4999};
int udp_receive(skb_ref skb, size_t length);
void udp_icmp_error(skbuff& skb, ipv4_header& quoted, size_t length);

namespace {

inline constexpr u16 privileged_ports = 1024;

const transport_ops& transport_of(sock& sk)
{
    return *sk.transport;
}

int inet_autobind(sock& sk)
{
    sock_guard locked(sk);
    if (sk.num)
        return 0;
    if (transport_of(sk).get_port(sk, 0))
        return -EAGAIN;
    sk.sport = be16(sk.num);
    transport_of(sk).hash(sk);
    return 0;
}

int inet_create(socket& so, int protocol)
{
    so.state = socket_state::unconnected;
    sock* sk = sk_alloc(AF_INET, MEM_KERNEL);
    if (!sk)
        return -ENOBUFS;
    inet_protinfo& inet = *construct<inet_protinfo>(&sk->protinfo);
    const transport_ops* transport;
    auto refuse = [&](int error) {
        sk_free(*sk);
        return error;
    };
    switch (so.type) {
    case SOCK_STREAM:
        if (protocol && protocol != IPPROTO_TCP)
            return refuse(-EPROTONOSUPPORT);
        protocol = IPPROTO_TCP;
        transport = &tcp_transport_ops;
        so.ops = &inet_stream_ops;
        break;
    case SOCK_DGRAM:
        if (protocol && protocol != IPPROTO_UDP)
            return refuse(-EPROTONOSUPPORT);
        protocol = IPPROTO_UDP;
        sk->no_check = false;
        transport = &udp_transport_ops;
        so.ops = &inet_dgram_ops;
        break;
    case SOCK_RAW:
        if (!capable(capability::net_raw))
            return refuse(-EPERM);
        // The protocol is a byte of the header, and 0 names none.
        if (protocol <= 0 || protocol > IPPROTO_RAW)
            return refuse(-EPROTONOSUPPORT);
        transport = &raw_transport_ops;
        sk->reuse = true;
        sk->num = protocol;
        inet.hdrincl = protocol == IPPROTO_RAW;
        so.ops = &inet_dgram_ops;
        break;
    default:
        return refuse(-ESOCKTNOSUPPORT);
    }

    inet.pmtudisc = ipv4_config.no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;

    sock_init_data(&so, *sk);
    sk->destruct = inet_sock_destruct;
    sk->unlinked = false;
    sk->family = AF_INET;
    sk->protocol = protocol;
    sk->transport = transport;
    sk->backlog_rcv = transport->backlog_rcv;
    inet.ttl = ip_default_ttl;
    inet.mc_loop = true;
    inet.mc_ttl = 1;
    inet.mc_index = 0;
    inet.mc_list = nullptr;

    if (sk->num) {
        sk->sport = be16(sk->num);
        transport->hash(*sk);
    }
    if (transport->init)
        if (int error = transport->init(*sk)) {
            sk->dead = true;
            inet_sock_drop(*sk);
            return error;
        }
    return 0;
}

int inet_release(socket& so)
{
    sock* sk = so.sk;
    if (!sk)
        return 0;
    ip_mc_sock_drop_all(*sk);
    long timeout = sk->linger && !current->flags.has(task_flag::exiting) ? sk->lingertime : 0;
    so.sk = nullptr;
    transport_of(*sk).close(*sk, timeout);
    return 0;
}

int inet_bind(socket& so, socket_address& address)
{
    sock& sk = *so.sk;
    if (transport_of(sk).bind)
        return transport_of(sk).bind(sk, address);
    const sockaddr_in* in = address.as<sockaddr_in>();
    if (!in)
        return -EINVAL;
    unsigned type = inet_addr_type(in->sin_addr);
    u16 port = in->sin_port;
    if (port && port < privileged_ports && !capable(capability::net_bind_service))
        return -EACCES;

    sock_guard locked(sk);
    if (sk.state != TCP_CLOSE || sk.num)
        return -EINVAL;
    sk.rcv_saddr = sk.saddr = in->sin_addr;
    if (type == RTN_MULTICAST || type == RTN_BROADCAST)
        sk.saddr = 0;
    if (transport_of(sk).get_port(sk, port)) {
        sk.rcv_saddr = sk.saddr = 0;
        return -EADDRINUSE;
    }
    sk.sport = be16(sk.num);
    sk.daddr = 0;
    sk.dport = 0;
    transport_of(sk).hash(sk);
    sk_dst_reset(sk);
    return 0;
}

int inet_dgram_connect(socket& so, socket_address& address, unsigned file_flags)
{
    sock& sk = *so.sk;
    // The family decides between a connect and a disconnect, so it must be there.
    if (address.length < sizeof(u16))
        return -EINVAL;
    if (address.family() == AF_UNSPEC)
        return transport_of(sk).disconnect(sk, file_flags);
    if (!sk.num && inet_autobind(sk))
        return -EAGAIN;
    return transport_of(sk).connect(sk, address);
}

bool connecting(const sock& sk)
{
    return sk.state == TCP_SYN_SENT || sk.state == TCP_SYN_RECV;
}

// Gives the ticks left.
long inet_wait_for_connect(sock& sk, long timeout)
{
    return sock_sleep_while(sk, timeout, [&] { return connecting(sk); });
}

int inet_stream_connect(socket& so, socket_address& address, unsigned file_flags)
{
    sock& sk = *so.sk;
    if (address.length < sizeof(u16))
        return -EINVAL;
    sock_guard locked(sk);
    if (address.family() == AF_UNSPEC) {
        int error = transport_of(sk).disconnect(sk, file_flags);
        so.state = error ? socket_state::disconnecting : socket_state::unconnected;
        return error;
    }
    int error;
    switch (so.state) {
    case socket_state::connected:
        return -EISCONN;
    case socket_state::connecting:
        error = -EALREADY;
        break;
    case socket_state::unconnected:
        if (sk.state != TCP_CLOSE)
            return -EISCONN;
        if (!sk.num) {
            if (transport_of(sk).get_port(sk, 0))
                return -EAGAIN;
            sk.sport = be16(sk.num);
        }
        if (int started = transport_of(sk).connect(sk, address); started < 0)
            return started;
        so.state = socket_state::connecting;
        error = -EINPROGRESS;
        break;
    default:
        return -EINVAL;
    }

    long timeout = file_flags & O_NONBLOCK ? 0 : sk.sndtimeo;
    if (connecting(sk)) {
        if (!timeout)
            return error;
        inet_wait_for_connect(sk, timeout);
        if (signal_pending())
            return -ERESTARTSYS;
        if (connecting(sk))
            return error;
    }
    if (sk.state == TCP_CLOSE) {
        int pending = sock_error(sk);
        so.state = socket_state::unconnected;
        if (transport_of(sk).disconnect(sk, file_flags))
            so.state = socket_state::disconnecting;
        return pending ? pending : -ECONNABORTED;
    }
    so.state = socket_state::connected;
    return 0;
}

int inet_listen(socket& so, int backlog)
{
    sock& sk = *so.sk;
    sock_guard locked(sk);
    if (so.state != socket_state::unconnected || so.type != SOCK_STREAM)
        return -EINVAL;
    if (sk.state != TCP_CLOSE && sk.state != TCP_LISTEN)
        return -EINVAL;
    if (sk.state == TCP_CLOSE)
        if (int error = transport_of(sk).listen(sk))
            return error;
    sk.max_ack_backlog = backlog;
    return 0;
}

int inet_accept(socket& listener, socket& accepted, unsigned file_flags)
{
    sock& sk = *listener.sk;
    result<sock*> taken = transport_of(sk).accept(sk, file_flags);
    if (!taken)
        return taken.error();
    sock& child = *taken.get();
    sock_guard locked(child);
    net_assert(child.state == TCP_ESTABLISHED || child.state == TCP_CLOSE_WAIT || child.state == TCP_CLOSE,
               "(1 << sk2->state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT | TCPF_CLOSE)", "af_inet");
    sock_graft(child, accepted);
    accepted.state = socket_state::connected;
    return 0;
}

int inet_getname(socket& so, socket_address& address, name_of whom)
{
    sock& sk = *so.sk;
    sockaddr_in name = {};
    if (whom != name_of::self) {
        if (!sk.dport)
            return -ENOTCONN;
        if ((sk.state == TCP_CLOSE || sk.state == TCP_SYN_SENT) && whom == name_of::peer)
            return -ENOTCONN;
        name.sin_port = sk.dport;
        name.sin_addr = sk.daddr;
    } else {
        name.sin_port = sk.sport;
        name.sin_addr = sk.rcv_saddr ? sk.rcv_saddr : sk.saddr;
    }
    address.assign(name);
    return 0;
}

unsigned inet_stream_poll(file& file, socket& so, poll_table* table)
{
    return transport_of(*so.sk).poll(file, so, table);
}

int inet_shutdown(socket& so, int how)
{
    sock& sk = *so.sk;
    unsigned mode = static_cast<unsigned>(how) + 1;
    if (mode < 1 || mode > 3)
        return -EINVAL;
    flags<shut> bits = flags<shut>::from_raw(mode);

    sock_guard locked(sk);
    if (so.state == socket_state::connecting)
        so.state = (sk.state == TCP_SYN_SENT || sk.state == TCP_SYN_RECV || sk.state == TCP_CLOSE)
                       ? socket_state::disconnecting
                       : socket_state::connected;
    int error = 0;
    auto disconnect = [&] {
        error = transport_of(sk).disconnect(sk, O_NONBLOCK);
        so.state = error ? socket_state::disconnecting : socket_state::unconnected;
    };
    switch (sk.state) {
    case TCP_CLOSE:
        error = -ENOTCONN;
        break;
    case TCP_LISTEN:
        if (bits.has(shut::receive))
            disconnect();
        break;
    case TCP_SYN_SENT:
        disconnect();
        break;
    default:
        sk.shutdown.set(bits);
        if (transport_of(sk).shutdown)
            transport_of(sk).shutdown(sk, bits);
        break;
    }
    sk.state_change(sk);
    return error;
}

bool in_range(unsigned command, unsigned low, unsigned high)
{
    return command >= low && command <= high;
}

int inet_ioctl(socket& so, unsigned command, unsigned long argument)
{
    sock& sk = *so.sk;
    user_ptr<void> user(argument);
    switch (command) {
    case FIOSETOWN:
    case SIOCSPGRP: {
        int pid;
        if (get_user(pid, user.as<const int>()))
            return -EFAULT;
        if (pid != current->pid && -static_cast<s64>(pid) != current->pgrp && !capable(capability::net_admin))
            return -EPERM;
        sk.owner = pid;
        return 0;
    }
    case FIOGETOWN:
    case SIOCGPGRP:
        return put_user(int(sk.owner), user.as<int>());
    case SIOCGSTAMP:
        if (!sk.stamp.tv_sec)
            return -ENOENT;
        return copy_to_user(user, &sk.stamp, sizeof sk.stamp) ? -EFAULT : 0;
    case SIOCADDRT:
    case SIOCDELRT:
    case SIOCRTMSG:
        return ip_rt_ioctl(command, user);
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
        return arp_ioctl_handler(command, user);
    case SIOCSIFPFLAGS:
    case SIOCGIFPFLAGS:
        return devinet_ioctl(command, user);
    case SIOCGIFBR:
    case SIOCSIFBR:
    case SIOCADDDLCI:
    case SIOCDELDLCI:
        return -ENOPKG;
    }
    if (in_range(command, SIOCSIFFLAGS, SIOCSIFNETMASK))
        return devinet_ioctl(command, user);
    if (in_range(command, SIOCDEVPRIVATE, SIOCDEVPRIVATE_LAST))
        return dev_ioctl(command, user);
    int answer = transport_of(sk).ioctl ? transport_of(sk).ioctl(sk, command, argument) : -ENOIOCTLCMD;
    return answer == -ENOIOCTLCMD ? dev_ioctl(command, user) : answer;
}

int inet_setsockopt(socket& so, int level, int name, user_ptr<const void> value, size_t length)
{
    sock& sk = *so.sk;
    return transport_of(sk).setsockopt(sk, level, name, value, length);
}

int inet_getsockopt(socket& so, int level, int name, user_ptr<void> value, user_ptr<int> length)
{
    sock& sk = *so.sk;
    return transport_of(sk).getsockopt(sk, level, name, value, length);
}

int inet_sendmsg(socket& so, sock_message& message, size_t length, scm_cookie&)
{
    sock& sk = *so.sk;
    if (!sk.num && inet_autobind(sk))
        return -EAGAIN;
    return transport_of(sk).sendmsg(sk, message, length);
}

int inet_recvmsg(socket& so, sock_message& message, size_t size, unsigned flags, scm_cookie&)
{
    sock& sk = *so.sk;
    if (!sk.num && inet_autobind(sk))
        return -EAGAIN;
    return transport_of(sk).recvmsg(sk, message, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT);
}

constinit inet_protocol_entry icmp_protocol = {.handler = icmp_rcv, .protocol = IPPROTO_ICMP, .name = "ICMP"};
constinit inet_protocol_entry udp_protocol = {
    .handler = udp_receive, .err_handler = udp_icmp_error, .protocol = IPPROTO_UDP, .name = "UDP"};
constinit inet_protocol_entry tcp_protocol = {
    .handler = tcp_v4_rcv, .err_handler = tcp_v4_err, .protocol = IPPROTO_TCP, .name = "TCP"};

inet_protocol_entry* const inet_protocol_base[] = {&icmp_protocol, &udp_protocol, &tcp_protocol};

} // namespace

const socket_family inet_family_ops = {.family = AF_INET, .create = inet_create};

constinit const socket_ops inet_stream_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = inet_stream_poll,
    .ioctl = inet_ioctl,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt,
    .getsockopt = inet_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
};

constinit const socket_ops inet_dgram_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt,
    .getsockopt = inet_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
};

void inet_sock_destruct(sock& sk)
{
    skb_queue_purge(sk.receive_queue);
    skb_queue_purge(sk.error_queue);
    if (sk.type == SOCK_STREAM && sk.state != TCP_CLOSE) {
        printk("Attempt to release TCP socket in state %d %p\n", sk.state, static_cast<void*>(&sk));
        return;
    }
    if (!sk.dead) {
        printk("Attempt to release alive inet socket %p\n", static_cast<void*>(&sk));
        return;
    }
    net_assert(sk.rmem_alloc == 0, "atomic_read(&sk->rmem_alloc) == 0", "af_inet");
    net_assert(sk.wmem_alloc == 0, "atomic_read(&sk->wmem_alloc) == 0", "af_inet");
    inet_protinfo& inet = inet_of(sk);
    kfree(exchange(inet.opt, nullptr));
    sk_dst_reset(sk);
}

void inet_sock_drop(sock& sk)
{
    if (sk.transport->destroy)
        sk.transport->destroy(sk);
    sk.transport->unhash(sk);
    sock_orphan(sk);
    sock_put(sk);
}

sock* inet_control_sock(inode& node, u8 protocol)
{
    socket& so = sock_in_static_inode(node, SOCK_RAW);
    if (inet_family_ops.create(so, protocol) < 0)
        return nullptr;
    sock& sk = *so.sk;
    sk.transport->unhash(sk);
    return &sk;
}

void inet_proto_init()
{
    printk(KERN_INFO "NET: the TCP/IP family\n");
    sock_register(inet_family_ops);
    printk(KERN_INFO "IP Protocols: ");
    size_t count = array_size(inet_protocol_base);
    for (size_t i = 0; i < count; i++) {
        inet_add_protocol(*inet_protocol_base[i]);
        printk("%s%s", inet_protocol_base[i]->name, i + 1 < count ? ", " : "\n");
    }
    arp_boot_init();
    ip_init();
    tcp_v4_init();
    tcp_init();
    icmp_init();
    raw_proc_init();
    ipv4_statistics_proc_init();
    udp_proc_init();
}

void inet_print_sock_heading(proc_text& text)
{
    text.print_padded(inet_proc_line_width,
                      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                      "retrnsmt   uid  timeout inode");
}

// A datagram sock has no queues of sequence numbers: its line shows the memory it holds, and the timer
// only as pending or not.
void inet_print_datagram_sock(proc_text& text, size_t slot, sock& sk, u16 remote_port)
{
    bool pending = sk.timer.pending();
    text.print_padded(
        inet_proc_line_width, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %ld %d %p",
        int(slot), sk.rcv_saddr.raw(), unsigned(sk.num), sk.daddr.raw(), unsigned(remote_port),
        unsigned(sk.state), unsigned(int(sk.wmem_alloc)), unsigned(int(sk.rmem_alloc)), pending ? 2u : 0u,
        pending ? (unsigned long)(sk.timer.expires - jiffies) : 0ul, 0u, int(sock_owner_uid(sk)), 0,
        long(sock_inode_number(sk)), int(sk.refcnt), static_cast<void*>(&sk));
}

void inet_hash_into(sock_list& chain, sock& sk, const transport_ops& protocol)
{
    bh_guard soft;
    if (sk.hash_node.linked())
        return;
    chain.push_front(sk);
    sock_hold(sk);
    protocol.inuse++;
}

void inet_unhash_from_chain(sock& sk, const transport_ops& protocol)
{
    bh_guard soft;
    if (!sk.hash_node.linked())
        return;
    sk.hash_node.unlink();
    protocol.inuse--;
    sock_put(sk);
}
