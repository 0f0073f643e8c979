// Segments for a connection in any state but ESTABLISHED: the listener's SYN, the answer to our SYN and
// the simultaneous open, the end of the handshake, and the closing states; with the acceptability and
// PAWS tests and the reset that both receive paths share.
//
// Runs in the receive soft interrupt, or for the sock's owner from its backlog. The caller keeps its
// reference to the buffer; a queue that keeps the buffer takes one of its own. A result of 1 asks the
// caller to answer the segment with a reset.
#include <kavro/core/log.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/net/ipv4/tcp.h>

#include "tcp_input.h"

namespace {

// A reset for a timestamp older than the one kept is believed only for so long.
inline constexpr long paws_reset_seconds = 60;

void settle_options(tcp_protinfo& tp)
{
    if (!tp.wscale_ok) {
        tp.snd_wscale = tp.rcv_wscale = 0;
        tp.window_clamp = min(tp.window_clamp, tcp_unscaled_window_limit);
    }
    tp.tcp_header_len = tp.tstamp_ok ? tcp_min_header_length + TCPOLEN_TSTAMP_ALIGNED : tcp_min_header_length;
}

void estimate_peer_mss(sock& sk, tcp_protinfo& tp)
{
    tcp_sync_mss(sk, tp.pmtu_cookie);
    u32 mss = sk.dst_cache ? sk.dst_cache->advmss : tp.mss_cache;
    tp.ack.rcv_mss = u16(clamp<u32>(mss, tcp_min_rcv_mss, tcp_default_mss));
}

void tell_connected(sock& sk)
{
    if (sk.dead)
        return;
    sk.state_change(sk);
    sock_wake_async(sk.socket, async_event::any, POLL_OUT);
}

// Our FIN is acknowledged; an orphan waits for the peer's in a TIME-WAIT bucket, or on a timer when the
// wait is long. 1 when the orphan was ended and the segment is to be answered with a reset.
int fin_wait1_acked(sock& sk, tcp_protinfo& tp, tcp_header& th, const tcp_skb_cb& cb, bool& done)
{
    tcp_set_state(sk, TCP_FIN_WAIT2);
    sk.shutdown |= shut::send;
    dst_confirm(sk.dst_cache);
    if (!sk.dead) {
        sk.state_change(sk);
        return 0;
    }
    if (tp.linger2 < 0 || tcp_has_new_data(tp, cb, th)) {
        tcp_done(sk);
        done = true;
        return 1;
    }
    int time = tcp_fin_time(sk);
    if (time > int(tcp_timewait_length)) {
        tcp_reset_keepalive_timer(sk, time - tcp_timewait_length);
    } else if (th.fin() || sk.lock.users) {
        tcp_reset_keepalive_timer(sk, time);
    } else {
        tcp_time_wait(sk, TCP_FIN_WAIT2, time);
        done = true;
    }
    return 0;
}

// Once our FIN is acknowledged the closing states move on. True when the sock is finished with the
// segment, `verdict` then being the result for the caller.
bool our_fin_acked(sock& sk, tcp_protinfo& tp, tcp_header& th, const tcp_skb_cb& cb, int& verdict)
{
    if (tp.snd_una != tp.write_seq)
        return false;
    bool done = false;
    switch (sk.state) {
    case TCP_FIN_WAIT1:
        verdict = fin_wait1_acked(sk, tp, th, cb, done);
        return done;
    case TCP_CLOSING:
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        verdict = 0;
        return true;
    case TCP_LAST_ACK:
        tcp_save_route_metrics(sk);
        tcp_done(sk);
        verdict = 0;
        return true;
    default:
        return false;
    }
}

} // namespace

int tcp_sequence_acceptable(const tcp_protinfo& tp, u32 seq, u32 end_seq)
{
    u32 right_edge = tp.rcv_wup + tp.rcv_wnd;
    if (tp.rcv_wnd && seq_after(end_seq, tp.rcv_nxt) && seq_before(seq, right_edge))
        return 1;
    // An empty segment at the right edge of a closed window.
    return seq == right_edge && right_edge == end_seq;
}

int tcp_paws_check(const tcp_protinfo& tp, bool reset)
{
    if (!seq_before(tp.rcv_tsval, tp.ts_recent))
        return 0;
    long now = xtime.tv_sec;
    if (now >= tp.ts_recent_stamp + tcp_paws_idle_seconds)
        return 0;
    return !reset || now < tp.ts_recent_stamp + paws_reset_seconds;
}

