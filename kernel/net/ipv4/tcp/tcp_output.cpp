// TCP output: which queued segment goes when, the header and options of every segment, the sending MSS and
// the offered window, splitting and merging queued segments, retransmission, and the control segments.
//
// The write queue holds each segment from the moment it is queued until it is acknowledged; `send_head`
// is the first never sent. IP is always handed a clone or a copy, so the queued buffer stays for
// retransmission. Callers hold the sock's lock, or run in a soft interrupt with no process holding it.
#include <kavro/core/sched.h>
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/tcp.h>

namespace {

// Caps the first window offered to a peer and nothing else: tcp_initial_window still derives the
// scale from the whole space, so later windows may grow past this value.
inline constexpr u32 tcp_initial_window_limit = 32767;
// A segment held back by Nagle or by a cork waits while its buffer has at least this many bytes
// free. With less room, more data could hardly join it, so it goes out.
inline constexpr size_t tcp_tailroom_worth_waiting_for = 32;
inline constexpr u32 tcp_ack_retry_interval = 20;

// Segments counted as sent, less the first `fackets_out` of the queue, which are taken to have
// left the network, plus those sent again. With 10 out, 3 passed by forward acknowledgement and 1
// retransmitted, 8 count against the congestion window.
u32 packets_in_flight(const tcp_protinfo& tp)
{
    return tp.packets_out - tp.fackets_out + tp.retrans_out;
}

// After an idle period the congestion window no longer reflects the path.
void restart_window(tcp_protinfo& tp)
{
    // The signed difference stays right when jiffies wraps. The minimum can only lower the window:
    // one already below the initial value stays as it is.
    if (tp.packets_out == 0 && s32(jiffies - tp.lsndtime) > s32(tp.rto))
        tp.snd_cwnd = min(tp.snd_cwnd, tcp_init_cwnd(tp));
}

// A running timer is left alone, so a stream of new segments cannot keep pushing back the timeout
// of the oldest one.
void arm_retransmit_unless_pending(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (!tp.retransmit_timer.pending())
        tcp_reset_xmit_timer(sk, tcp_timer_retransmit, tp.rto);
}

// Nothing is in flight to bring an ACK that would restart sending.
void arm_probe_if_idle(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (!tp.packets_out && !tp.probe_timer.pending())
        tcp_reset_xmit_timer(sk, tcp_timer_probe, tp.rto);
}

// The segment went out: it is in flight now.
void note_sent(sock& sk, skbuff& skb, unsigned mss)
{
    tcp_protinfo& tp = tcp_of(sk);
    // Call this only after a successful transmit: if it failed, `send_head` must still name the
    // segment, or it would be taken for sent and skipped. At the end of the queue `send_head`
    // becomes null.
    tp.send_head = skb_next(skb);
    tp.snd_nxt = tcp_cb(skb).end_seq;
    // Remembers where the last short segment ends; tcp_may_send_now compares this with `snd_una`
    // to learn whether a small segment is still unacknowledged.
    if (skb.len < mss)
        tp.snd_sml = tcp_cb(skb).end_seq;
    tp.packets_out++;
}

// Reserves the header room of a segment that carries no data, and fills in its record. A SYN or a FIN
// takes `length` 1 of the sequence space.
tcp_skb_cb& start_control_segment(skbuff& skb, u8 flags, u32 seq, u32 length)
{
    // Headers are pushed in front of the data later, so their room has to be set aside while the
    // buffer is still empty.
    skb_reserve(skb, tcp_header_room);
    tcp_skb_cb& cb = tcp_cb(skb);
    cb.flags = flags;
    cb.sacked = 0;
    cb.urg_ptr = 0;
    cb.seq = seq;
    cb.end_seq = seq + length;
    return cb;
}

// A buffer for a control segment, with the header room reserved; null without memory.
skb_ref control_segment(mem_flags priority, u8 flags, u32 seq)
{
    skb_ref skb = alloc_skb(tcp_control_buffer_size, priority);
    if (!skb)
        return nullptr;
    // Length 0 takes no sequence space: the ACKs, resets and probes built here are sent once and
    // not put on the write queue.
    start_control_segment(*skb, flags, seq, 0).when = jiffies;
    return skb;
}

// Stores in network byte order at any alignment and moves the caller's pointer past the word, so
// consecutive calls lay the options out back to back.
void put_word(u8*& at, u32 word)
{
    store_unaligned<be32>(at, be32(word));
    at += 4;
}

void put_bytes(u8*& at, u8 a, u8 b, u8 c, u8 d)
{
    at[0] = a;
    at[1] = b;
    at[2] = c;
    at[3] = d;
    at += 4;
}

// The options of a SYN or SYN-ACK. length() and write() must agree for every combination, because
// the header is sized by the first before the second fills it. With everything on, that is 4 bytes
// of MSS, 12 of timestamps and 4 of window scaling, 20 in all; SACK-permitted costs 4 bytes of its
// own only when timestamps are off.
struct syn_options {
    u16 mss;
    bool timestamps;
    bool sack;
    bool window_scaling;
    u8 window_shift;
    u32 tsval;
    u32 tsecr;

    size_t length() const
    {
        return TCPOLEN_MSS + (timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0) +
               (window_scaling ? TCPOLEN_WSCALE_ALIGNED : 0) +
               (sack && !timestamps ? TCPOLEN_SACKPERM_ALIGNED : 0);
    }

