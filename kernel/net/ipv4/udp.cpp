// UDP: datagram sockets, their ports, and the way of a datagram in and out.
//
// Socks are hashed by local port in 128 chains, which change with soft interrupts held off; being hashed
// holds a reference. Sent data are summed while they are copied from the program, and received data
// while they are copied to it, unless the device or the sender made the check needless.
#include <asm/uaccess.h>
#include <kavro/abi/ioctl.h>
#include <kavro/abi/termios.h>
#include <kavro/core/task.h>
#include <kavro/net/ipv4/icmp.h>
#include <kavro/net/ipv4/inet.h>
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/proc/proc_entry.h>

void udp_icmp_error(skbuff& skb, ipv4_header& quoted, size_t length);

namespace {

struct udp_header {
    unaligned_be16 source;
    unaligned_be16 dest;
    unaligned_be16 len;
    unaligned_le16 check; // as `csum_fold` gives it; 0 for none
};

static_assert(sizeof(udp_header) == 8);

inline constexpr size_t udp_hash_size = 128;
inline constexpr size_t udp_max_length = 0xffff;

sock_list udp_sock_hash[udp_hash_size];
int udp_next_port = 0;

sock_list& chain_of(u16 port)
{
    return udp_sock_hash[port % udp_hash_size];
}

bool port_clash(sock& sk, sock& other, u16 port)
{
    return &other != &sk && other.num == port && other.bound_ifindex == sk.bound_ifindex &&
           (!other.rcv_saddr || !sk.rcv_saddr || other.rcv_saddr == sk.rcv_saddr) &&
           !(other.reuse && sk.reuse);
}

bool port_in_use(u16 port)
{
    for (sock_common& other : chain_of(port))
        if (other.num == port)
            return true;
    return false;
}

// Brings a candidate above the range back into it, in the same chain.
int into_range(int port)
{
    int low = local_port_range.low;
    return port > local_port_range.high ? low + ((port - low) & (udp_hash_size - 1)) : port;
}

// A free port in the least crowded chain; false when the chosen chain has none in the range.
bool choose_port(u16& chosen)
{
    int low = local_port_range.low;
    int high = local_port_range.high;
    if (udp_next_port < low || udp_next_port > high)
        udp_next_port = low;
    int best = udp_next_port;
    int best_size = 32767;
    for (size_t i = 0; i < udp_hash_size; i++) {
        int candidate = udp_next_port + i;
        sock_list& chain = chain_of(candidate);
        if (chain.empty()) {
            best = into_range(candidate);
            chosen = udp_next_port = best;
            return true;
        }
        int size = 0;
        for ([[maybe_unused]] sock_common& member : chain)
            if (++size >= best_size)
                break;
        if (size < best_size) {
            best_size = size;
            best = candidate;
        }
    }
    best = into_range(best);
    // Every port of the range in one chain differs by a multiple of the chain count.
    for (int tries = (high - low) / udp_hash_size + 2; port_in_use(best);
         best = into_range(best + udp_hash_size))
        if (--tries == 0)
            return false;
    chosen = udp_next_port = best;
    return true;
}

int udp_get_port(sock& sk, u16 port)
{
    bh_guard soft;
    if (!port) {
        if (!choose_port(port))
            return 1;
    } else {
        for (sock_common& other : chain_of(port))
            if (port_clash(sk, full_sock(other), port))
                return 1;
    }
    sk.num = port;
    return 0;
}

void udp_hash_sock(sock& sk)
{
    inet_hash_into(chain_of(sk.num), sk, udp_transport_ops);
}

void udp_unhash_sock(sock& sk)
{
    inet_unhash_from_chain(sk, udp_transport_ops);
}

sock* udp_lookup_best(ip_address saddr, be16 sport, ip_address daddr, be16 dport, int ifindex)
{
    sock* best = nullptr;
    int best_score = -1;
    u16 port = dport;
    for (sock_common& common : chain_of(port)) {
        sock& sk = full_sock(common);
        if (sk.num != port)
            continue;
        int score = 0;
        if (sk.rcv_saddr) {
            if (sk.rcv_saddr != daddr)
                continue;
            score++;
        }
        if (sk.daddr) {
            if (sk.daddr != saddr)
                continue;
            score++;
        }
        if (sk.dport) {
            if (sk.dport != sport)
                continue;
            score++;
        }
        if (sk.bound_ifindex) {
            if (sk.bound_ifindex != ifindex)
                continue;
            score++;
        }
        if (score == 4)
            return &sk;
        if (score > best_score) {
            best_score = score;
            best = &sk;
        }
    }
    return best;
}

ref<sock> udp_lookup(ip_address saddr, be16 sport, ip_address daddr, be16 dport, int ifindex)
{
    return share_ref(udp_lookup_best(saddr, sport, daddr, dport, ifindex));
}

// The sum of the pseudo-header that a datagram's checksum covers, added to `sum`.
u32 udp_pseudo_checksum(ip_address saddr, ip_address daddr, u16 length, u32 sum)
{
    return csum_pseudo_header(saddr, daddr, length, IPPROTO_UDP, sum);
}

// The bits of a send that the fragment callbacks need.
struct udp_send_header {
    udp_header uh = {};
    ip_address saddr = 0;
    ip_address daddr = 0;
    iovec* iov = nullptr;
    u32 csum = 0;
};

// The pieces of a datagram whose checksum is summed while the payload is copied; the piece at offset 0,
// asked for last, carries the header and finishes the sum.
int udp_build_piece(void* data, u8* to, size_t offset, size_t length)
{
    auto& send = *static_cast<udp_send_header*>(data);
    if (offset)
        return csum_copy_fromiovec_offset(to, send.iov, offset - sizeof send.uh, length, send.csum);
    if (int error =
            csum_copy_fromiovec_offset(to + sizeof send.uh, send.iov, 0, length - sizeof send.uh, send.csum))
        return error;
    send.csum = csum_partial(&send.uh, sizeof send.uh, send.csum);
    u16 folded = csum_fold(udp_pseudo_checksum(send.saddr, send.daddr, send.uh.len, send.csum));
    send.uh.check = folded ? folded : 0xffff;
    memcpy(to, &send.uh, sizeof send.uh);
    return 0;
}

// The same for a sock that sends without checksums.
int udp_build_piece_nocsum(void* data, u8* to, size_t offset, size_t length)
{
    auto& send = *static_cast<udp_send_header*>(data);
    if (offset)
        return memcpy_fromiovec_offset(to, send.iov, offset - sizeof send.uh, length);
    memcpy(to, &send.uh, sizeof send.uh);
    return memcpy_fromiovec_offset(to + sizeof send.uh, send.iov, 0, length - sizeof send.uh);
}

// Where a datagram goes: the address in the message, or the connected peer.
int udp_destination(const sock& sk, const sock_message& message, ip_address& daddr, be16& dport,
                    bool& connected)
{
    if (!message.name) {
        if (sk.state != TCP_ESTABLISHED)
            return -ENOTCONN;
        daddr = sk.daddr;
        dport = sk.dport;
        connected = true;
        return 0;
    }
    const sockaddr_in* to = message.name->as<sockaddr_in>();
    if (!to)
        return -EINVAL;
    if (to->sin_family != AF_INET) {
        if (to->sin_family != AF_UNSPEC)
            return -EINVAL;
        if (net_ratelimit())
            printk("UDP: %s sent a datagram with address family 0\n", current->command_name);
    }
    daddr = to->sin_addr;
    dport = to->sin_port;
    return dport ? 0 : -EINVAL;
}

// A connected sock keeps its route while it is valid; other datagrams have one resolved for each. The
// route comes with a reference for the caller.
int udp_find_route(sock& sk, bool connected, ip_address to, ip_address saddr, u8 tos, int oif,
                   rt_cache_entry*& route)
{
    route = nullptr;
    if (connected)
        if (dst_cache_entry* cached = sk_dst_check(sk)) {
            ref_acquire(*cached);
            route = &route_of(*cached);
            return 0;
        }
    if (int error = ip_route_output(route, to, saddr, tos, oif))
        return error;
    if (route->rt_flags & RTCF_BROADCAST && !sk.broadcast) {
        ref_release(*route);
        return -EACCES;
    }
    if (connected)
        sk_dst_set(sk, share_ref<dst_cache_entry>(route));
    return 0;
}

int udp_sendmsg(sock& sk, sock_message& message, size_t length)
{
    if (length > udp_max_length)
        return -EMSGSIZE;
    if (message.flags & MSG_OOB)
        return -EOPNOTSUPP;

    udp_send_header send;
    bool connected = false;
    ip_address daddr;
    be16 dport;
    if (int error = udp_destination(sk, message, daddr, dport, connected))
        return error;

    inet_protinfo& inet = inet_of(sk);
    ip_send_cookie cookie = {.addr = sk.saddr, .oif = sk.bound_ifindex};
    ip_stored_options options;
    if (!message.control.empty()) {
        if (int error = ip_cmsg_send(message.control, cookie, options))
            return error;
        connected = false;
    }
    if (!cookie.opt && inet_copy_options(sk, options))
        cookie.opt = &options;

    send.saddr = cookie.addr;
    cookie.addr = daddr;
    ip_address route_to = daddr;
    if (cookie.opt && cookie.opt->srr_offset) {
        if (!daddr)
            return -EINVAL;
        route_to = cookie.opt->first_hop;
        connected = false;
    }
    u8 tos = inet.tos & IPTOS_TOS_MASK;
    if (sk.dontroute || message.flags & MSG_DONTROUTE || (cookie.opt && cookie.opt->strict_route)) {
        tos |= RTO_ONLINK;
        connected = false;
    }
    if (is_multicast(daddr)) {
        if (!cookie.oif)
            cookie.oif = inet.mc_index;
        if (!send.saddr)
            send.saddr = inet.mc_addr;
        connected = false;
    }

    rt_cache_entry* route;
    if (int error = udp_find_route(sk, connected, route_to, send.saddr, tos, cookie.oif, route))
        return error;
    ref<dst_cache_entry> holder = adopt_ref<dst_cache_entry>(route);

    if (message.flags & MSG_CONFIRM)
        dst_confirm(route);
    if (message.flags & MSG_PROBE && length == 0)
        return 0;

    send.saddr = route->rt_src;
    if (!cookie.addr)
        send.daddr = cookie.addr = route->rt_dst;
    else
        send.daddr = daddr;
    send.uh.source = sk.sport;
    send.uh.dest = dport;
    send.uh.len = length + sizeof(udp_header);
    send.uh.check = 0;
    send.iov = message.iov;

    ip_piece_builder build = sk.no_check ? udp_build_piece_nocsum : udp_build_piece;
    int error = ip_build_xmit(sk, build, &send, length + sizeof(udp_header), cookie, *route, message.flags);
    if (error)
        return error;
    udp_statistics->OutDatagrams++;
    return length;
}

int udp_queue_datagram(sock& sk, skb_ref skb)
{
    if (sock_queue_rcv_skb(sk, move(skb)) < 0) {
        udp_statistics->InErrors++;
        ip_statistics->InDiscards++;
        ip_statistics->InDelivers--;
        return -1;
    }
    udp_statistics->InDatagrams++;
    return 0;
}

udp_header& udp_header_of(skbuff& skb)
{
    return header_at<udp_header>(skb.transport_header);
}

// Whether the sum over the datagram and its pseudo-header, started in `checksum`, comes out right.
bool datagram_sum_good(skbuff& skb)
{
    return csum_fold(csum_partial(skb.transport_header, skb.len, skb.checksum)) == 0;
}

// False for a checksum that the device computed and found wrong.
bool udp_checksum_prepare(skbuff& skb, const udp_header& uh, ip_address saddr, ip_address daddr)
{
    if (uh.check == 0) {
        skb.csum_state = csum_state::verified;
        return true;
    }
    u32 pseudo = udp_pseudo_checksum(saddr, daddr, uh.len, 0);
    if (skb.csum_state == csum_state::by_device) {
        if (csum_fold(csum_add(pseudo, skb.checksum)))
            return false;
        skb.csum_state = csum_state::verified;
        return true;
    }
    if (skb.csum_state == csum_state::none)
        skb.checksum = pseudo;
    return true;
}

bool matches_multi(sock& sk, u16 port, ip_address saddr, be16 sport, ip_address daddr, int ifindex)
{
    return sk.num == port && (!sk.daddr || sk.daddr == saddr) && (!sk.dport || sk.dport == sport) &&
           (!sk.rcv_saddr || sk.rcv_saddr == daddr) && (!sk.bound_ifindex || sk.bound_ifindex == ifindex);
}

void udp_deliver_multi(skb_ref skb, ip_address saddr, be16 sport, ip_address daddr, be16 dport, int ifindex)
{
    u16 port = dport;
    sock* pending = nullptr;
    for (sock_common& common : chain_of(port)) {
        sock& sk = full_sock(common);
        if (!matches_multi(sk, port, saddr, sport, daddr, ifindex))
            continue;
        if (pending)
            if (skb_ref clone = skb_clone(*skb, MEM_ATOMIC))
                udp_queue_datagram(*pending, move(clone));
        pending = &sk;
    }
    if (pending)
        udp_queue_datagram(*pending, move(skb));
}

void bad_checksum(skbuff& skb, ipv4_header& header, const udp_header& uh)
{
    u32 from = header.saddr;
    u32 to = header.daddr;
    printk(KERN_DEBUG "UDP: bad checksum. From %u.%u.%u.%u:%u to %u.%u.%u.%u:%u ulen %u\n", from >> 24,
           from >> 16 & 0xff, from >> 8 & 0xff, from & 0xff, u16(uh.source), to >> 24, to >> 16 & 0xff,
           to >> 8 & 0xff, to & 0xff, u16(uh.dest), u16(uh.len));
    (void)skb;
    udp_statistics->InErrors++;
}

int udp_recvmsg(sock& sk, sock_message& message, size_t size, bool nonblocking, unsigned flags)
{
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, message, size);
    result<skb_ref> received = skb_recv_datagram(sk, flags, nonblocking);
    if (!received)
        return received.error();
    skb_ref skb = received.take();
    if (!skb)
        return 0;

