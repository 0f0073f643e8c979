// Where IPv4 hands TCP its segments and its ICMP errors, and where TCP answers without a connection:
// resets and bare ACKs go out through one control sock made at boot.
//
// The receive path runs in the network soft interrupt. A sock that a process holds gets its segments on
// the backlog; one whose reader waits for data gets them on the prequeue. Every lookup reference taken
// here is dropped before the routine returns.
#include <kavro/lib/scope_exit.h>
#include <kavro/net/ipv4/icmp.h>
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/tcp.h>

namespace {

// Short segments are summed at once; longer ones while their data is copied to the reader.
inline constexpr size_t tcp_summed_at_once = 68;
inline constexpr size_t tcp_reply_timestamp_length = TCPOLEN_TSTAMP_ALIGNED;

inode tcp_control_inode;
sock* tcp_ctl_socket = nullptr;

bool sum_fails(skbuff& skb)
{
    return skb.csum_state != csum_state::verified && csum_fold(csum_partial(skb.data, skb.len, skb.checksum));
}

u32 pseudo_sum(const ipv4_header& ip, size_t length)
{
    return csum_pseudo_header(ip.saddr, ip.daddr, u16(length), IPPROTO_TCP, 0);
}

// The sequence that acknowledges all the segment occupies.
u32 end_of(const skbuff& skb, const tcp_header& th)
{
    return u32(th.seq) + th.syn() + th.fin() + skb.len - th.length();
}

void send_reply(skbuff& received, const u8* header, size_t length)
{
    ipv4_header& ip = ip_header(received);
    ip_reply_args args = {.header = {header, length},
                          .csum = csum_pseudo_header(ip.daddr, ip.saddr, u16(length), IPPROTO_TCP, 0),
                          .csum_offset = offsetof(tcp_header, check)};
    ip_send_reply(*tcp_ctl_socket, received, args);
    tcp_statistics->OutSegs++;
}

// A reader waits for this sock's data: it takes the segment itself. One segment is always let in, even
// when it alone is more than the buffer allows: else a buffer shrunk below a segment would take none.
void prequeue(sock& sk, skb_ref skb)
{
    tcp_protinfo& tp = tcp_of(sk);
    tp.ucopy.memory += skb->mem_charge;
    if (tp.ucopy.memory > 2 * sk.rcvbuf && tp.ucopy.prequeue.qlen) {
        tp.ucopy.memory -= skb->mem_charge;
        tcp_ext_statistics->TCPPrequeueDropped++;
        return;
    }
    __skb_queue_tail(tp.ucopy.prequeue, move(skb));
    if (tp.ucopy.prequeue.qlen == 1 && sk.waitq)
        wake_queue_interruptible(*sk.waitq);
}

// What a segment for a TIME-WAIT bucket comes to: the sock to go on with, or null when it is done with.
// `answer_reset` asks for a reset from no sock.
sock* settle_time_wait(tcp_tw_bucket& tw, skbuff& skb, tcp_header& th, bool& answer_reset)
{
    if (sum_fails(skb)) {
        tcp_statistics->InErrs++;
        tcp_tw_put(tw);
        return nullptr;
    }
    switch (tcp_tw_process(tw, skb, th, skb.len)) {
    case TCP_TW_SUCCESS:
        return nullptr;
    case TCP_TW_RST:
        answer_reset = true;
        return nullptr;
    case TCP_TW_ACK:
        tcp_v4_timewait_ack(tw, skb);
        return nullptr;
    case TCP_TW_SYN: {
        // A new connection may take the place of the old one.
        ipv4_header& ip = ip_header(skb);
        if (sock* listener = tcp_v4_lookup_listener(ip.daddr, th.dest, route_of(skb)->rt_iif)) {
            tcp_tw_deschedule(tw);
            tcp_tw_kill(tw);
            tcp_tw_put(tw);
            return listener;
        }
        tcp_v4_timewait_ack(tw, skb);
        return nullptr;
    }
    }
    return nullptr;
}

} // namespace