    // SACK-permitted shares its word with the timestamp's padding when both are there.
    void write(u8* at) const
    {
        store_unaligned<be16>(at, be16(u16(TCPOPT_MSS << 8 | TCPOLEN_MSS)));
        store_unaligned<be16>(at + 2, be16(mss));
        at += 4;
        if (timestamps) {
            if (sack)
                put_bytes(at, TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP);
            else
                put_bytes(at, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP);
            put_word(at, tsval);
            put_word(at, tsecr);
        } else if (sack) {
            put_bytes(at, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM);
        }
        if (window_scaling)
            put_bytes(at, TCPOPT_NOP, TCPOPT_WINDOW, TCPOLEN_WINDOW, window_shift);
    }
};

// What is offered follows the sysctls, not `tstamp_ok` or `sack_ok`, which
// write_established_options obeys. `when` is the stamp in the segment's record, so the timestamp
// option and the record hold the same time.
syn_options own_syn_options(sock& sk, u32 when)
{
    tcp_protinfo& tp = tcp_of(sk);
    return {.mss = u16(tcp_advertised_mss(sk)),
            .timestamps = sysctl_tcp_timestamps != 0,
            .sack = sysctl_tcp_sack != 0,
            .window_scaling = sysctl_tcp_window_scaling != 0,
            .window_shift = tp.rcv_wscale,
            .tsval = when,
            .tsecr = tp.ts_recent};
}

// Must fill exactly the room tcp_xmit_segment reserved: the timestamp part is counted in
// `tcp_header_len`, the SACK part in sack_option_length(). The leading NOPs keep the 32-bit values
// aligned. Two SACK blocks take 4 + 2 * 8 = 20 bytes.
void write_established_options(tcp_protinfo& tp, u8* at, u32 when)
{
    if (tp.tstamp_ok) {
        put_bytes(at, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP);
        put_word(at, when);
        put_word(at, tp.ts_recent);
    }
    if (tp.sack_ok && tp.num_sacks) {
        put_bytes(at, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK,
                  u8(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK * tp.num_sacks));
        for (int i = 0; i < tp.num_sacks; i++) {
            put_word(at, tp.selective_acks[i].start_seq);
            put_word(at, tp.selective_acks[i].end_seq);
        }
    }
}

// tcp_current_mss takes the same amount off the MSS. If the two differed, a full segment carrying
// SACK blocks would no longer match the path MTU.
size_t sack_option_length(const tcp_protinfo& tp)
{
    return tp.sack_ok && tp.num_sacks ? TCPOLEN_SACK_BASE_ALIGNED + TCPOLEN_SACK_PERBLOCK * tp.num_sacks : 0;
}

// The device queue dropped a segment: slow down, once for each recovery.
void slow_down_for_local_congestion(tcp_protinfo& tp)
{
    // `high_seq` holds the `snd_nxt` of the last reduction. Until new data moves `snd_nxt` past
    // it, further drops belong to the same episode and change nothing. A value of 0 counts as no
    // mark.
    if (tp.high_seq && !seq_before(tp.high_seq, tp.snd_nxt))
        return;
    u32 flight = (tp.snd_nxt - tp.snd_una) / tp.mss_cache;
    // Half of the smallest of three estimates. With 14600 bytes unacknowledged at an MSS of 1460
    // (10 segments), 8 counted in flight and a window of 12, the result is 4, which is then raised
    // to the minimum and capped by the clamp.
    u32 ssthresh = min(min(flight, packets_in_flight(tp)), tp.snd_cwnd) / 2;
    tp.snd_ssthresh = min<u32>(max(ssthresh, tcp_min_ssthresh), tp.snd_cwnd_clamp);
    tp.snd_cwnd_cnt = 0;
    tp.snd_cwnd = tp.snd_ssthresh;
    tp.high_seq = tp.snd_nxt;
}

} // namespace

// Consumes the buffer it is given: pushes and fills the TCP header, then hands the segment to IP.
// A null `skb` is accepted, so callers can pass the result of a clone straight in and get -ENOBUFS
// when memory ran out. The result is 0 when the segment counts as sent, negative on an error, and
// positive when it was dropped on the way out.
int tcp_xmit_segment(sock& sk, skb_ref skb)
{
    if (!skb)
        return -ENOBUFS;
    tcp_protinfo& tp = tcp_of(sk);
    tcp_skb_cb& cb = tcp_cb(*skb);
    bool syn = cb.flags & tcp_flag::syn;
    // Read before skb_push, which adds the header to `len` and would make a bare ACK look like
    // data.
    bool carries_data = skb->len != 0;

    syn_options options = {};
    size_t header_length;
    if (syn) {
        options = own_syn_options(sk, cb.when);
        header_length = sizeof(tcp_header) + options.length();
    } else {
        header_length = tp.tcp_header_len + sack_option_length(tp);
    }

    tcp_header& th = header_at<tcp_header>(skb_push(*skb, header_length));
    skb->transport_header = th.bytes();
    skb_set_owner_w(*skb, sk);

    th.source = sk.sport;
    th.dest = sk.dport;
    th.seq = cb.seq;
    th.ack_seq = tp.rcv_nxt;
    th.set_length(header_length);
    th.flags = cb.flags;
    th.check = 0;
    th.urg_ptr = cb.urg_ptr;
    if (syn) {
        // Windows of SYN segments are never scaled.
        th.window = u16(min(tp.rcv_wnd, tcp_unscaled_window_limit));
        options.write(th.options());
    } else {
        // tcp_select_window also records the offer in `rcv_wnd` and `rcv_wup`, so it is called
        // once, and only for a segment about to leave. Its result is already scaled down.
        th.window = u16(min(tcp_select_window(sk), tcp_unscaled_window_limit));
        write_established_options(tp, th.options(), cb.when);
    }
    // The checksum covers header and options, so nothing in them may change after this call.
    tp.af_specific->send_check(sk, th, skb->len, *skb);

    // Any segment with an ACK does the work of a delayed one, so the pending state is cleared and
    // the timer stopped. The timer's reference to the sock is dropped only if the timer was really
    // removed here. When the last quick ACK is used up, the delay starts again from its minimum.
    if (cb.flags & tcp_flag::ack) {
        if (tp.ack.quick) {
            if (--tp.ack.quick == 0)
                tp.ack.ato = tcp_delack_min;
        }
        tp.ack.pending = 0;
        tp.ack.rcv_segs = 0;
        tp.ack.blocked = 0;
        bh_guard soft;
        if (del_timer(tp.delack_timer))
            sock_put(sk);
    }
    if (carries_data) {
        if (tp.lsndtime - tp.ack.lrcvtime < tp.ack.ato)
            tp.ack.pingpong = 1;
        tp.lsndtime = jiffies;
    }

    tcp_statistics->OutSegs++;
    int sent = tp.af_specific->queue_xmit(move(skb));
    if (sent <= 0)
        return sent;
    // A positive result is local congestion, and the window shrinks whatever the code. NET_XMIT_CN
    // is still reported as 0, so the caller counts that segment as sent.
    slow_down_for_local_congestion(tp);
    return sent == NET_XMIT_CN ? 0 : sent;
}

