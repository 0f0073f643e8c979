// Acknowledgements: the send window, the write queue's acknowledged head, the congestion window, and
// duplicate ACKs with fast retransmit and recovery, helped by what SACK blocks report.
//
// Runs on input, in the receive soft interrupt or for the process that holds the sock.
#include <kavro/core/log.h>
#include <kavro/net/ipv4/tcp.h>

namespace {

// What an acknowledgement did.
inline constexpr int ack_carried_data = tcp_ack_flag::data;
inline constexpr int ack_window_update = tcp_ack_flag::window_update;
inline constexpr int ack_new_data = tcp_ack_flag::data_acked;
inline constexpr int ack_retransmitted_data = tcp_ack_flag::retrans_data_acked;
inline constexpr int ack_syn = tcp_ack_flag::syn_acked;

// So many duplicate ACKs, or segments SACKed beyond the first hole, tell of a loss rather than of
// reordering.
inline constexpr u32 fast_retransmit_threshold = 3;

// Stops a pending timer, and drops the sock reference that it held.
void stop_timer(sock& sk, kernel_timer& timer)
{
    bh_guard soft;
    if (del_timer(timer))
        sock_put(sk);
}

void update_send_window(sock& sk, tcp_protinfo& tp, tcp_header& th, u32 seq, u32 ack, int& flag)
{
    // Only a segment newer than the one that last set the window may set it again.
    if (!(seq_before(tp.snd_wl1, seq) || (seq == tp.snd_wl1 && !seq_before(ack, tp.snd_wl2))))
        return;
    u32 window = static_cast<u32>(th.window.value()) << tp.snd_wscale;
    // Only a new acknowledgement or a wider window is news; a narrower one is still taken.
    if (tp.snd_wl2 != ack || window > tp.snd_wnd)
        flag |= ack_window_update;
    if (window != tp.snd_wnd) {
        tp.snd_wnd = window;
        if (skb_queue_empty(tp.out_of_order_queue) && !tp.urg_data)
            tcp_fast_path_on(tp);
        if (window > tp.max_window) {
            tp.max_window = window;
            tcp_sync_mss(sk, tp.pmtu_cookie);
        }
    }
    tp.snd_wl1 = seq;
    tp.snd_wl2 = ack;
}

void take_rtt_sample(sock& sk, tcp_protinfo& tp, int flag, int acked, u32 sample)
{
    if (!(acked & (ack_new_data | ack_syn)))
        return;
    if (tp.saw_tstamp) {
        tcp_ack_timestamp_rtt(sk, tp, flag | acked);
        return;
    }
    // Without a timestamp, only a segment sent once dates its acknowledgement.
    if (tp.retransmits) {
        if (tp.packets_out == 0) {
            tp.retransmits = 0;
            tp.fackets_out = 0;
            tp.retrans_out = 0;
        }
        return;
    }
    if (acked & ack_retransmitted_data)
        return;
    tp.backoff = 0;
    tcp_rtt_estimator(tp, sample);
    tcp_set_rto(tp);
    tcp_bound_rto(tp);
}

void rearm_retransmit_timer(sock& sk, tcp_protinfo& tp, int acked)
{
    if (tp.packets_out == 0) {
        stop_timer(sk, tp.retransmit_timer);
        return;
    }
    if (!(acked & ack_new_data))
        return;
    skbuff* head = skb_peek(sk.write_queue);
    if (!head) {
        printk("Sucks! packets_out=%d, sk=%p, %d\n", tp.packets_out, &sk, sk.state);
        return;
    }
    if (tp.retransmits) {
        tcp_xmit_retransmit_queue(sk);
        tcp_reset_xmit_timer(sk, tcp_timer_retransmit, tp.rto);
    } else {
        s32 left = static_cast<s32>(tp.rto - (jiffies - tcp_cb(*head).when));
        tcp_reset_xmit_timer(sk, tcp_timer_retransmit, left > 0 ? left : 1);
    }
}

} // namespace