int tcp_v4_csum_setup(skbuff& skb)
{
    ipv4_header& ip = ip_header(skb);
    switch (skb.csum_state) {
    case csum_state::by_device:
        if (csum_fold(csum_pseudo_header(ip.saddr, ip.daddr, u16(skb.len), IPPROTO_TCP, skb.checksum))) {
            printk(KERN_DEBUG "hw tcp v4 csum failed\n");
            return -1;
        }
        skb.csum_state = csum_state::verified;
        return 0;
    case csum_state::verified:
        return 0;
    case csum_state::none:
        break;
    }
    u32 pseudo = pseudo_sum(ip, skb.len);
    if (skb.len <= tcp_summed_at_once) {
        if (csum_fold(csum_partial(skb.data, skb.len, pseudo)))
            return -1;
        skb.csum_state = csum_state::verified;
    } else {
        // Summing the segment from here completes the check.
        skb.checksum = u16(~csum_fold(pseudo));
    }
    return 0;
}

void tcp_v4_send_check(sock& sk, tcp_header& header, size_t length, skbuff& skb)
{
    header.check = 0;
    u32 sum = csum_partial(header.bytes(), header.length(), skb.checksum);
    header.check = csum_fold(csum_pseudo_header(sk.saddr, sk.daddr, u16(length), IPPROTO_TCP, sum));
}

void tcp_v4_send_reset(skbuff& skb)
{
    tcp_header& th = tcp_header_of(skb);
    if (th.rst() || route_of(skb)->rt_type != RTN_LOCAL)
        return;
    tcp_header reply = {};
    reply.source = th.dest;
    reply.dest = th.source;
    reply.set_length(sizeof reply);
    reply.flags = tcp_flag::rst;
    if (th.ack()) {
        reply.seq = th.ack_seq;
    } else {
        reply.flags |= tcp_flag::ack;
        reply.ack_seq = end_of(skb, th);
    }
    send_reply(skb, reply.bytes(), sizeof reply);
    tcp_statistics->OutRsts++;
}

void tcp_v4_send_ack(skbuff& skb, u32 seq, u32 ack, u32 window, u32 ts)
{
    tcp_header& th = tcp_header_of(skb);
    struct {
        tcp_header header;
        u8 options[tcp_reply_timestamp_length];
    } reply = {};
    size_t length = sizeof(tcp_header);
    if (ts) {
        u8* at = reply.options;
        at[0] = TCPOPT_NOP;
        at[1] = TCPOPT_NOP;
        at[2] = TCPOPT_TIMESTAMP;
        at[3] = TCPOLEN_TIMESTAMP;
        store_unaligned<be32>(at + 4, be32(jiffies));
        store_unaligned<be32>(at + 8, be32(ts));
        length += tcp_reply_timestamp_length;
    }
    reply.header.source = th.dest;
    reply.header.dest = th.source;
    reply.header.seq = seq;
    reply.header.ack_seq = ack;
    reply.header.set_length(length);
    reply.header.flags = tcp_flag::ack;
    reply.header.window = u16(min(window, tcp_unscaled_window_limit));
    send_reply(skb, reply.header.bytes(), length);
}

void tcp_v4_timewait_ack(tcp_tw_bucket& tw, skbuff& skb)
{
    tcp_v4_send_ack(skb, tw.snd_nxt, tw.rcv_nxt, tw.rcv_wnd >> tw.rcv_wscale, tw.ts_recent);
    tcp_tw_put(tw);
}

int tcp_v4_rcv(skb_ref skb, size_t)
{
    if (skb->packet_class != packet_class::host)
        return 0;
    skb_pull(*skb, skb->transport_header - skb->data);
    tcp_statistics->InSegs++;

    // The data offset must cover the fixed header and lie within the segment.
    if (skb->len < sizeof(tcp_header) || tcp_header_of(*skb).length() < sizeof(tcp_header) ||
        tcp_header_of(*skb).length() > skb->len || tcp_v4_csum_setup(*skb) < 0) {
        tcp_statistics->InErrs++;
        return 0;
    }
    tcp_header& th = tcp_header_of(*skb);
    tcp_skb_cb& cb = tcp_cb(*skb);
    cb.seq = th.seq;
    cb.end_seq = end_of(*skb, th);
    cb.ack_seq = th.ack_seq;
    cb.when = 0;
    skb->used = false;

    ipv4_header& ip = ip_header(*skb);
    sock_common* entry = tcp_v4_lookup(ip.saddr, th.source, ip.daddr, th.dest, route_of(*skb)->rt_iif);
    bool answer_reset = !entry;
    if (entry && entry->state == TCP_TIME_WAIT)
        entry = settle_time_wait(tw_bucket(*entry), *skb, th, answer_reset);
    if (!entry) {
        if (!answer_reset)
            return 0;
        if (sum_fails(*skb))
            tcp_statistics->InErrs++;
        else
            tcp_v4_send_reset(*skb);
        return 0;
    }

    sock& sk = full_sock(*entry);
    if (sk.lock.users)
        sk_add_backlog(sk, move(skb));
    else if (tcp_of(sk).ucopy.task)
        prequeue(sk, move(skb));
    else
        tcp_v4_do_rcv(sk, move(skb));
    sock_put(sk);
    return 0;
}