// Turns a path MTU into the sending MSS and caches it. An MTU of 1500 less 20 bytes of IP and 20
// of TCP header gives 1460, and 1448 after 12 bytes of timestamps. The clamp is applied before IP
// and TCP options come off. The floor of 48 comes before the TCP options too, so the cached value
// can be lower than that.
int tcp_sync_mss(sock& sk, u32 pmtu)
{
    tcp_protinfo& tp = tcp_of(sk);
    int mss = int(pmtu) - tp.af_specific->net_header_len - int(sizeof(tcp_header));
    if (mss > tp.mss_clamp)
        mss = tp.mss_clamp;
    mss -= tp.ext_header_len;
    if (mss < 48)
        mss = 48;
    mss -= tp.tcp_header_len - int(sizeof(tcp_header));
    // At most half of the largest window the peer has offered, so that two segments fit in it: a
    // `max_window` of 1000 turns 1448 into 500. While `max_window` is 0 there is no such limit.
    if (tp.max_window && u32(mss) > tp.max_window / 2)
        mss = int(max(tp.max_window / 2, u32(int(ip_min_mtu) - tp.tcp_header_len)));
    // tcp_current_mss compares this with the route's MTU, and a difference makes it compute the
    // MSS anew.
    tp.pmtu_cookie = pmtu;
    tp.mss_cache = u16(mss);
    return mss;
}

// The cached MSS leaves out SACK blocks, because their number changes from one segment to the
// next; they come off here. One block costs 12 bytes, so 1448 becomes 1436.
unsigned tcp_current_mss(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    unsigned mss = tp.mss_cache;
    if (dst_cache_entry* route = sk.dst_cache; route && route->pmtu != tp.pmtu_cookie)
        mss = unsigned(tcp_sync_mss(sk, route->pmtu));
    if (tp.sack_ok && tp.num_sacks)
        mss -= TCPOLEN_SACK_BASE_ALIGNED + TCPOLEN_SACK_PERBLOCK * tp.num_sacks;
    return mss;
}

// A route can lower the advertised MSS but not raise it again: the smaller value is stored back in
// `advmss`.
unsigned tcp_advertised_mss(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (dst_cache_entry* route = sk.dst_cache; route && route->advmss < tp.advmss)
        tp.advmss = u16(route->advmss);
    return tp.advmss;
}

// Decides whether one queued segment may leave now: Nagle or cork first, then the congestion
// window, then the peer's window. A FIN passes the congestion window but must still fit the
// peer's. While a timeout is being recovered from (`retransmits` not 0) no new segment goes out.
bool tcp_may_send_now(sock& sk, skbuff& skb, unsigned mss, int nagle)
{
    tcp_protinfo& tp = tcp_of(sk);
    const tcp_skb_cb& cb = tcp_cb(skb);
    bool small = skb.len < mss && !(cb.flags & (tcp_flag::urg | tcp_flag::fin));
    // True while `snd_sml` lies above `snd_una` and not beyond `snd_nxt`. With 1000 acknowledged,
    // 3000 sent and the last short segment ending at 3000, another short one waits; once 3000 is
    // acknowledged it may go. The upper bound rejects an old mark that sequence wrap has made look
    // new.
    bool small_outstanding =
        tp.packets_out && seq_after(tp.snd_sml, tp.snd_una) && !seq_after(tp.snd_sml, tp.snd_nxt);
    bool held = small && (nagle == tcp_nagle_cork || (nagle == tcp_nagle_on && small_outstanding));
    if (held && skb_tailroom(skb) >= tcp_tailroom_worth_waiting_for)
        return false;
    if (packets_in_flight(tp) >= tp.snd_cwnd && !(cb.flags & tcp_flag::fin))
        return false;
    if (seq_after(cb.end_seq, tp.snd_una + tp.snd_wnd))
        return false;
    return tp.retransmits == 0;
}