tcp_kept_timestamp_check tcp_check_kept_timestamp(tcp_header& th, u32 ts_recent, long ts_recent_stamp)
{
    tcp_kept_timestamp_check stamp;
    if (th.length() <= tcp_min_header_length)
        return stamp;
    tcp_protinfo scratch{};
    tcp_parse_timestamp(th, scratch);
    if (!scratch.saw_tstamp)
        return stamp;
    scratch.ts_recent = ts_recent;
    scratch.ts_recent_stamp = ts_recent_stamp;
    stamp.seen = true;
    stamp.value = scratch.rcv_tsval;
    stamp.rejected = tcp_paws_check(scratch, th.rst());
    return stamp;
}

void tcp_reset(sock& sk)
{
    switch (sk.state) {
    case TCP_SYN_SENT:
        sk.err = ECONNREFUSED;
        break;
    case TCP_CLOSE_WAIT:
        sk.err = EPIPE;
        break;
    case TCP_CLOSE:
        return;
    default:
        sk.err = ECONNRESET;
        break;
    }
    if (!sk.dead)
        sk.error_report(sk);
    tcp_done(sk);
}

int tcp_rcv_syn_sent(sock& sk, skbuff& skb, tcp_header& th, size_t length)
{
    tcp_protinfo& tp = tcp_of(sk);
    tcp_skb_cb& cb = tcp_cb(skb);
    tcp_parse_options(&sk, th, tp, false);

    if (!th.ack()) {
        if (th.rst())
            return 0;
        if (tp.ts_recent_stamp && tp.saw_tstamp && tcp_paws_check(tp, false))
            return 0;
        if (!th.syn())
            return 0;
        // Both sides sent a SYN at once: answer it, and wait for the ACK of ours.
        tcp_set_state(sk, TCP_SYN_RECV);
        if (tp.saw_tstamp)
            tcp_store_ts_recent(tp);
        tp.rcv_nxt = tp.rcv_wup = cb.seq + 1;
        tp.snd_wnd = tp.max_window = th.window;
        tp.snd_wl1 = cb.seq;
        tp.syn_seq = cb.seq;
        settle_options(tp);
        estimate_peer_mss(sk, tp);
        tcp_send_synack(sk);
        return 0;
    }

    if (cb.ack_seq != tp.snd_nxt)
        return 1;
    if (tp.saw_tstamp) {
        if (!tp.rcv_tsecr) {
            // An echo of 0 dates nothing; the peer's own timestamp still counts.
            tp.saw_tstamp = 0;
            if (th.syn())
                tcp_store_ts_recent(tp);
        } else if (seq_after(tp.rcv_tsecr, jiffies) || seq_before(tp.rcv_tsecr, tp.syn_stamp)) {
            if (net_ratelimit())
                printk("<7>TCP: synsent reject.\n");
            tcp_ext_statistics->PAWSActive++;
            return 1;
        }
    }
    if (th.rst()) {
        tcp_reset(sk);
        return 0;
    }
    if (!th.syn())
        return 0;

    tp.snd_wl1 = cb.seq;
    tcp_ack(sk, th, cb.seq, cb.ack_seq, length);
    tp.rcv_nxt = tp.rcv_wup = cb.seq + 1;
    tp.snd_wnd = th.window;
    tp.snd_wl1 = cb.seq;
    tp.snd_wl2 = cb.ack_seq;
    tp.fin_seq = cb.seq;
    tp.syn_seq = cb.seq;
    tcp_set_state(sk, TCP_ESTABLISHED);
    settle_options(tp);
    if (tp.saw_tstamp)
        tcp_store_ts_recent(tp);
    estimate_peer_mss(sk, tp);
    tcp_load_route_metrics(sk);
    if (sk.keepalive)
        tcp_reset_keepalive_timer(sk, tp.keepalive_time ? tp.keepalive_time : u32(sysctl_tcp_keepalive_time));
    tp.copied_seq = tp.rcv_nxt;
    tp.pred_flags = be32(u32(tp.tcp_header_len) << 26 | u32{tcp_flag::ack} << 16 | tp.snd_wnd);
    tell_connected(sk);

    if (!tp.write_pending) {
        tcp_send_ack(sk);
        return -1;
    }
    // A writer waits for the connection: its data can carry the ACK, unless it takes longer than this.
    tp.ack.pending = 1;
    tp.ack.lrcvtime = jiffies;
    tcp_enter_quickack_mode(tp);
    tp.ack.ato = tcp_delack_min;
    tcp_reset_xmit_timer(sk, tcp_timer_delayed_ack, tcp_delack_min);
    return 0;
}

