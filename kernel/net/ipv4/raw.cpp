// Raw IPv4 sockets: each takes a copy of every datagram of its protocol for this host, header and all,
// and sends datagrams of that protocol, or whole packets that the program writes.
//
// Socks are hashed by protocol from creation to drop, in 32 chains that change with soft interrupts held
// off. Delivery and error reports run in the receive soft interrupt; sends in process context.
#include "raw.h"

#include "router_alert.h"

#include <asm/uaccess.h>
#include <kavro/core/task.h>
#include <kavro/net/ipv4/icmp.h>
#include <kavro/net/ipv4/inet.h>
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/proc/proc_entry.h>

int udp_connect(sock& sk, const socket_address& address);
int udp_disconnect(sock& sk, unsigned flags);

sock_list raw_sock_hash[raw_hash_size];

namespace {

inline constexpr u8 icmp_filter_types = 32;
int raw_af_warned = 0;

// The types of ICMP message that a sock of protocol 1 does not want.
u32& icmp_filter(sock& sk)
{
    return sk.transport_info.as<u32>();
}

bool filtered(sock& sk, skbuff& skb)
{
    if (sk.num != IPPROTO_ICMP)
        return false;
    // A packet that ends with its IP header has no type to filter by.
    if (skb.transport_header >= skb.tail)
        return false;
    u8 type = *skb.transport_header;
    return type < icmp_filter_types && (icmp_filter(sk) >> type & 1);
}

int raw_queue_datagram(sock& sk, skb_ref skb)
{
    if (sock_queue_rcv_skb(sk, move(skb)) < 0) {
        ip_statistics->InDiscards++;
        return -1;
    }
    ip_statistics->InDelivers++;
    return 0;
}

void raw_hash_sock(sock& sk)
{
    inet_hash_into(raw_sock_hash[sk.num % raw_hash_size], sk, raw_transport_ops);
}

void raw_unhash_sock(sock& sk)
{
    inet_unhash_from_chain(sk, raw_transport_ops);
}

struct raw_send_header {
    iovec* iov = nullptr;
    ip_address saddr = 0;
    rt_cache_entry* route = nullptr;
};

int raw_build_piece(void* data, u8* to, size_t offset, size_t length)
{
    auto& send = *static_cast<raw_send_header*>(data);
    if (memcpy_fromiovec_offset(to, send.iov, offset, length))
        return -EFAULT;
    return 0;
}

// The user wrote the IP header: the first piece gets what the user may leave for the kernel to fill.
int raw_build_piece_hdrincl(void* data, u8* to, size_t offset, size_t length)
{
    if (int error = raw_build_piece(data, to, offset, length))
        return error;
    if (offset)
        return 0;
    auto& send = *static_cast<raw_send_header*>(data);
    auto& header = header_at<ipv4_header>(to);
    if (!header.saddr)
        header.saddr = send.saddr;
    header.tot_len = length;
    header.check = 0;
    if (!header.id) {
        if (header.frag_off & IP_DF)
            header.id = 0;
        else
            __ip_select_ident(header, *send.route);
    }
    ip_send_check(header);
    return 0;
}

int raw_sendmsg(sock& sk, sock_message& message, size_t length)
{
    if (length > ip_max_length)
        return -EMSGSIZE;
    if (message.flags & MSG_OOB)
        return -EOPNOTSUPP;

    ip_address daddr;
    if (message.name) {
        const sockaddr_in* to = message.name->as<sockaddr_in>();
        if (!to)
            return -EINVAL;
        if (to->sin_family != AF_INET) {
            if (!raw_af_warned++)
                printk(KERN_INFO "%s forgot to set AF_INET in raw sendmsg. Fix it!\n", current->command_name);
            if (to->sin_family != AF_UNSPEC)
                return -EINVAL;
        }
        daddr = to->sin_addr;
    } else {
        if (sk.state != TCP_ESTABLISHED)
            return -EINVAL;
        daddr = sk.daddr;
    }

    inet_protinfo& inet = inet_of(sk);
    bool hdrincl = inet.hdrincl;
    // The program's header must be whole, and have room for itself.
    if (hdrincl) {
        u8 first;
        if (length < sizeof(ipv4_header) || memcpy_fromiovec_offset(&first, message.iov, 0, 1))
            return length < sizeof(ipv4_header) ? -EINVAL : -EFAULT;
        size_t header_length = (first & 0xf) * 4;
        if (header_length < sizeof(ipv4_header) || header_length > length)
            return -EINVAL;
    }

    ip_send_cookie cookie = {.addr = sk.saddr, .oif = sk.bound_ifindex};
    ip_stored_options options;
    if (!message.control.empty())
        if (int error = ip_cmsg_send(message.control, cookie, options))
            return error;
    raw_send_header send;
    send.saddr = cookie.addr;
    cookie.addr = daddr;
    if (!cookie.opt && inet_copy_options(sk, options))
        cookie.opt = &options;

    ip_address route_to = daddr;
    if (cookie.opt) {
        if (hdrincl)
            return -EINVAL;
        if (cookie.opt->srr_offset) {
            if (!daddr)
                return -EINVAL;
            route_to = cookie.opt->first_hop;
        }
    }
    u8 tos = inet_route_tos(sk);
    if (message.flags & MSG_DONTROUTE)
        tos |= RTO_ONLINK;
    if (is_multicast(daddr)) {
        if (!cookie.oif)
            cookie.oif = inet.mc_index;
        if (!send.saddr)
            send.saddr = inet.mc_addr;
    }

    rt_cache_entry* route = nullptr;
    if (int error = ip_route_output(route, route_to, send.saddr, tos, cookie.oif))
        return error;
    ref<dst_cache_entry> holder = adopt_ref<dst_cache_entry>(route);
    if (route->rt_flags & RTCF_BROADCAST && !sk.broadcast)
        return -EACCES;
    if (message.flags & MSG_CONFIRM)
        dst_confirm(route);
    if (message.flags & MSG_PROBE && length == 0)
        return 0;

    send.iov = message.iov;
    send.saddr = route->rt_src;
    send.route = route;
    if (!cookie.addr)
        cookie.addr = route->rt_dst;
    ip_piece_builder build = hdrincl ? raw_build_piece_hdrincl : raw_build_piece;
    int error = ip_build_xmit(sk, build, &send, length, cookie, *route, message.flags);
    return error ? error : int(length);
}

int raw_recvmsg(sock& sk, sock_message& message, size_t size, bool nonblocking, unsigned flags)
{
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, message, size);
    result<skb_ref> received = skb_recv_datagram(sk, flags, nonblocking);
    if (!received)
        return received.error();
    skb_ref skb = received.take();
    if (!skb)
        return 0;
    size_t copied = skb->len;
    if (size < copied) {
        copied = size;
        message.flags |= MSG_TRUNC;
    }
    int error = skb_copy_datagram_iovec(*skb, 0, message.iov, copied);
    if (!error) {
        sk.stamp = skb->stamp;
        if (message.name) {
            sockaddr_in from = {};
            from.sin_addr = ip_header(*skb).saddr;
            message.name->assign(from);
        }
        if (inet_of(sk).cmsg_flags.raw())
            ip_cmsg_recv(message, *skb);
    }
    skb_free_datagram(sk, move(skb));
    return error ? error : int(copied);
}