// Queues first and sends second, so the write queue owns the buffer whatever happens to the clone.
// It sends at once only when no earlier segment is waiting, as otherwise data would overtake it. A
// refusal or a failed transmit leaves the segment as `send_head` for tcp_write_xmit.
void tcp_send_skb(sock& sk, skb_ref skb, bool force_queue, unsigned mss)
{
    tcp_protinfo& tp = tcp_of(sk);
    skbuff& segment = *skb;
    tp.write_seq = tcp_cb(segment).end_seq;
    __skb_queue_tail(sk.write_queue, move(skb));
    if (!force_queue && !tp.send_head) {
        restart_window(tp);
        if (tcp_may_send_now(sk, segment, mss, tp.nonagle)) {
            tcp_cb(segment).when = jiffies;
            if (tcp_xmit_segment(sk, skb_clone(segment, sk.allocation)) == 0) {
                note_sent(sk, segment, mss);
                arm_retransmit_unless_pending(sk);
                return;
            }
        }
    }
    if (!tp.send_head)
        tp.send_head = &segment;
}

// Sends from `send_head` until a segment is refused or fails. The result is 1 only when nothing is
// in flight and something still waits: no ACK will come to restart sending, so the caller has to
// see to the probe timer, as tcp_send_fin does.
int tcp_write_xmit(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (sk.state == TCP_CLOSE)
        return 0;
    unsigned mss = tcp_current_mss(sk);
    bool sent = false;
    while (skbuff* skb = tp.send_head) {
        restart_window(tp);
        // Only the last segment can still grow, so Nagle and cork apply to it alone.
        int nagle = skb_next(*skb) ? tcp_nagle_off : tp.nonagle;
        if (!tcp_may_send_now(sk, *skb, mss, nagle))
            break;
        // The MSS may have dropped since the segment was queued. The split puts the remainder
        // right behind it, where note_sent makes it the next `send_head`.
        if (skb->len > mss && tcp_split_segment(sk, *skb, mss))
            break;
        tcp_cb(*skb).when = jiffies;
        if (tcp_xmit_segment(sk, skb_clone(*skb, MEM_ATOMIC)))
            break;
        note_sent(sk, *skb, mss);
        sent = true;
    }
    if (sent) {
        arm_retransmit_unless_pending(sk);
        return 0;
    }
    return tp.packets_out == 0 && tp.send_head;
}

// Chooses the window to offer, in unscaled bytes and a multiple of the MSS where it changes. Half
// of the receive buffer at most counts as window, and `window_clamp` limits it further.
u32 __tcp_select_window(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    int clamp = int(min(tp.window_clamp, u32(max_of<int>)));
    int free_space = (sk.rcvbuf - sk.rmem_alloc) / 2;
    if (free_space > clamp)
        free_space = clamp;
    int full_space = min(clamp, sk.rcvbuf / 2);
    // A buffer shrunk below the peer's MSS would round every window down to nothing, and the connection
    // would never move again: a drained buffer is then offered whole.
    int mss = min(min(int(tp.ack.rcv_mss), clamp), full_space);
    // With less than half the space free, quick ACKs stop. Below half an MSS the window closes
    // altogether, so the peer is not invited to send tiny segments.
    if (free_space < full_space / 2) {
        tp.ack.quick = 0;
        if (free_space < mss / 2)
            return 0;
    }
    // A window clamped to nothing leaves no MSS to round by.
    if (mss <= 0 || free_space <= 0)
        return 0;
    int window = int(tp.rcv_wnd);
    // The previous window is kept while it is within one MSS of the free space, which avoids small
    // changes. With 10000 free and an MSS of 1460, an old window of 9000 stays, while 8000 becomes
    // 6 * 1460 = 8760.
    if (window <= free_space - mss || window > free_space)
        window = free_space / mss * mss;
    return u32(window);
}

u32 tcp_select_window(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    u32 current = tcp_receive_window(tp);
    u32 window = __tcp_select_window(sk);
    // The offered window never shrinks.
    if (window < current)
        window = current;
    // `rcv_wnd` stays in unscaled bytes and counts from `rcv_wup`; the two must change together,
    // or the rest of the offer would be measured from the wrong place. Only the returned value is
    // scaled.
    tp.rcv_wnd = window;
    tp.rcv_wup = tp.rcv_nxt;
    return window >> tp.rcv_wscale;
}

// Picks the first window, the scale and the clamp; a clamp of 0 on entry means none was set. For
// 200000 bytes and an MSS of 1460 the space rounds to 198560, and two halvings bring it to 49640,
// below the unscaled limit of 65535, so the scale is 2. The window starts at 32767, and the clamp
// is held to 65535 << 2 = 262140. Without scaling the clamp is at most 65535.
void tcp_initial_window(u32 space, int mss, u32& rcv_wnd, u32& window_clamp, bool wscale_ok, u8& rcv_wscale)
{
    if (window_clamp == 0)
        window_clamp = tcp_max_window;
    space = min(space, window_clamp);
    // A route with a tiny MTU can leave no MSS to round by.
    if (mss > 0 && space > u32(mss))
        space = space / u32(mss) * u32(mss);
    rcv_wnd = min(space, tcp_initial_window_limit);
    rcv_wscale = 0;
    if (wscale_ok)
        while (space > tcp_unscaled_window_limit && rcv_wscale < tcp_max_window_shift) {
            space >>= 1;
            rcv_wscale++;
        }
    window_clamp = min(tcp_unscaled_window_limit << rcv_wscale, window_clamp);
}

