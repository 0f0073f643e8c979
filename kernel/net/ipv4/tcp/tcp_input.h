// What the fast path and the state machine share in their checks of a received segment: timestamps,
// PAWS and the window test.
#pragma once

#include <kavro/core/time.h>
#include <kavro/net/ipv4/tcp.h>

// PAWS forgets a timestamp that has not been refreshed for this long.
inline constexpr long tcp_paws_idle_seconds = 24 * 24 * 60 * 60;

// The 12-byte block that timestamps always come in from this side, and nearly always from the peer.
inline bool tcp_read_aligned_timestamp(tcp_protinfo& tp, tcp_header& th)
{
    u8* options = th.options();
    if (load_unaligned<be32>(options) != be32(tcp_aligned_timestamp_word))
        return false;
    tp.saw_tstamp = 1;
    tp.rcv_tsval = load_unaligned<be32>(options + 4);
    tp.rcv_tsecr = load_unaligned<be32>(options + 8);
    return true;
}

// Looks at the options of a segment for a synchronised connection; false when they are of no use,
// because this side sends none.
inline bool tcp_read_options(sock& sk, tcp_protinfo& tp, tcp_header& th)
{
    if (tp.tcp_header_len == tcp_min_header_length)
        return false;
    if (th.length() == tcp_min_header_length)
        return true;
    if (th.length() == tcp_min_header_length + TCPOLEN_TSTAMP_ALIGNED && tcp_read_aligned_timestamp(tp, th))
        return true;
    tcp_parse_options(&sk, th, tp, false);
    return true;
}

// A segment's timestamp, checked against one kept outside a connection's record, by an open request or a
// TIME-WAIT bucket.
struct tcp_kept_timestamp_check {
    bool seen = false;
    bool rejected = false;
    u32 value = 0;
};

tcp_kept_timestamp_check tcp_check_kept_timestamp(tcp_header& th, u32 ts_recent, long ts_recent_stamp);

inline void tcp_store_ts_recent(tcp_protinfo& tp)
{
    tp.ts_recent = tp.rcv_tsval;
    tp.ts_recent_stamp = xtime.tv_sec;
}

// A timestamp older than the one kept is refused, unless the one kept is too old to compare with.
inline bool tcp_timestamp_too_old(const tcp_protinfo& tp)
{
    return seq_before(tp.rcv_tsval, tp.ts_recent) &&
           xtime.tv_sec < tp.ts_recent_stamp + tcp_paws_idle_seconds;
}

// PAWS for a synchronised connection. Resets are never refused. A duplicate ACK may carry a slightly
// older timestamp than the last segment: reordering within about one RTO.
inline bool tcp_paws_rejects(const tcp_protinfo& tp, const tcp_skb_cb& cb, tcp_header& th)
{
    if (!tp.saw_tstamp || th.rst() || !tcp_timestamp_too_old(tp))
        return false;
    bool duplicate_ack = cb.seq == cb.end_seq && cb.ack_seq == tp.snd_una && th.ack();
    return !(duplicate_ack && tp.ts_recent - tp.rcv_tsval <= tp.rto * 1024 / HZ);
}

inline bool tcp_segment_acceptable(const tcp_protinfo& tp, const tcp_skb_cb& cb)
{
    return (cb.seq == tp.rcv_nxt && (tp.rcv_wnd || cb.seq == cb.end_seq)) ||
           tcp_sequence_acceptable(tp, cb.seq, cb.end_seq);
}

// A closed receive window accepts no segment, yet the peer's acknowledgements must still be heard:
// otherwise a side that writes before it reads never learns that its data arrived, and both wait for
// ever. The peer's probes carry data, and its bare ACKs start where its probes ended, beyond the edge.
// True when the acknowledgement was taken.
inline bool tcp_ack_in_closed_window(sock& sk, tcp_protinfo& tp, const tcp_skb_cb& cb, tcp_header& th,
                                     size_t length)
{
    if (tp.rcv_wnd || !th.ack())
        return false;
    tcp_ack(sk, th, cb.seq, cb.ack_seq, length);
    if (tp.send_head)
        tcp_data_send_check(sk);
    return true;
}

// A timestamp of a segment that starts at or before the last window offered is the one to echo.
inline void tcp_note_timestamp(tcp_protinfo& tp, const tcp_skb_cb& cb)
{
    if (tp.saw_tstamp && !seq_after(cb.seq, tp.rcv_wup) && !tcp_timestamp_too_old(tp))
        tcp_store_ts_recent(tp);
}

// Data beyond what has been received, in a segment that is more than a bare FIN.
inline bool tcp_has_new_data(const tcp_protinfo& tp, const tcp_skb_cb& cb, tcp_header& th)
{
    return cb.end_seq != cb.seq && seq_after(cb.end_seq - th.fin(), tp.rcv_nxt);
}