int tcp_v4_do_rcv(sock& sk, skb_ref skb)
{
    ip_statistics->InDelivers++;
    tcp_header& th = tcp_header_of(*skb);
    size_t length = skb->len;
    bool reset;
    if (sk.state == TCP_ESTABLISHED) {
        reset = tcp_rcv_established(sk, *skb, th, length);
    } else if (sum_fails(*skb)) {
        tcp_statistics->InErrs++;
        return 0;
    } else if (sk.state == TCP_LISTEN) {
        sock* owner = tcp_v4_listen_find(sk, *skb);
        if (!owner)
            return 0;
        reset =
            owner == &sk ? tcp_rcv_state_process(sk, *skb, th, length) : tcp_child_process(sk, *owner, *skb);
    } else {
        reset = tcp_rcv_state_process(sk, *skb, th, length);
    }
    if (reset)
        tcp_v4_send_reset(*skb);
    return 0;
}

namespace {

// A source quench halves the window once a round trip, as a loss would.
void quench(tcp_protinfo& tp)
{
    if (tp.high_seq && !seq_before(tp.high_seq, tp.snd_nxt))
        return;
    u32 flight = (tp.snd_nxt - tp.snd_una) / tp.mss_cache;
    u32 in_flight = tp.packets_out - tp.fackets_out + tp.retrans_out;
    u32 ssthresh = min(min(flight, in_flight), tp.snd_cwnd) / 2;
    tp.snd_ssthresh = min<u32>(max(ssthresh, tcp_min_ssthresh), tp.snd_cwnd_clamp);
    tp.snd_cwnd_cnt = 0;
    tp.snd_cwnd = tp.snd_ssthresh;
    tp.high_seq = tp.snd_nxt;
}

// A router could not forward a segment unfragmented: the path's MTU shrinks, and what was sent too large
// goes again in smaller segments.
void path_mtu_shrank(sock& sk, const icmp_header& icmp)
{
    dst_cache_entry* route = sk_dst_check(sk);
    if (!route)
        return;
    u32 mtu = icmp.next_hop_mtu();
    rt_update_pmtu(*route, mtu);
    if (mtu < route->pmtu && ip_dont_fragment(sk, *route))
        sk.err_soft = EMSGSIZE;
    if (inet_of(sk).pmtudisc != IP_PMTUDISC_DONT && tcp_of(sk).pmtu_cookie > route->pmtu) {
        tcp_sync_mss(sk, route->pmtu);
        tcp_pmtu_retransmit(sk);
    }
}

// Acts on the messages that change how the connection sends; gives the error that the others report, or 0.
int icmp_error_for(sock& sk, const icmp_header& icmp, bool held)
{
    switch (icmp.type) {
    case ICMP_SOURCE_QUENCH:
        if (!held)
            quench(tcp_of(sk));
        return 0;
    case ICMP_PARAMETERPROB:
        return EPROTO;
    case ICMP_TIME_EXCEEDED:
        return EHOSTUNREACH;
    case ICMP_DEST_UNREACH:
        if (icmp.code >= icmp_unreach_codes)
            return 0;
        if (icmp.code == ICMP_FRAG_NEEDED) {
            if (!held && sk.state != TCP_LISTEN)
                path_mtu_shrank(sk, icmp);
            return 0;
        }
        return icmp_unreach_errno[icmp.code].error;
    default:
        return 0;
    }
}

// The quoted segment is our SYN-ACK: its destination is the peer, whose half-open request is dropped.
void drop_open_request(sock& listener, const ipv4_header& quoted, const tcp_header& th)
{
    tcp_listen_queue* lq = tcp_of(listener).listen_queue;
    open_request** link = nullptr;
    open_request* request = lq ? tcp_v4_find_req(*lq, quoted.daddr, th.dest, quoted.saddr, link) : nullptr;
    if (!request)
        return;
    net_assert(!request->sk, "req->sk == NULL", "tcp_ipv4");
    if (u32(th.seq) != request->snt_isn) {
        tcp_ext_statistics->OutOfWindowIcmps++;
        return;
    }
    *link = request->dl_next;
    if (--lq->qlen == 0)
        tcp_delete_keepalive_timer(listener);
    if (request->retrans == 0)
        lq->qlen_young--;
    tcp_openreq_free(*request);
}

// A connection still opening gives up; an open one reports the error only when it asked to hear of them, and
// otherwise keeps it as a soft error for a later failure to name.
void report_icmp_error(sock& sk, int error, bool held, const tcp_header& th, bool flags_known)
{
    switch (sk.state) {
    case TCP_SYN_SENT:
    case TCP_SYN_RECV:
        if (flags_known && !(th.flags & tcp_flag::syn))
            return;
        if (held) {
            sk.err_soft = error;
            return;
        }
        tcp_statistics->AttemptFails++;
        sk.err = error;
        sk.error_report(sk);
        tcp_done(sk);
        return;
    default:
        if (!held && inet_of(sk).recverr) {
            sk.err = error;
            sk.error_report(sk);
        } else {
            sk.err_soft = error;
        }
    }
}

// The quoted header has only its ports and sequence for sure; its flags when `flags_known`.
void answer_icmp(sock& sk, const icmp_header& icmp, const ipv4_header& quoted, const tcp_header& th,
                 bool flags_known, bool held)
{
    int error = icmp_error_for(sk, icmp, held);
    if (!error)
        return;
    if (sk.state == TCP_LISTEN) {
        if (!held && !(flags_known && !(th.flags & (tcp_flag::syn | tcp_flag::ack))))
            drop_open_request(sk, quoted, th);
        return;
    }
    report_icmp_error(sk, error, held, th, flags_known);
}

} // namespace