// Cuts the segment after `length` bytes and queues the rest right behind it, which keeps the queue
// in sequence order. 3000 bytes from 1000, cut at 1460, become 1000 to 2460 and 2460 to 4000.
// `length` must be less than the data held. Without memory nothing has changed. `packets_out` is
// left to the caller, who must count the new piece if the segment had been sent.
int tcp_split_segment(sock& sk, skbuff& skb, u32 length)
{
    u32 rest = skb.len - length;
    skb_ref second = sock_wmalloc(sk, rest + tcp_control_buffer_size, true, MEM_ATOMIC);
    if (!second)
        return -ENOMEM;
    skb_reserve(*second, tcp_header_room);

    tcp_skb_cb& first_cb = tcp_cb(skb);
    tcp_skb_cb& cb = tcp_cb(*second);
    cb.seq = first_cb.seq + length;
    cb.end_seq = first_cb.end_seq;
    cb.flags = first_cb.flags;
    // FIN and PSH belong to the end of the data, so they stay with the second piece.
    first_cb.flags &= ~(tcp_flag::fin | tcp_flag::psh);
    if (cb.flags & tcp_flag::urg) {
        // The urgent pointer counts from the start of its segment. A pointer of 2000 with a cut at
        // 1460 moves to the second piece as 540; one within the first piece stays there, and the
        // second loses the flag.
        if (first_cb.urg_ptr > length) {
            first_cb.flags &= ~tcp_flag::urg;
            cb.urg_ptr = u16(first_cb.urg_ptr - length);
            first_cb.urg_ptr = 0;
        } else {
            cb.flags &= ~tcp_flag::urg;
        }
    }
    if (!(cb.flags & tcp_flag::urg))
        cb.urg_ptr = 0;
    cb.sacked = 0;
    cb.when = first_cb.when;
    // Copies and sums in one pass, and has to come before skb_trim cuts these bytes off the first
    // piece.
    second->checksum = csum_partial_copy(skb.data + length, skb_put(*second, rest), rest, 0);

    skb_trim(skb, length);
    first_cb.end_seq = cb.seq;
    // The old sum covered the whole segment, so the shortened one is summed again.
    skb.checksum = csum_partial(skb.data, length, 0);
    __skb_append(skb, move(second));
    return 0;
}

// Appends the next segment to this one if both fit in one MSS and in the free tail room. It is
// optional: every early return leaves the queue as it was. Data shared with a clone must not grow,
// and a segment the peer already has by SACK need not be sent again. The next segment must have
// been sent before, because `packets_out` drops by one.
void tcp_collapse_retrans(sock& sk, skbuff& skb, unsigned mss)
{
    tcp_protinfo& tp = tcp_of(sk);
    skbuff* next = skb_next(skb);
    if (!next || skb_data_shared(skb) || skb_data_shared(*next))
        return;
    tcp_skb_cb& cb = tcp_cb(skb);
    const tcp_skb_cb& next_cb = tcp_cb(*next);
    if ((cb.flags & tcp_flag::urg) || (next_cb.sacked & tcp_sacked::acked))
        return;
    size_t old_length = skb.len;
    size_t added = next->len;
    if (added > skb_tailroom(skb) || old_length + added > mss)
        return;

    // `second` keeps the unlinked buffer alive until the return; its data and its record are still
    // read below.
    skb_ref second = __skb_unlink(*next);
    // A timeout walk that was about to visit the second goes on from the merged one.
    if (tp.retrans_head == next)
        tp.retrans_head = &skb;
    u8* to = skb_put(skb, added);
    // Sums of pieces join only at even offsets.
    if (old_length % 4 == 0) {
        skb.checksum = csum_partial_copy(next->data, to, added, skb.checksum);
    } else {
        memcpy(to, next->data, added);
        skb.checksum = csum_partial(skb.data, skb.len, 0);
    }
    cb.end_seq = next_cb.end_seq;
    cb.flags |= next_cb.flags;
    // The pointer now counts from the start of the merged segment: 100 behind 500 older bytes
    // becomes 600.
    if (next_cb.flags & tcp_flag::urg)
        cb.urg_ptr = u16(next_cb.urg_ptr + old_length);
    tp.packets_out--;
}

// Resends one queued segment, first splitting it to the current MSS or merging a small one with
// its successor. Either changes the queue behind `skb`, so a walk must fetch the next segment
// after this call. The segment stays queued, and a failure is returned for the caller to stop on.
int tcp_retransmit_skb(sock& sk, skbuff* skb)
{
    if (!skb) {
        printk("tcp_retransmit_skb: bug, skb==NULL, caller=%p\n", __builtin_return_address(0));
        return -EFAULT;
    }
    tcp_protinfo& tp = tcp_of(sk);
    unsigned mss = tcp_current_mss(sk);
    if (skb->len > mss) {
        if (tcp_split_segment(sk, *skb, mss))
            return -ENOMEM;
        // One sent segment has become two, and both are in flight.
        tp.packets_out++;
    }
    tcp_skb_cb& cb = tcp_cb(*skb);
    skbuff* next = skb_next(*skb);
    // A successor that is `send_head` has not been sent yet and must not be merged into one that
    // has.
    if (!(cb.flags & tcp_flag::syn) && skb->len < mss / 2 && next && next != tp.send_head &&
        sysctl_tcp_retrans_collapse)
        tcp_collapse_retrans(sk, *skb, mss);

    if (tp.af_specific->rebuild_header(sk))
        return -EHOSTUNREACH;

    // Only the FIN of this segment is still unacknowledged.
    if ((cb.flags & tcp_flag::fin) && skb->len && tp.snd_una == cb.end_seq - 1) {
        // With 1000 data bytes from 1000 and a FIN, `end_seq` is 2001. Once `snd_una` is 2000 the
        // data has arrived, so the segment shrinks to a bare FIN at 2000.
        cb.seq = tp.snd_una;
        skb_trim(*skb, 0);
        skb->checksum = 0;
    }

    cb.sacked |= tcp_sacked::retrans;
    tp.retrans_out++;
    cb.when = jiffies;
    // An earlier clone may still sit in a device queue with its header in the shared room.
    skb_ref out = skb_data_shared(*skb) ? skb_copy(*skb, MEM_ATOMIC) : skb_clone(*skb, MEM_ATOMIC);
    tcp_statistics->RetransSegs++;
    return tcp_xmit_segment(sk, move(out));
}

