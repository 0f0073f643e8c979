// Opening TCP connections over IPv4: the active open, a listener's SYN queue of open requests, the child
// sock of a completed handshake, the per-sock set-up and tear-down, re-routing, and the peers' timestamps
// that let TIME-WAIT be cut short.
//
// The SYN queue changes only in the receive soft interrupt, in the listener's backlog and in its SYN-ACK
// timer, each with no process holding the listener. Refusals are silent towards the peer and counted.
#include <kavro/chardev/random.h>
#include <kavro/core/time.h>
#include <kavro/net/ipv4/inet_peer.h>
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/tcp.h>

namespace {

inline constexpr long peer_stamp_lifetime = 60; // seconds
inline constexpr u32 synack_timeout = 3 * HZ;
inline constexpr int buffer_overhead = 324; // per segment, for sizing a child's buffers

long now_seconds()
{
    return xtime.tv_sec;
}

u32 synq_hash(ip_address remote, be16 port)
{
    u32 h = remote.raw() ^ port.raw();
    h ^= h >> 16;
    h ^= h >> 8;
    return h & (tcp_synq_chains - 1);
}

ref<dst_cache_entry> route_out(ip_address next_hop, ip_address source, u8 tos, int oif, int& error)
{
    rt_cache_entry* route = nullptr;
    error = ip_route_output(route, next_hop, source, tos, oif);
    return error ? nullptr : adopt_ref<dst_cache_entry>(route);
}

u16 bounded_rcv_mss(u32 advmss)
{
    return u16(clamp<u32>(advmss, tcp_min_rcv_mss, tcp_default_mss));
}

// The peer's last timestamp, remembered across connections when recycling is on.
inet_peer* route_peer(rt_cache_entry& route)
{
    if (!route.peer)
        rt_bind_peer(route, false);
    return route.peer;
}

} // namespace

int tcp_v4_connect(sock& sk, const socket_address& address)
{
    const sockaddr_in* in = address.as<sockaddr_in>();
    if (!in)
        return -EINVAL;
    if (in->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    tcp_protinfo& tp = tcp_of(sk);
    inet_protinfo& inet = inet_of(sk);
    const ip_stored_options* opt = inet.opt;
    bool source_routed = opt && opt->srr_offset;
    ip_address destination = in->sin_addr;
    ip_address next_hop = destination;
    if (source_routed) {
        if (!destination)
            return -EINVAL;
        next_hop = opt->first_hop;
    }

    u8 tos = inet_route_tos(sk);
    int error;
    ref<dst_cache_entry> route = route_out(next_hop, sk.saddr, tos, sk.bound_ifindex, error);
    if (!route)
        return error;
    if (!next_hop || !sk.saddr) {
        rt_cache_entry& first = route_of(*route);
        ip_address hop = first.rt_dst;
        ip_address source = first.rt_src;
        route = nullptr;
        route = route_out(hop, source, tos, sk.bound_ifindex, error);
        if (!route)
            return error;
    }
    rt_cache_entry& rt = route_of(*route);
    if (rt.rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST))
        return -ENETUNREACH;
    sk_dst_set(sk, move(route));
    if (!source_routed)
        destination = rt.rt_dst;

    auto give_up = [&](int failure) {
        sk_dst_reset(sk);
        sk.dport = 0;
        return failure;
    };
    skb_ref syn = sock_wmalloc(sk, tcp_control_buffer_size, false, sk.allocation);
    if (!syn)
        return give_up(-ENOBUFS);

    if (!sk.saddr)
        sk.saddr = rt.rt_src;
    sk.rcv_saddr = sk.saddr;

    // Timestamps remembered for another peer mean nothing to this one.
    if (tp.ts_recent_stamp && sk.daddr != destination) {
        tp.ts_recent = 0;
        tp.ts_recent_stamp = 0;
        tp.write_seq = 0;
    }
    if (sysctl_tcp_tw_recycle && !tp.ts_recent_stamp && rt.rt_dst == destination)
        if (inet_peer* peer = route_peer(rt);
            peer && long(peer->tcp_ts_stamp) + peer_stamp_lifetime >= now_seconds()) {
            tp.ts_recent_stamp = peer->tcp_ts_stamp;
            tp.ts_recent = peer->tcp_ts;
        }

    sk.dport = in->sin_port;
    sk.daddr = destination;
    if (!tp.write_seq)
        tp.write_seq =
            secure_tcp_sequence_number(sk.saddr.raw(), sk.daddr.raw(), sk.sport.raw(), sk.dport.raw());
    tp.ext_header_len = opt ? opt->optlen : 0;
    tp.mss_clamp = tcp_default_mss;
    tcp_forget_agreed_options(tp);

    if (int failed = tcp_start_connect(sk, move(syn)))
        return give_up(failed);
    return 0;
}