int tcp_clean_retransmit_queue(sock& sk, u32 ack, u32& seq, u32& sample)
{
    tcp_protinfo& tp = tcp_of(sk);
    int acked = 0;
    if (tp.retrans_head && !seq_before(ack, tcp_cb(*tp.retrans_head).end_seq))
        tp.retrans_head = nullptr;
    while (skbuff* skb = skb_peek(sk.write_queue)) {
        if (skb == tp.send_head)
            break;
        tcp_skb_cb& cb = tcp_cb(*skb);
        // A segment acknowledged in part stays whole.
        if (seq_after(cb.end_seq, ack))
            break;
        if (cb.sacked & tcp_sacked::retrans && tp.retrans_out)
            tp.retrans_out--;
        if (cb.flags & tcp_flag::syn) {
            acked |= ack_syn;
            tp.retrans_head = nullptr;
        } else {
            acked |= ack_new_data;
            if (cb.sacked & tcp_sacked::retrans)
                acked |= ack_retransmitted_data;
            if (tp.fackets_out)
                tp.fackets_out--;
        }
        tp.packets_out--;
        seq = cb.seq;
        sample = jiffies - cb.when;
        __skb_unlink(*skb).reset();
    }
    return acked;
}

void tcp_cong_avoid(tcp_protinfo& tp)
{
    if (tp.snd_cwnd <= tp.snd_ssthresh) {
        // Slow start: one more segment for each one acknowledged.
        if (tp.snd_cwnd < tp.snd_cwnd_clamp)
            tp.snd_cwnd++;
    } else if (tp.snd_cwnd_cnt >= tp.snd_cwnd) {
        // Congestion avoidance: one more segment for each window acknowledged.
        if (tp.snd_cwnd < tp.snd_cwnd_clamp)
            tp.snd_cwnd++;
        tp.snd_cwnd_cnt = 0;
    } else {
        tp.snd_cwnd_cnt++;
    }
}

void tcp_ack_probe(sock& sk, u32 ack)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (!tp.send_head)
        return;
    if (seq_before(ack + tp.snd_wnd, tcp_cb(*tp.send_head).end_seq)) {
        if (tp.packets_out == 0)
            tcp_reset_xmit_timer(sk, tcp_timer_probe,
                                 min<u32>(tcp_backed_off(tp.rto, tp.backoff), tcp_rto_max));
        return;
    }
    // The window opened: the data goes as soon as the ACK has been processed.
    tp.backoff = 0;
    stop_timer(sk, tp.probe_timer);
}

void tcp_fast_retransmit(sock& sk, u32 ack, int not_duplicate)
{
    tcp_protinfo& tp = tcp_of(sk);
    skbuff* head = skb_peek(sk.write_queue);
    if (ack == tp.snd_una && tp.packets_out && !not_duplicate) {
        if (!tp.high_seq || seq_after(ack, tp.high_seq)) {
            tp.dup_acks++;
            if (tp.fackets_out > fast_retransmit_threshold || tp.dup_acks == fast_retransmit_threshold) {
                s32 in_flight = static_cast<s32>(tp.packets_out - tp.fackets_out + tp.retrans_out);
                s32 outstanding = static_cast<s32>((tp.snd_nxt - ack) / tp.mss_cache);
                s32 half = min(min(outstanding, in_flight), static_cast<s32>(tp.snd_cwnd)) / 2;
                tp.snd_ssthresh = min<u32>(max(half, s32(tcp_min_ssthresh)), tp.snd_cwnd_clamp);
                tp.snd_cwnd_cnt = 0;
                tp.snd_cwnd = tp.snd_ssthresh + fast_retransmit_threshold;
                tp.high_seq = tp.snd_nxt;
                if (tp.fackets_out)
                    tcp_fack_retransmit(sk);
                else if (head)
                    tcp_retransmit_skb(sk, head);
                tcp_reset_xmit_timer(sk, tcp_timer_retransmit, tp.rto);
            }
        } else if (++tp.dup_acks > fast_retransmit_threshold) {
            // Each further duplicate says a segment left the network.
            if (tp.fackets_out)
                tcp_fack_retransmit(sk);
            else
                tp.snd_cwnd++;
        }
        return;
    }
    if (!tp.high_seq)
        return;
    if (!seq_before(ack, tp.high_seq) || not_duplicate & ack_carried_data) {
        if (tp.dup_acks > fast_retransmit_threshold)
            tp.snd_cwnd = tp.snd_ssthresh;
        tp.dup_acks = 0;
        if (!seq_before(ack, tp.high_seq)) {
            tp.high_seq = 0;
            tp.fackets_out = 0;
        }
    } else if (tp.dup_acks >= fast_retransmit_threshold) {
        if (tp.fackets_out) {
            tcp_fack_retransmit(sk);
        } else if (ack != tp.snd_una && seq_before(ack, tp.high_seq) && head) {
            // A partial acknowledgement: the next hole is at the head now.
            tcp_retransmit_skb(sk, head);
            tcp_reset_xmit_timer(sk, tcp_timer_retransmit, tp.rto);
        }
    }
}