// Resends the sent segments that no longer fit the lowered MSS. `expected` is the neighbour seen
// before the last resend; a different one now is a new piece or follows a merge. It is only
// compared, not followed, since a merge may have freed it.
void tcp_pmtu_retransmit(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    unsigned mss = tcp_current_mss(sk);
    tp.dup_acks = 0;
    tp.retrans_head = nullptr;
    tp.high_seq = tp.snd_nxt;
    skbuff* expected = skb_peek(sk.write_queue);
    for (skbuff* skb = expected; skb && skb != tp.send_head; skb = skb_next(*skb)) {
        skbuff* following = skb_next(*skb);
        // A segment that a split or a merge brought into the queue goes out too.
        if ((skb->len > mss || skb != expected) && tcp_retransmit_skb(sk, skb))
            break;
        expected = following;
    }
}

// Resends, in queue order, what the peer has not acknowledged by SACK, until `retrans_out` fills
// the congestion window. `retrans_head` keeps the place for the next call, and `rexmt_done` stops
// a new round once the sent part has been walked. If a resend fails, `retrans_head` stays on that
// segment, so the next call tries it again.
void tcp_xmit_retransmit_queue(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    skbuff* skb = tp.retrans_head;
    if (!skb) {
        if (tp.rexmt_done)
            return;
        skb = skb_peek(sk.write_queue);
    }
    if (!skb || skb == tp.send_head)
        return;
    while (skb) {
        tp.retrans_head = skb;
        if (!(tcp_cb(*skb).sacked & tcp_sacked::acked)) {
            if (tcp_retransmit_skb(sk, skb))
                return;
            if (tp.retrans_out >= tp.snd_cwnd) {
                skbuff* next = skb_next(*skb);
                if (!next || next == tp.send_head) {
                    tp.retrans_head = nullptr;
                    tp.rexmt_done = 1;
                } else {
                    tp.retrans_head = next;
                }
                return;
            }
        }
        skb = skb_next(*skb);
        if (!skb || skb == tp.send_head) {
            tp.retrans_head = nullptr;
            tp.rexmt_done = 1;
            return;
        }
    }
}

// Only the first `fackets_out` segments are candidates; later ones may simply be on their way.
// With 5 covered and 2 of them acknowledged by SACK, at most 3 go out, each unless it was already
// resent.
void tcp_fack_retransmit(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    u32 visited = 0;
    for (skbuff* skb = skb_peek(sk.write_queue); skb && skb != tp.send_head; skb = skb_next(*skb)) {
        if (!(tcp_cb(*skb).sacked & (tcp_sacked::acked | tcp_sacked::retrans))) {
            if (tcp_retransmit_skb(sk, skb))
                break;
            if (packets_in_flight(tp) >= tp.snd_cwnd)
                break;
        }
        if (++visited >= tp.fackets_out)
            break;
    }
}

void tcp_send_fin(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    unsigned mss = tcp_current_mss(sk);
    if (tp.send_head) {
        // The FIN rides on the last queued segment.
        skbuff& last = *skb_peek_tail(sk.write_queue);
        tcp_skb_cb& cb = tcp_cb(last);
        cb.flags |= tcp_flag::fin;
        cb.end_seq++;
        tp.write_seq++;
        // When the last segment is also the only unsent one, it skips tcp_may_send_now, so neither
        // a cork nor the congestion window delays the FIN. The peer's window and a running timeout
        // recovery still do. Behind other unsent segments the FIN waits its turn.
        if (&last == tp.send_head && !seq_after(cb.end_seq, tp.snd_una + tp.snd_wnd) && !tp.retransmits) {
            cb.when = jiffies;
            if (tcp_xmit_segment(sk, skb_clone(last, MEM_ATOMIC)) == 0) {
                note_sent(sk, last, mss);
                arm_retransmit_unless_pending(sk);
            } else {
                arm_probe_if_idle(sk);
            }
        }
        return;
    }

    skb_ref skb;
    // A FIN is never given up for want of memory.
    while (!(skb = sock_wmalloc(sk, tcp_control_buffer_size, true, sk.allocation)))
        yield_processor();
    start_control_segment(*skb, tcp_flag::ack | tcp_flag::fin, tp.write_seq, 1);
    tcp_send_skb(sk, move(skb), false, mss);
    // The FIN is still queued. If nothing is in flight either, only the probe timer can get it
    // moving.
    if (skbuff* head = tp.send_head)
        if (!tcp_may_send_now(sk, *head, mss, tp.nonagle) || tcp_write_xmit(sk))
            arm_probe_if_idle(sk);
}