    size_t data_length = skb->len - sizeof(udp_header);
    size_t copied = data_length;
    if (size < copied) {
        copied = size;
        message.flags |= MSG_TRUNC;
    }

    int error;
    if (skb->csum_state == csum_state::verified) {
        error = skb_copy_datagram_iovec(*skb, sizeof(udp_header), message.iov, copied);
    } else if (message.flags & MSG_TRUNC) {
        error = datagram_sum_good(*skb)
                    ? skb_copy_datagram_iovec(*skb, sizeof(udp_header), message.iov, copied)
                    : -EINVAL;
    } else {
        error = skb_csum_copy_to_iovec(message.iov, *skb, sizeof(udp_header));
    }
    if (error == -EINVAL) {
        udp_statistics->InErrors++;
        if (flags & MSG_PEEK) {
            bh_guard soft;
            if (skb_peek(sk.receive_queue) == skb.get())
                skb_ref queued = __skb_unlink(*skb);
        }
        skb_free_datagram(sk, move(skb));
        return nonblocking ? -EAGAIN : -EHOSTUNREACH;
    }
    if (error) {
        skb_free_datagram(sk, move(skb));
        return error;
    }

    sk.stamp = skb->stamp;
    if (message.name) {
        sockaddr_in from = {};
        from.sin_port = udp_header_of(*skb).source;
        from.sin_addr = ip_header(*skb).saddr;
        message.name->assign(from);
    }
    if (inet_of(sk).cmsg_flags.raw())
        ip_cmsg_recv(message, *skb);
    skb_free_datagram(sk, move(skb));
    return copied;
}