void tcp_mark_sacked(sock& sk, const tcp_sack_block_wire* blocks, int count)
{
    tcp_protinfo& tp = tcp_of(sk);
    for (int i = 0; i < count; i++) {
        u32 start = blocks[i].start_seq.value();
        u32 end = blocks[i].end_seq.value();
        u32 from_head = 0;
        for (skbuff& skb : sk.write_queue) {
            if (&skb == tp.send_head)
                break;
            from_head++;
            tcp_skb_cb& cb = tcp_cb(skb);
            if (seq_after(cb.seq, end))
                break;
            if (seq_before(cb.seq, start) || seq_after(cb.end_seq, end))
                continue;
            // A block that repeats an earlier one must not count the same segment twice.
            if (!(cb.sacked & tcp_sacked::acked)) {
                cb.sacked |= tcp_sacked::acked;
                if (cb.sacked & tcp_sacked::retrans && tp.retrans_out)
                    tp.retrans_out--;
            }
            tp.fackets_out = max(tp.fackets_out, from_head);
        }
    }
}

int tcp_ack(sock& sk, tcp_header& th, u32 seq, u32 ack, size_t length)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (sk.state == TCP_CLOSE)
        return 1;
    if (seq_after(ack, tp.snd_nxt) || seq_before(ack, tp.snd_una)) {
        if (sk.debug)
            printk("<7>Ack ignored %u %u\n", ack, tp.snd_nxt);
        return 0;
    }
    int flag = length != th.length() ? ack_carried_data : 0;
    update_send_window(sk, tp, th, seq, ack, flag);

    sk.err_soft = 0;
    tp.probes_out = 0;
    tp.rcv_tstamp = jiffies;

    u32 freed_seq = 0;
    u32 sample = 0;
    int acked = tcp_clean_retransmit_queue(sk, ack, freed_seq, sample);
    if (tp.probe_timer.pending())
        tcp_ack_probe(sk, ack);
    // Retransmitted data acknowledged without SACK says nothing about the path.
    if (acked & ack_new_data && !(acked & ack_retransmitted_data && !tp.fackets_out && !tp.retransmits))
        tcp_cong_avoid(tp);
    take_rtt_sample(sk, tp, flag, acked, sample);
    rearm_retransmit_timer(sk, tp, acked);

    int not_duplicate = flag & (ack_carried_data | ack_window_update);
    if ((ack == tp.snd_una && tp.packets_out && !not_duplicate) || tp.high_seq)
        tcp_fast_retransmit(sk, ack, not_duplicate);
    else
        tp.dup_acks = 0;

    // Progress shows that the next hop forwards what we send.
    if (!(ack == tp.snd_una && (not_duplicate || th.fin())))
        dst_confirm(sk.dst_cache);
    tp.snd_una = ack;
    return 1;
}