int raw_bind(sock& sk, const socket_address& address)
{
    const sockaddr_in* in = address.as<sockaddr_in>();
    if (sk.state != TCP_CLOSE || !in)
        return -EINVAL;
    unsigned type = inet_addr_type(in->sin_addr);
    if (in->sin_addr && type != RTN_LOCAL && type != RTN_MULTICAST && type != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    sk.rcv_saddr = sk.saddr = in->sin_addr;
    if (type == RTN_MULTICAST || type == RTN_BROADCAST)
        sk.saddr = 0;
    sk_dst_reset(sk);
    return 0;
}

int raw_init(sock& sk)
{
    if (sk.num == IPPROTO_ICMP)
        icmp_filter(sk) = 0;
    return 0;
}

void raw_close(sock& sk, long)
{
    ip_ra_control(sk, false, nullptr);
    inet_sock_drop(sk);
}

int raw_setsockopt(sock& sk, int level, int name, user_ptr<const void> value, size_t length)
{
    if (level != SOL_RAW)
        return ip_setsockopt(sk, level, name, value, length);
    if (name != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (sk.num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    size_t count = min(length, sizeof(u32));
    return copy_from_user(&icmp_filter(sk), value, count) ? -EFAULT : 0;
}

int raw_getsockopt(sock& sk, int level, int name, user_ptr<void> value, user_ptr<int> length)
{
    if (level != SOL_RAW)
        return ip_getsockopt(sk, level, name, value, length);
    if (name != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (sk.num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    int wanted;
    if (get_user(wanted, length.as<const int>()))
        return -EFAULT;
    // As unsigned, so that a negative length asks for all of it.
    size_t count = min(size_t(unsigned(wanted)), sizeof(u32));
    if (put_user(int(count), length))
        return -EFAULT;
    return copy_to_user(value, &icmp_filter(sk), count) ? -EFAULT : 0;
}

void raw_proc_read(proc_text& text)
{
    inet_print_sock_heading(text);
    for (size_t i = 0; i < raw_hash_size && !text.full(); i++) {
        bh_guard soft;
        for (sock_common& common : raw_sock_hash[i])
            inet_print_datagram_sock(text, i, full_sock(common), 0);
    }
}

} // namespace

sock* raw_lookup_next(sock* from, u16 protocol, ip_address remote, ip_address local, int ifindex)
{
    for (sock* sk = from; sk; sk = raw_next_in_chain(*sk))
        if (sk->num == protocol && (!sk->daddr || sk->daddr == remote) &&
            (!sk->rcv_saddr || sk->rcv_saddr == local) &&
            (!sk->bound_ifindex || sk->bound_ifindex == ifindex))
            return sk;
    return nullptr;
}

ref<sock> raw_deliver(skbuff& skb, ipv4_header& header, size_t hash)
{
    int ifindex = skb.dev ? skb.dev->ifindex : 0;
    auto next_match = [&](sock* from) {
        return raw_lookup_next(from, header.protocol, header.saddr, header.daddr, ifindex);
    };
    for (sock* sk = next_match(raw_chain_first(hash)); sk;) {
        sock* following = next_match(raw_next_in_chain(*sk));
        if (!filtered(*sk, skb)) {
            if (!following)
                return share_ref(sk);
            if (skb_ref clone = skb_clone(skb, MEM_ATOMIC))
                raw_rcv(*sk, move(clone));
        }
        sk = following;
    }
    return nullptr;
}

int raw_rcv(sock& sk, skb_ref skb)
{
    skb_trim(*skb, ip_header(*skb).tot_len);
    skb->transport_header = skb->network_header;
    skb_start_at(*skb, skb->network_header);
    raw_queue_datagram(sk, move(skb));
    return 0;
}

void raw_icmp_error(sock& sk, skbuff& skb)
{
    inet_protinfo& inet = inet_of(sk);
    if (!inet.recverr && sk.state != TCP_ESTABLISHED)
        return;
    icmp_error_report report;
    if (!icmp_read_error(icmp_header_of(skb), inet.pmtudisc != IP_PMTUDISC_DONT, report))
        return;
    if (inet.recverr)
        ip_icmp_error(sk, skb, report.error, 0, report.info, skb.transport_header + sizeof(icmp_header));
    if (inet.recverr || report.hard)
        sock_report_error(sk, report.error);
}

const transport_ops raw_transport_ops = {
    .close = raw_close,
    .connect = udp_connect,
    .disconnect = udp_disconnect,
    .init = raw_init,
    .setsockopt = raw_setsockopt,
    .getsockopt = raw_getsockopt,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw_recvmsg,
    .bind = raw_bind,
    .backlog_rcv = raw_queue_datagram,
    .hash = raw_hash_sock,
    .unhash = raw_unhash_sock,
    .name = "RAW",
};

void raw_proc_init()
{
    create_proc_info_entry("raw", 0, proc_net, proc_info<raw_proc_read>);
}