dst_cache_entry* tcp_v4_route_req(sock& listener, open_request& request)
{
    const ip_stored_options* opt = request.opt;
    ip_address hop = ip_first_hop(opt, request.rmt_addr);
    int error;
    ref<dst_cache_entry> route =
        route_out(hop, request.loc_addr, inet_route_tos(listener), listener.bound_ifindex, error);
    if (route && opt && opt->strict_route && route_of(*route).rt_dst != route_of(*route).rt_gateway)
        route = nullptr;
    if (!route)
        ip_statistics->OutNoRoutes++;
    return route.detach();
}

int tcp_v4_send_synack(sock& listener, open_request& request, dst_cache_entry* given)
{
    ref<dst_cache_entry> route = adopt_ref(given ? given : tcp_v4_route_req(listener, request));
    if (!route)
        return -1;
    skb_ref skb = tcp_build_synack(listener, route.get(), request);
    if (!skb)
        return -1;
    tcp_header& th = tcp_header_of(*skb);
    th.check = csum_fold(csum_pseudo_header(request.loc_addr, request.rmt_addr, u16(skb->len), IPPROTO_TCP,
                                            csum_partial(th.bytes(), skb->len, 0)));
    int sent = ip_build_and_send_pkt(move(skb), listener, request.rmt_addr, request.opt);
    return sent == NET_XMIT_CN ? 0 : sent;
}

void tcp_v4_or_send_ack(skbuff& skb, open_request& request)
{
    tcp_v4_send_ack(skb, request.snt_isn + 1, request.rcv_isn + 1, request.rcv_wnd, request.ts_recent);
}

void tcp_v4_or_free(open_request& request)
{
    kfree(exchange(request.opt, nullptr));
}

constinit const open_request_ops or_ipv4 = {
    .family = AF_INET,
    .rtx_syn_ack = tcp_v4_send_synack,
    .send_ack = tcp_v4_or_send_ack,
    .destructor = tcp_v4_or_free,
    .send_reset = tcp_v4_send_reset,
};

void tcp_v4_synq_add(sock& listener, open_request& request)
{
    tcp_listen_queue& lq = *tcp_of(listener).listen_queue;
    u32 chain = synq_hash(request.rmt_addr, request.rmt_port);
    request.retrans = 0;
    request.sk = nullptr;
    request.index = u8(chain);
    request.expires = jiffies + synack_timeout;
    request.dl_next = lq.syn_table[chain];
    lq.syn_table[chain] = &request;
    if (lq.qlen++ == 0)
        tcp_reset_keepalive_timer(listener, synack_timeout);
    lq.qlen_young++;
}

open_request* tcp_v4_find_req(tcp_listen_queue& lq, ip_address remote, be16 remote_port, ip_address local,
                              open_request**& link)
{
    for (open_request** place = &lq.syn_table[synq_hash(remote, remote_port)]; *place;
         place = &(*place)->dl_next) {
        open_request& request = **place;
        if (request.rmt_port == remote_port && request.rmt_addr == remote && request.loc_addr == local) {
            link = place;
            return &request;
        }
    }
    return nullptr;
}

