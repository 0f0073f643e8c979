// The end of a passive open. A listener keeps half-open connections as small requests in its SYN queue;
// the segment that completes the handshake makes the child sock, which waits on the accept queue.
//
// Runs in the receive soft interrupt, or from the listener's backlog, never while another process holds
// the listener. The buffer stays the caller's.
#include <kavro/core/log.h>
#include <kavro/core/time.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/net/ipv4/tcp.h>

#include "tcp_input.h"

namespace {

inline constexpr u8 handshake_flags = tcp_flag::syn | tcp_flag::rst | tcp_flag::ack;

// The seconds since a request's timestamp was taken, as far as its retransmissions tell: at least 3,
// and saturated where PAWS would not compare with it any more.
long request_timestamp_age(const open_request& request)
{
    constexpr unsigned saturating_shift = 20; // 3 << 20 seconds is more than 24 days
    return request.retrans < saturating_shift ? 3L << request.retrans : tcp_paws_idle_seconds;
}

tcp_kept_timestamp_check check_timestamp(const open_request& request, tcp_header& th)
{
    return tcp_check_kept_timestamp(th, request.ts_recent, xtime.tv_sec - request_timestamp_age(request));
}

bool in_request_window(const open_request& request, const tcp_skb_cb& cb)
{
    u32 left = request.rcv_isn + 1;
    u32 right = left + request.rcv_wnd;
    return cb.seq == left || (seq_after(cb.end_seq, left) && seq_before(cb.seq, right)) ||
           (cb.seq == cb.end_seq && cb.seq == right);
}

// Takes the request out of the SYN queue. The queue's timer runs only while the queue holds requests.
void unlink_request(sock& listener, open_request& request, open_request** link)
{
    tcp_listen_queue& queue = *tcp_of(listener).listen_queue;
    *link = request.dl_next;
    if (--queue.qlen == 0)
        tcp_delete_keepalive_timer(listener);
    if (!request.retrans)
        queue.qlen_young--;
}

void embryonic_reset(sock& listener, skbuff& skb, open_request& request, open_request** link, u8 flags)
{
    tcp_ext_statistics->EmbryonicRsts++;
    if (!(flags & tcp_flag::rst))
        request.ops->send_reset(skb);
    unlink_request(listener, request, link);
    tcp_openreq_free(request);
}

// The child starts as a copy of the listener, with everything that links it to others made afresh.
void make_fresh(sock& child)
{
    construct<sock_common>(static_cast<sock_common*>(&child));
    construct<sock_lock>(&child.lock);
    skb_queue* queues[] = {&child.backlog, &child.receive_queue, &child.write_queue, &child.error_queue};
    for (skb_queue* queue : queues)
        skb_queue_head_init(*queue);
    child.rmem_alloc = 0;
    child.wmem_alloc = 0;
    child.optmem_alloc = 0;
    child.socket = nullptr;
    child.waitq = nullptr;
    child.dst_cache = nullptr;
    child.peer = nullptr;
    child.timer = {};
    child.ack_backlog = 0;
    child.max_ack_backlog = 0;
    child.unlinked = false;

    // Its IP options come from the request, and it belongs to no multicast group.
    inet_protinfo& inet = inet_of(child);
    inet.opt = nullptr;
    inet.mc_list = nullptr;

    tcp_protinfo& tp = tcp_of(child);
    construct<tcp_user_copy>(&tp.ucopy);
    skb_queue_head_init(tp.out_of_order_queue);
    tp.retransmit_timer = {};
    tp.delack_timer = {};
    tp.probe_timer = {};
    tp.listen_queue = nullptr;
    tp.accept_queue = nullptr;
    tp.bind_bucket = nullptr;
}

void start_connection(tcp_protinfo& tp, const open_request& request, skbuff& skb)
{
    tp.pred_flags = 0;
    tp.rcv_nxt = request.rcv_isn + 1;
    tp.snd_nxt = tp.snd_una = tp.snd_sml = request.snt_isn + 1;
    tp.ack = {};
    if (skb.len >= tcp_default_mss)
        tp.ack.last_seg_size = u16(min<u32>(skb.len, max_of<u16>));
    tp.snd_wl1 = request.rcv_isn;
    tp.snd_wl2 = request.snt_isn;
    tp.mdev = tp.rto = tcp_timeout_init;
    tp.retransmits = 0;
    tp.backoff = 0;
    tp.srtt = 0;
    tp.packets_out = 0;
    tp.fackets_out = 0;
    tp.retrans_out = 0;
    tp.high_seq = 0;
    tp.snd_cwnd_cnt = 0;
    tp.dup_acks = 0;
    tp.snd_ssthresh = tcp_infinite_ssthresh;
    tp.snd_cwnd = tcp_initial_cwnd;
    tp.send_head = nullptr;
    tp.retrans_head = nullptr;
    tp.rcv_wup = tp.copied_seq = request.rcv_isn + 1;
    tp.write_seq = request.snt_isn + 1;
    tp.saw_tstamp = 0;
    tp.probes_out = 0;
    tp.syn_seq = tp.fin_seq = request.rcv_isn;
    tp.urg_data = 0;
}

void take_request_options(tcp_protinfo& tp, const open_request& request, tcp_header& th)
{
    tp.tstamp_ok = request.tstamp_ok;
    tp.sack_ok = request.sack_ok;
    if (tp.sack_ok)
        tp.num_sacks = 0;
    tp.window_clamp = request.window_clamp;
    tp.rcv_wnd = request.rcv_wnd;
    tp.wscale_ok = request.wscale_ok;
    if (tp.wscale_ok) {
        tp.snd_wscale = request.snd_wscale;
        tp.rcv_wscale = request.rcv_wscale;
    } else {
        tp.snd_wscale = tp.rcv_wscale = 0;
        tp.window_clamp = min(tp.window_clamp, tcp_unscaled_window_limit);
    }
    tp.snd_wnd = tp.max_window = u32(th.window) << tp.snd_wscale;
    if (tp.tstamp_ok) {
        tp.ts_recent = request.ts_recent;
        tp.ts_recent_stamp = xtime.tv_sec;
        tp.tcp_header_len = tcp_min_header_length + TCPOLEN_TSTAMP_ALIGNED;
    } else {
        tp.ts_recent_stamp = 0;
        tp.tcp_header_len = tcp_min_header_length;
    }
    tp.mss_clamp = request.mss;
}

} // namespace