namespace {

// The tests that a segment of a synchronised connection passes before its ACK counts: PAWS, the window,
// a reset, a SYN inside the window. True when the sock is finished with the segment, `verdict` then being
// the result for the caller.
bool rejects_segment(sock& sk, tcp_protinfo& tp, const tcp_skb_cb& cb, tcp_header& th, size_t length,
                     int& verdict)
{
    verdict = 0;
    if (tcp_read_options(sk, tp, th) && tcp_paws_rejects(tp, cb, th)) {
        tcp_send_ack(sk);
        return true;
    }
    if (!tcp_segment_acceptable(tp, cb)) {
        // A reset out of the window may be forged: it must not end the connection.
        if (th.rst())
            return true;
        // What the peer acknowledges into a closed window counts, and may end a close: else the
        // connection would wait in its closing state with nothing left to time out.
        if (sk.state != TCP_SYN_RECV && tcp_ack_in_closed_window(sk, tp, cb, th, length) &&
            our_fin_acked(sk, tp, th, cb, verdict))
            return true;
        verdict = 0;
        tcp_ext_statistics->DelayedACKLost++;
        tcp_enter_quickack_mode(tp);
        tcp_send_ack(sk);
        return true;
    }
    if (th.rst()) {
        tcp_reset(sk);
        return true;
    }
    tcp_note_timestamp(tp, cb);
    if (th.syn() && cb.seq != tp.syn_seq) {
        tcp_reset(sk);
        verdict = 1;
        return true;
    }
    return !th.ack();
}

// The ACK completes the handshake, or may finish a close. True when the sock is finished with the segment,
// `verdict` then being the result for the caller.
bool take_ack(sock& sk, tcp_protinfo& tp, const tcp_skb_cb& cb, tcp_header& th, size_t length, int& verdict)
{
    int acceptable = tcp_ack(sk, th, cb.seq, cb.ack_seq, length);
    if (sk.state != TCP_SYN_RECV)
        return our_fin_acked(sk, tp, th, cb, verdict);
    if (!acceptable) {
        if (sk.debug)
            printk("<7>bad ack\n");
        verdict = 1;
        return true;
    }
    tcp_set_state(sk, TCP_ESTABLISHED);
    tp.copied_seq = tp.rcv_nxt;
    tell_connected(sk);
    tp.snd_una = cb.ack_seq;
    tp.snd_wnd = u32(th.window) << tp.snd_wscale;
    tp.snd_wl1 = cb.seq;
    tp.snd_wl2 = cb.ack_seq;
    if (tp.saw_tstamp && !tp.srtt)
        tcp_ack_timestamp_rtt(sk, tp, tcp_ack_flag::syn_acked);
    tcp_load_route_metrics(sk);
    tcp_fast_path_on(tp);
    return false;
}

int take_urgent_and_data(sock& sk, tcp_protinfo& tp, skbuff& skb, tcp_header& th, size_t length)
{
    const tcp_skb_cb& cb = tcp_cb(skb);
    tcp_urgent(sk, skb, th);
    switch (sk.state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
        // Nothing counts after the peer's FIN.
        if (!seq_before(cb.seq, tp.fin_seq))
            break;
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        // A reader that has gone cannot take new data: the peer must learn that it was lost.
        if (sk.shutdown.has(shut::receive) && tcp_has_new_data(tp, cb, th)) {
            tcp_reset(sk);
            return 1;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
        tcp_data(share_ref(&skb), sk, length);
        break;
    default:
        break;
    }
    if (sk.state != TCP_CLOSE) {
        if (tp.send_head)
            tcp_data_send_check(sk);
        tcp_ack_send_check(sk, true);
    }
    return 0;
}

} // namespace

int tcp_rcv_state_process(sock& sk, skbuff& skb, tcp_header& th, size_t length)
{
    tcp_protinfo& tp = tcp_of(sk);
    tcp_skb_cb& cb = tcp_cb(skb);
    tp.saw_tstamp = 0;

    switch (sk.state) {
    case TCP_CLOSE:
        return 0;
    case TCP_LISTEN:
        if (th.ack())
            return 1;
        if (th.syn() && tp.af_specific->conn_request(sk, skb) < 0)
            return 1;
        return 0; // data on a SYN is not used
    case TCP_SYN_SENT: {
        int verdict = tcp_rcv_syn_sent(sk, skb, th, length);
        if (verdict >= 0)
            return verdict;
        break;
    }
    default:
        if (int verdict;
            rejects_segment(sk, tp, cb, th, length, verdict) || take_ack(sk, tp, cb, th, length, verdict))
            return verdict;
        break;
    }
    return take_urgent_and_data(sk, tp, skb, th, length);
}