open_request* tcp_v4_search_req(tcp_protinfo& tp, ipv4_header& ip, tcp_header& header, open_request**& link)
{
    if (!tp.listen_queue)
        return nullptr;
    open_request* request = tcp_v4_find_req(*tp.listen_queue, ip.saddr, header.source, ip.daddr, link);
    if (request)
        net_assert(!request->sk, "req->sk == NULL", "tcp_ipv4");
    return request;
}

namespace {

struct syn_admission {
    sock& listener;
    skbuff& skb;
    open_request* request = nullptr;
    ref<dst_cache_entry> route = nullptr;

    // Every refusal frees what was made, and counts once.
    int refuse()
    {
        if (request)
            tcp_openreq_free(*request);
        tcp_statistics->AttemptFails++;
        return 0;
    }
};

// Whether an old duplicate SYN of a connection whose peer's timestamps we remember is refused; `known`
// tells that the peer was found, which exempts it from the reserve of the queue's last quarter.
bool stale_timestamp(syn_admission& a, const ipv4_header& ip, const tcp_header& th, bool& known)
{
    a.route = adopt_ref(tcp_v4_route_req(a.listener, *a.request));
    if (!a.route)
        return false;
    inet_peer* peer = route_peer(route_of(*a.route));
    if (!peer || peer->v4daddr != ip.saddr)
        return false;
    known = true;
    if (now_seconds() < long(peer->tcp_ts_stamp) + peer_stamp_lifetime &&
        s32(peer->tcp_ts - a.request->ts_recent) > 1) {
        printk(KERN_DEBUG "TW_REC: reject openreq %u/%u %08x/%u\n", peer->tcp_ts, a.request->ts_recent,
               u32(ip.saddr), unsigned(u16(th.source)));
        tcp_ext_statistics->PAWSPassive++;
        return true;
    }
    return false;
}

// With SYN cookies off, the last quarter of the queue is kept for peers known to be alive.
bool reserved_for_known_peers(syn_admission& a, const tcp_listen_queue& lq)
{
    if (sysctl_tcp_syncookies)
        return false;
    if (sysctl_tcp_max_syn_backlog - lq.qlen >= sysctl_tcp_max_syn_backlog >> 2)
        return false;
    if (a.route) {
        rt_cache_entry& rt = route_of(*a.route);
        if (rt.rtt || (rt.peer && rt.peer->tcp_ts_stamp))
            return false;
    }
    return true;
}

} // namespace