int udp_ioctl(sock& sk, unsigned request, unsigned long argument)
{
    user_ptr<int> to(argument);
    switch (request) {
    case FIONREAD: {
        int amount = 0;
        {
            bh_guard soft;
            if (skbuff* first = skb_peek(sk.receive_queue))
                amount = first->len - sizeof(udp_header);
        }
        return put_user(amount, to);
    }
    case TIOCOUTQ:
        return put_user(int(sk.wmem_alloc), to);
    }
    return -ENOIOCTLCMD;
}

} // namespace

// Also the disconnect of raw socks.
int udp_disconnect(sock& sk, unsigned)
{
    sk.state = TCP_CLOSE;
    sk.rcv_saddr = 0;
    sk.daddr = 0;
    sk.dport = 0;
    sk.bound_ifindex = 0;
    sk_dst_reset(sk);
    return 0;
}

namespace {

void udp_close(sock& sk, long)
{
    inet_sock_drop(sk);
}

void udp_proc_read(proc_text& text)
{
    inet_print_sock_heading(text);
    for (size_t i = 0; i < udp_hash_size && !text.full(); i++) {
        bh_guard soft;
        for (sock_common& common : udp_sock_hash[i]) {
            sock& sk = full_sock(common);
            if (sk.family != AF_INET)
                continue;
            inet_print_datagram_sock(text, i, sk, sk.dport);
        }
    }
}

} // namespace