sock* tcp_check_open_request(sock& listener, skbuff& skb, open_request& request, open_request** link)
{
    tcp_protinfo& tp = tcp_of(listener);
    tcp_header& th = tcp_header_of(skb);
    tcp_skb_cb& cb = tcp_cb(skb);
    u8 flags = th.flags & handshake_flags;
    tcp_kept_timestamp_check stamp = check_timestamp(request, th);

    // The peer did not hear our SYN-ACK.
    if (cb.seq == request.rcv_isn && flags == tcp_flag::syn && !stamp.rejected) {
        request.ops->rtx_syn_ack(listener, request, nullptr);
        return nullptr;
    }

    if (stamp.rejected || !in_request_window(request, cb)) {
        if (!(flags & tcp_flag::rst))
            request.ops->send_ack(skb, request);
        if (stamp.rejected)
            tcp_ext_statistics->PAWSEstab++;
        return nullptr;
    }

    if (stamp.seen && !seq_after(cb.seq, request.rcv_isn + 1))
        request.ts_recent = stamp.value;
    if (cb.seq == request.rcv_isn)
        flags &= ~tcp_flag::syn;
    if (flags & (tcp_flag::rst | tcp_flag::syn)) {
        embryonic_reset(listener, skb, request, link, flags);
        return nullptr;
    }
    if (!(flags & tcp_flag::ack))
        return nullptr;
    if (cb.ack_seq != request.snt_isn + 1)
        return &listener;
    // A listener that defers accepting waits for the first data.
    if (tp.defer_accept && cb.end_seq == request.rcv_isn + 1) {
        request.acked = 1;
        return nullptr;
    }

    sock* child = tp.af_specific->syn_recv_sock(listener, skb, request, nullptr);
    if (!child) {
        if (sysctl_tcp_abort_on_overflow) {
            embryonic_reset(listener, skb, request, link, flags);
        } else {
            // It stays in the SYN queue; a later ACK may find room.
            request.acked = 1;
        }
        return nullptr;
    }
    unlink_request(listener, request, link);
    request.sk = child;
    listener.ack_backlog++;
    request.dl_next = tp.accept_queue;
    tp.accept_queue = &request;
    return child;
}

sock* tcp_create_child(sock& listener, open_request& request, skbuff& skb)
{
    sock* child = sk_alloc(AF_INET, MEM_ATOMIC);
    if (!child)
        return nullptr;
    // Options, callbacks and the address-family parts are the listener's.
    child->~sock();
    __builtin_memcpy(static_cast<void*>(child), static_cast<const void*>(&listener), sizeof(sock));
    make_fresh(*child);
    share_charged_user(*child, listener);
    child->daddr = listener.daddr;
    child->rcv_saddr = listener.rcv_saddr;
    child->num = listener.num;
    child->bound_ifindex = listener.bound_ifindex;
    child->state = TCP_SYN_RECV;
    child->reuse = listener.reuse;
    child->sport = listener.sport;
    child->family = listener.family;
    child->dport = request.rmt_port;
    child->eof_seen = false;
    child->owner = 0;
    child->write_space = tcp_write_space;
    child->err = 0;
    child->priority = 0;

    tcp_protinfo& tp = tcp_of(*child);
    start_connection(tp, request, skb);
    tcp_init_xmit_timers(*child);
    if (child->keepalive)
        tcp_reset_keepalive_timer(*child,
                                  tp.keepalive_time ? tp.keepalive_time : u32(sysctl_tcp_keepalive_time));
    take_request_options(tp, request, tcp_header_of(skb));
    return child;
}

int tcp_child_process(sock& listener, sock& child, skbuff& skb)
{
    if (child.lock.users) {
        sk_add_backlog(child, share_ref(&skb));
        return 0;
    }
    sock_state state = child.state;
    int verdict = tcp_rcv_state_process(child, skb, tcp_header_of(skb), skb.len);
    // The handshake is complete: accept may take the child.
    if (state == TCP_SYN_RECV && child.state != state)
        listener.data_ready(listener, 0);
    return verdict;
}