int tcp_v4_conn_request(sock& listener, skbuff& skb)
{
    tcp_protinfo& tp = tcp_of(listener);
    tcp_listen_queue& lq = *tp.listen_queue;
    ipv4_header& ip = ip_header(skb);
    tcp_header& th = tcp_header_of(skb);
    // Not 0 only for a SYN that reopens a connection in TIME-WAIT, with the sequence to use.
    u32 isn = tcp_cb(skb).when;
    syn_admission a = {listener, skb};

    if (route_of(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return a.refuse();
    if ((lq.qlen >> lq.max_qlen_log) && !isn)
        return a.refuse();
    if (listener.ack_backlog > listener.max_ack_backlog && lq.qlen_young > 1)
        return a.refuse();
    a.request = tcp_open_request_cache.alloc(MEM_ATOMIC);
    if (!a.request)
        return a.refuse();
    open_request& req = *a.request;
    req.ops = &or_ipv4;

    tcp_protinfo scratch;
    scratch.user_mss = tp.user_mss;
    scratch.mss_clamp = tcp_default_mss;
    tcp_parse_options(nullptr, th, scratch, false);
    if (scratch.saw_tstamp && scratch.rcv_tsval == 0) {
        // A timestamp of 0 is no timestamp.
        scratch.saw_tstamp = 0;
        scratch.tstamp_ok = 0;
    }
    req.rcv_wnd = 0;
    req.rcv_isn = tcp_cb(skb).seq;
    req.mss = scratch.mss_clamp;
    req.ts_recent = scratch.saw_tstamp ? scratch.rcv_tsval : 0;
    req.tstamp_ok = scratch.tstamp_ok;
    req.sack_ok = scratch.sack_ok;
    req.snd_wscale = scratch.snd_wscale;
    req.wscale_ok = scratch.wscale_ok;
    req.acked = 0;
    req.rmt_port = th.source;
    req.loc_addr = ip.daddr;
    req.rmt_addr = ip.saddr;
    if (ip_options_of(skb).optlen) {
        auto* echoed = static_cast<ip_stored_options*>(kmalloc(sizeof(ip_stored_options), MEM_ATOMIC));
        if (echoed) {
            construct<ip_stored_options>(echoed);
            if (ip_options_echo(*echoed, skb) == 0)
                req.opt = echoed;
            else
                kfree(echoed);
        }
    }

    if (!isn) {
        bool known = false;
        if (scratch.saw_tstamp && sysctl_tcp_tw_recycle && stale_timestamp(a, ip, th, known))
            return a.refuse();
        if (!known && reserved_for_known_peers(a, lq)) {
            if (net_ratelimit())
                printk(KERN_DEBUG "TCP: drop open request from %08x/%u\n", u32(ip.saddr),
                       unsigned(u16(th.source)));
            return a.refuse();
        }
        isn = secure_tcp_sequence_number(ip.daddr.raw(), ip.saddr.raw(), th.dest.raw(), th.source.raw());
    }
    req.snt_isn = isn;
    if (tcp_v4_send_synack(listener, req, a.route.detach()))
        return a.refuse();
    tcp_v4_synq_add(listener, req);
    return 0;
}

sock* tcp_v4_syn_recv_sock(sock& listener, skbuff& skb, open_request& request, dst_cache_entry* given)
{
    ref<dst_cache_entry> route = adopt_ref(given);
    auto fail = [] {
        tcp_ext_statistics->ListenDrops++;
        return static_cast<sock*>(nullptr);
    };
    if (listener.ack_backlog > listener.max_ack_backlog) {
        tcp_ext_statistics->ListenOverflows++;
        return fail();
    }
    if (!route)
        route = adopt_ref(tcp_v4_route_req(listener, request));
    if (!route)
        return fail();
    sock* made = tcp_create_child(listener, request, skb);
    if (!made)
        return fail();

    sock& child = *made;
    tcp_protinfo& tp = tcp_of(child);
    inet_protinfo& inet = inet_of(child);
    dst_cache_entry& dst = *route;
    // The copy of the listener shares none of its links, routes or options.
    child.hash_node = {};
    child.bind_node = {};
    child.dst_cache = route.detach();
    child.daddr = request.rmt_addr;
    child.saddr = child.rcv_saddr = request.loc_addr;
    inet.opt = exchange(request.opt, nullptr);
    inet.mc_index = route_of(skb)->rt_iif;
    inet.mc_ttl = ip_header(skb).ttl;
    tp.ext_header_len = inet.opt ? inet.opt->optlen : 0;

    tcp_sync_mss(child, dst.pmtu);
    tp.ack.rcv_mss = bounded_rcv_mss(dst.advmss);
    tp.advmss = u16(dst.advmss);
    int rcv_wanted = 3 * (tp.advmss + buffer_overhead);
    if (child.rcvbuf < rcv_wanted)
        child.rcvbuf = min(rcv_wanted, sysctl_rmem_max);
    int snd_wanted = 3 * (tp.mss_clamp + buffer_overhead);
    if (child.sndbuf < snd_wanted)
        child.sndbuf = min(snd_wanted, sysctl_wmem_max);

    bh_guard soft;
    __tcp_v4_hash(child);
    tcp_bind_bucket* tb = tcp_of(listener).bind_bucket;
    tb->owners.push_front(child);
    tp.bind_bucket = tb;
    return &child;
}

sock* tcp_v4_listen_find(sock& listener, skbuff& skb)
{
    tcp_protinfo& tp = tcp_of(listener);
    tcp_header& th = tcp_header_of(skb);
    ipv4_header& ip = ip_header(skb);
    open_request** link = nullptr;
    if (open_request* request = tcp_v4_search_req(tp, ip, th, link))
        return tcp_check_open_request(listener, skb, *request, link);
    if (!tp.accept_queue)
        return &listener;
    sock_common* entry =
        tcp_v4_lookup_established(ip.saddr, th.source, ip.daddr, th.dest, route_of(skb)->rt_iif);
    if (!entry)
        return &listener;
    if (entry->state == TCP_TIME_WAIT) {
        tcp_tw_put(tw_bucket(*entry));
        return nullptr;
    }
    // The established table keeps the child alive; the caller takes no reference from here.
    sock& child = full_sock(*entry);
    sock_put(child);
    return &child;
}

namespace {

// Gives the peer's record a timestamp that is newer, or one that has gone stale and is replaced.
void remember(inet_peer& peer, u32 ts_recent, long ts_recent_stamp)
{
    if (s32(peer.tcp_ts - ts_recent) <= 0 || (long(peer.tcp_ts_stamp) + peer_stamp_lifetime < now_seconds() &&
                                              long(peer.tcp_ts_stamp) <= ts_recent_stamp)) {
        peer.tcp_ts_stamp = u32(ts_recent_stamp);
        peer.tcp_ts = ts_recent;
    }
}

} // namespace

int tcp_v4_remember_stamp(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (sk.dst_cache) {
        rt_cache_entry& rt = route_of(*sk.dst_cache);
        if (rt.rt_dst == sk.daddr) {
            if (!rt.peer)
                rt_bind_peer(rt, true);
            if (!rt.peer)
                return 0;
            remember(*rt.peer, tp.ts_recent, tp.ts_recent_stamp);
            return 1;
        }
    }
    inet_peer* peer = inet_peer_find(sk.daddr, true);
    if (!peer)
        return 0;
    remember(*peer, tp.ts_recent, tp.ts_recent_stamp);
    inet_peer_release(*peer);
    return 1;
}

int tcp_v4_tw_remember_stamp(tcp_tw_bucket& tw)
{
    inet_peer* peer = inet_peer_find(tw.daddr, true);
    if (!peer)
        return 0;
    remember(*peer, tw.ts_recent, tw.ts_recent_stamp);
    inet_peer_release(*peer);
    return 1;
}

int tcp_v4_init_sock(sock& sk)
{
    tcp_protinfo& tp = *construct<tcp_protinfo>(&sk.transport_info);
    tcp_init_xmit_timers(sk);
    tp.rto = tcp_timeout_init;
    tp.mdev = tcp_timeout_init;
    tp.snd_cwnd = tcp_initial_cwnd;
    tp.snd_cwnd_clamp = tcp_no_cwnd_clamp;
    tp.mss_cache = tcp_default_mss;
    tp.snd_ssthresh = tcp_infinite_ssthresh;
    sk.state = TCP_CLOSE;
    sk.write_space = tcp_write_space;
    sk.apply_keepalive = tcp_apply_keepalive;
    tp.af_specific = &ipv4_specific;
    return 0;
}

void tcp_v4_destroy_sock(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    tcp_clear_xmit_timers(sk);
    skb_queue_purge(sk.write_queue);
    skb_queue_purge(tp.out_of_order_queue);
    skb_queue_purge(tp.ucopy.prequeue);
    tp.send_head = nullptr;
    tp.retrans_head = nullptr;
    if (tp.bind_bucket)
        tcp_release_port(sk);
}

// The source of a connection never changes here: only a lost route is looked up again.
int tcp_v4_rebuild_header(sock& sk)
{
    if (sk_dst_check(sk))
        return 0;
    inet_protinfo& inet = inet_of(sk);
    ip_address hop = ip_first_hop(inet.opt, sk.daddr);
    int error;
    ref<dst_cache_entry> route = route_out(hop, sk.saddr, inet_route_tos(sk), sk.bound_ifindex, error);
    if (!route) {
        sk.err_soft = -error;
        sk.error_report(sk);
        return -1;
    }
    sk_dst_set(sk, move(route));
    return 0;
}

void tcp_v4_addr2sockaddr(sock& sk, socket_address& address)
{
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr = sk.daddr;
    in.sin_port = sk.dport;
    address.assign(in);
}