// Also the connect of raw socks.
int udp_connect(sock& sk, const socket_address& address)
{
    const sockaddr_in* to = address.as<sockaddr_in>();
    if (!to)
        return -EINVAL;
    if (to->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    sk_dst_reset(sk);
    u8 tos = inet_of(sk).tos | (sk.dontroute ? RTO_ONLINK : 0);
    rt_cache_entry* route = nullptr;
    if (int error = ip_route_output(route, to->sin_addr, sk.saddr, tos, sk.bound_ifindex))
        return error;
    if (!to->sin_addr || !sk.saddr) {
        ip_address destination = route->rt_dst;
        ip_address source = route->rt_src;
        ref_release(*route);
        if (int error = ip_route_output(route, destination, source, tos, sk.bound_ifindex))
            return error;
    }
    ref<dst_cache_entry> holder = adopt_ref<dst_cache_entry>(route);
    if (route->rt_flags & RTCF_BROADCAST && !sk.broadcast)
        return -EACCES;
    if (!sk.saddr)
        sk.saddr = route->rt_src;
    if (!sk.rcv_saddr)
        sk.rcv_saddr = route->rt_src;
    sk.daddr = route->rt_dst;
    sk.dport = to->sin_port;
    sk.state = TCP_ESTABLISHED;
    sk_dst_set(sk, move(holder));
    return 0;
}

int udp_receive(skb_ref skb, size_t length)
{
    ipv4_header& header = ip_header(*skb);
    ip_address saddr = header.saddr;
    ip_address daddr = header.daddr;
    skb_pull(*skb, skb->transport_header - skb->data);
    ip_statistics->InDelivers++;

    // A payload too short for the header has no length field to believe.
    if (length < sizeof(udp_header)) {
        udp_statistics->InErrors++;
        return 0;
    }
    udp_header& uh = udp_header_of(*skb);
    size_t ulen = uh.len;
    if (ulen > length || ulen < sizeof(udp_header)) {
        printk(KERN_DEBUG "UDP: short packet: %u/%u\n", unsigned(ulen), unsigned(length));
        udp_statistics->InErrors++;
        return 0;
    }
    skb_trim(*skb, ulen);

    if (!udp_checksum_prepare(*skb, uh, saddr, daddr)) {
        bad_checksum(*skb, header, uh);
        return 0;
    }
    int ifindex = skb->dev ? skb->dev->ifindex : 0;
    rt_cache_entry* route = route_of(*skb);
    if (route && route->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        udp_deliver_multi(move(skb), saddr, uh.source, daddr, uh.dest, ifindex);
        return 0;
    }
    if (ref<sock> sk = udp_lookup(saddr, uh.source, daddr, uh.dest, ifindex)) {
        udp_queue_datagram(*sk, move(skb));
        return 0;
    }
    if (skb->csum_state != csum_state::verified && !datagram_sum_good(*skb)) {
        bad_checksum(*skb, header, uh);
        return 0;
    }
    udp_statistics->NoPorts++;
    icmp_send(*skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    return 0;
}

void udp_icmp_error(skbuff& skb, ipv4_header& quoted, size_t length)
{
    if (length < quoted.length() + sizeof(udp_header)) {
        icmp_statistics->InErrors++;
        return;
    }
    auto& uh = header_at<udp_header>(quoted.payload());
    int ifindex = skb.dev ? skb.dev->ifindex : 0;
    ref<sock> sk = udp_lookup(quoted.daddr, uh.dest, quoted.saddr, uh.source, ifindex);
    if (!sk) {
        icmp_statistics->InErrors++;
        return;
    }
    icmp_header& icmp = icmp_header_of(skb);
    bool discovering_mtu = inet_of(*sk).pmtudisc != IP_PMTUDISC_DONT;
    // Without path MTU discovery, a datagram too large for the path is no error of the sock's.
    if (icmp.type == ICMP_DEST_UNREACH && icmp.code == ICMP_FRAG_NEEDED && !discovering_mtu)
        return;
    icmp_error_report report;
    if (!icmp_read_error(icmp, discovering_mtu, report))
        return;
    if (!inet_of(*sk).recverr) {
        if (!report.hard || sk->state != TCP_ESTABLISHED)
            return;
    } else {
        ip_icmp_error(*sk, skb, report.error, uh.dest, report.info, quoted.payload() + sizeof(udp_header));
    }
    sock_report_error(*sk, report.error);
}

const transport_ops udp_transport_ops = {
    .close = udp_close,
    .connect = udp_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .backlog_rcv = udp_queue_datagram,
    .hash = udp_hash_sock,
    .unhash = udp_unhash_sock,
    .get_port = udp_get_port,
    .name = "UDP",
};

void udp_proc_init()
{
    create_proc_info_entry("udp", 0, proc_net, proc_info<udp_proc_read>);
}