// The reset is not queued, so it is sent at most once; without memory none goes out.
void tcp_send_active_reset(sock& sk, mem_flags priority)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (skb_ref skb = control_segment(priority, tcp_flag::ack | tcp_flag::rst, tp.snd_nxt))
        tcp_xmit_segment(sk, move(skb));
}

// Sends the SYN again with an ACK, at `snd_una`, the number the unacknowledged SYN already has.
// The segment is queued before its clone is sent, so it remains for retransmission if the transmit
// fails.
int tcp_send_synack(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    skb_ref skb = sock_wmalloc(sk, tcp_control_buffer_size, true, MEM_ATOMIC);
    if (!skb)
        return -ENOMEM;
    tcp_skb_cb& cb = start_control_segment(*skb, tcp_flag::ack | tcp_flag::syn, tp.snd_una, 1);
    skbuff& segment = *skb;
    __skb_queue_tail(sk.write_queue, move(skb));
    cb.when = jiffies;
    tp.packets_out++;
    return tcp_xmit_segment(sk, skb_clone(segment, MEM_ATOMIC));
}

// Builds a SYN-ACK from the request alone, as no sock exists yet for the connection; the listener
// supplies only the port, the buffer size and the clamp. The result is neither queued nor sent,
// and its checksum is still 0. Null without memory.
skb_ref tcp_build_synack(sock& sk, dst_cache_entry* route, open_request& request)
{
    skb_ref skb = sock_wmalloc(sk, tcp_control_buffer_size, true, MEM_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(*skb, tcp_header_room);
    if (route)
        skb_set_dst(*skb, share_ref(route));

    u32 advmss = route ? route->advmss : tcp_default_mss;
    if (request.rcv_wnd == 0) {
        // The first SYN-ACK chooses the window for the life of the request.
        u32 clamp = tcp_of(sk).window_clamp;
        if (!clamp && route)
            clamp = route->window;
        u32 window;
        u8 shift;
        tcp_initial_window(u32(sk.rcvbuf / 2), int(advmss) - (request.tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0),
                           window, clamp, request.wscale_ok, shift);
        // Kept in the request so that a repeated SYN-ACK offers the same window and scale as the
        // first.
        request.rcv_wnd = window;
        request.window_clamp = clamp;
        request.rcv_wscale = shift;
    }

    u32 when = jiffies;
    syn_options options = {.mss = u16(advmss),
                           .timestamps = request.tstamp_ok != 0,
                           .sack = request.sack_ok != 0,
                           .window_scaling = request.wscale_ok != 0,
                           .window_shift = request.rcv_wscale,
                           .tsval = when,
                           .tsecr = request.ts_recent};
    size_t length = sizeof(tcp_header) + options.length();
    tcp_header& th = header_at<tcp_header>(skb_push(*skb, length));
    memset(&th, 0, length);
    skb->transport_header = th.bytes();
    th.flags = tcp_flag::syn | tcp_flag::ack;
    th.source = sk.sport;
    th.dest = request.rmt_port;
    th.seq = request.snt_isn;
    th.ack_seq = request.rcv_isn + 1;
    th.window = u16(min(request.rcv_wnd, tcp_unscaled_window_limit));
    th.set_length(length);
    options.write(th.options());

    tcp_skb_cb& cb = tcp_cb(*skb);
    cb.seq = request.snt_isn;
    cb.end_seq = cb.seq + 1;
    cb.when = when;
    tcp_statistics->OutSegs++;
    return skb;
}

// Sets up an active open and sends the SYN, in an order that matters. The header length and the
// clamp come before tcp_sync_mss, which reads both. The state changes before hashing, because the
// state selects the table. Sequence fields are filled after hashing, because
// tcp_v4_check_established may replace `write_seq` when it takes over a TIME-WAIT bucket. If
// hashing fails, the sock returns to TCP_CLOSE with nothing queued.
int tcp_start_connect(sock& sk, skb_ref skb)
{
    tcp_protinfo& tp = tcp_of(sk);
    dst_cache_entry* route = sk.dst_cache;
    skb_reserve(*skb, tcp_header_room);

    tp.tcp_header_len = int(sizeof(tcp_header) + (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0));
    if (tp.user_mss)
        tp.mss_clamp = tp.user_mss;
    tp.max_window = 0;
    // Without a route the header sizes are added back, so that tcp_sync_mss starts from the
    // default MSS after subtracting them.
    tcp_sync_mss(sk, route ? route->pmtu : tcp_default_mss + sizeof(ipv4_header) + sizeof(tcp_header));
    tp.ack.rcv_mss = u16(clamp<u32>(route ? route->advmss : tp.mss_cache, tcp_min_rcv_mss, tcp_default_mss));
    if (!tp.window_clamp && route)
        tp.window_clamp = route->window;
    tp.advmss = u16(route ? route->advmss : tcp_default_mss);
    tcp_initial_window(u32(sk.rcvbuf / 2), tp.advmss - (tp.tcp_header_len - int(sizeof(tcp_header))),
                       tp.rcv_wnd, tp.window_clamp, sysctl_tcp_window_scaling != 0, tp.rcv_wscale);

    tcp_set_state(sk, TCP_SYN_SENT);
    if (tp.af_specific->hash_connecting(sk)) {
        tcp_set_state(sk, TCP_CLOSE);
        return -EADDRNOTAVAIL;
    }

    sk.err = 0;
    sk.eof_seen = false;
    tp.snd_wnd = 0;
    tp.snd_wl1 = 0;
    tp.snd_wl2 = tp.snd_una = tp.snd_sml = tp.write_seq;
    tp.rcv_nxt = tp.rcv_wup = tp.copied_seq = 0;
    tp.rto = tcp_timeout_init;
    tcp_init_xmit_timers(sk);
    tp.retransmits = 0;
    tp.fackets_out = 0;
    tp.retrans_out = 0;

    tcp_skb_cb& cb = tcp_cb(*skb);
    cb.flags = tcp_flag::syn;
    cb.sacked = 0;
    cb.urg_ptr = 0;
    // The SYN takes one number: from a `write_seq` of 5000 it gets 5000, and `end_seq`, `snd_nxt`
    // and `write_seq` become 5001.
    cb.seq = tp.write_seq++;
    cb.end_seq = tp.snd_nxt = tp.write_seq;
    cb.when = tp.syn_stamp = jiffies;
    skbuff& syn = *skb;
    __skb_queue_tail(sk.write_queue, move(skb));
    tp.packets_out++;
    // The result is ignored: the SYN is queued and the timer below sends it again, so a local drop
    // does not fail the connect.
    tcp_xmit_segment(sk, skb_clone(syn, sk.allocation));
    tcp_statistics->ActiveOpens++;
    tcp_reset_xmit_timer(sk, tcp_timer_retransmit, tp.rto);
    return 0;
}

void tcp_send_ack(sock& sk)
{
    if (sk.state == TCP_CLOSE)
        return;
    tcp_protinfo& tp = tcp_of(sk);
    skb_ref skb = control_segment(MEM_ATOMIC, tcp_flag::ack, tp.snd_nxt);
    if (!skb) {
        // Try again later, as a delayed ACK.
        tp.ack.pending = 1;
        tp.ack.ato = tcp_delack_max;
        tcp_reset_xmit_timer(sk, tcp_timer_delayed_ack, tcp_ack_retry_interval);
        return;
    }
    tcp_xmit_segment(sk, move(skb));
}

// Arms the ACK timer or keeps an earlier expiry. With `ato` 20 at time 1000, a timer due by 1005
// is replaced by an ACK now, one due at 1012 stays, and one due at 1030 is pulled in to 1020.
void tcp_send_delayed_ack(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    bh_guard soft;
    u32 now = jiffies;
    u32 timeout = now + tp.ack.ato;
    kernel_timer& timer = tp.delack_timer;
    // Removed before tcp_send_ack, so tcp_xmit_segment finds no pending timer and the reference is
    // not dropped twice.
    if (del_timer(timer)) {
        // The timer's reference goes with the ACK sent now, or stays for the new expiry.
        if (tp.ack.blocked || time_before_eq(timer.expires, now + tp.ack.ato / 4)) {
            tcp_send_ack(sk);
            sock_put(sk);
            return;
        }
        if (time_before(timer.expires, timeout))
            timeout = timer.expires;
    } else {
        sock_hold(sk);
    }
    timer.expires = timeout;
    add_timer(timer);
}

// Probes a peer whose window holds up sending. If the window has any room, real data goes, split
// if need be: with 500 bytes open, a 1460-byte segment gives up its first 500. Otherwise a bare
// ACK is sent. The result is 0 when sent, negative on failure and positive when dropped locally.
int tcp_write_wakeup(sock& sk)
{
    if (sk.state == TCP_CLOSE)
        return -1;
    tcp_protinfo& tp = tcp_of(sk);
    net_assert(tp.snd_una == tp.snd_nxt, "tp->snd_una == tp->snd_nxt", "tcp_output");
    skbuff* skb = tp.send_head;
    u32 in_flight = tp.snd_nxt - tp.snd_una;
    if (skb && tp.snd_wnd > in_flight) {
        u32 window_left = tp.snd_wnd - in_flight;
        if (window_left < skb->len && tcp_split_segment(sk, *skb, window_left))
            return -1;
        tcp_cb(*skb).when = jiffies;
        int sent = tcp_xmit_segment(sk, skb_clone(*skb, MEM_ATOMIC));
        if (sent == 0) {
            note_sent(sk, *skb, tcp_current_mss(sk));
            arm_retransmit_unless_pending(sk);
        }
        return sent;
    }
    // An old sequence makes the peer answer with its window.
    skb_ref probe = control_segment(MEM_ATOMIC, tcp_flag::ack, tp.snd_una - 1);
    if (!probe)
        return -1;
    return tcp_xmit_segment(sk, move(probe));
}

void tcp_send_window_probe(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    int sent = tcp_write_wakeup(sk);
    // Either data is in flight again, which the retransmit timer covers, or nothing waits: probing
    // ends and its counters restart.
    if (tp.packets_out || !tp.send_head) {
        tp.probes_out = 0;
        tp.backoff = 0;
        return;
    }
    // A probe that went out, or failed outright, lengthens the wait up to the backoff limit and is
    // counted in `probes_out`.
    if (sent <= 0) {
        if (tp.backoff < tcp_max_backoff)
            tp.backoff++;
        tp.probes_out++;
        tcp_reset_xmit_timer(sk, tcp_timer_probe, tcp_backed_off(tp.rto, tp.backoff));
    } else {
        // Dropped here: try again soon, without backing off.
        if (!tp.probes_out)
            tp.probes_out = 1;
        tcp_reset_xmit_timer(sk, tcp_timer_probe,
                             min(tcp_backed_off(tp.rto, tp.backoff), tcp_resource_probe));
    }
}