void tcp_v4_err(skbuff& skb, ipv4_header& quoted, size_t length)
{
    size_t ihl = quoted.length();
    if (length < ihl + 8) {
        icmp_statistics->InErrors++;
        return;
    }
    // Only the ports and the sequence are sure to be there.
    tcp_header& th = header_at<tcp_header>(quoted.payload());
    bool flags_known = length >= ihl + offsetof(tcp_header, window);
    icmp_header& icmp = icmp_header_of(skb);
    int dif = route_of(skb) ? route_of(skb)->rt_iif : 0;

    sock_common* entry = tcp_v4_lookup(quoted.daddr, th.dest, quoted.saddr, th.source, dif);
    if (!entry) {
        icmp_statistics->InErrors++;
        return;
    }
    if (entry->state == TCP_TIME_WAIT) {
        tcp_tw_put(tw_bucket(*entry));
        return;
    }
    sock& sk = full_sock(*entry);
    scope_exit release([&] { sock_put(sk); });
    tcp_protinfo& tp = tcp_of(sk);
    bool held = sk.lock.users;
    if (held)
        tcp_ext_statistics->LockDroppedIcmps++;
    if (sk.state == TCP_CLOSE)
        return;
    u32 seq = th.seq;
    if (sk.state != TCP_LISTEN && seq - tp.snd_una > tp.snd_nxt - tp.snd_una) {
        tcp_ext_statistics->OutOfWindowIcmps++;
        return;
    }

    answer_icmp(sk, icmp, quoted, th, flags_known, held);
}

void tcp_v4_init()
{
    tcp_ctl_socket = inet_control_sock(tcp_control_inode, IPPROTO_TCP);
    if (!tcp_ctl_socket)
        panic("Failed to create the TCP control socket.\n");
    tcp_ctl_socket->allocation = MEM_ATOMIC;
    inet_of(*tcp_ctl_socket).ttl = 255;
    tcp_proc_init();
}
