// Round-trip time: the smoothed estimate and its deviation, the retransmission timeout drawn from them,
// and the route metrics that carry them over to the next connection to the same host.
//
// Times are in ticks. `srtt` and the rtt metric are kept times 8, `mdev` and the rttvar metric times 4.
#include <kavro/net/ipv4/tcp.h>

namespace {

// A fresh connection trusts a remembered RTT only when it is at least the initial timeout.
inline constexpr u32 trusted_rtt_metric = tcp_timeout_init * 8;

// Only routes to one host carry what was learnt about it.
inline constexpr int dst_host_route = 1;

} // namespace

void tcp_rtt_estimator(tcp_protinfo& tp, u32 sample)
{
    s32 m = sample ? static_cast<s32>(sample) : 1;
    if (tp.srtt) {
        m -= tp.srtt >> 3;
        tp.srtt += m;
        m = abs(m);
        m -= tp.mdev >> 2;
        tp.mdev += m;
    } else {
        tp.srtt = m << 3;
        tp.mdev = m << 2;
    }
}

void tcp_set_rto(tcp_protinfo& tp)
{
    // A small window adds more: with one segment in flight, a lost ACK costs a whole timeout.
    u32 rto = (tp.srtt >> 3) + tp.mdev;
    tp.rto = rto + (rto >> 2) + (rto >> ((tp.snd_cwnd - 1) & 31));
}

void tcp_bound_rto(tcp_protinfo& tp)
{
    tp.rto = clamp<u32>(tp.rto, tcp_rto_min, tcp_rto_max);
}

void tcp_ack_timestamp_rtt(sock&, tcp_protinfo& tp, int)
{
    tcp_rtt_estimator(tp, jiffies - tp.rcv_tsecr);
    tcp_set_rto(tp);
    if (tp.retransmits) {
        if (tp.packets_out == 0) {
            tp.retransmits = 0;
            tp.fackets_out = 0;
            tp.retrans_out = 0;
            tp.backoff = 0;
        } else {
            // The echo dates the segment, so the sample is good; the back-off stays while data is out.
            tp.rto = tcp_backed_off(tp.rto, tp.backoff);
        }
    }
    tcp_bound_rto(tp);
}

u32 tcp_init_cwnd(tcp_protinfo& tp)
{
    u32 cwnd = 2;
    // A path of at most two ticks may start with more, the more the smaller its segments.
    if (tp.srtt >= 1 && tp.srtt <= 16)
        cwnd = tp.mss_cache >= 1461 ? 2 : tp.mss_cache >= 1096 ? 3 : 4;
    return min<u32>(cwnd, tp.snd_cwnd_clamp);
}

void tcp_load_route_metrics(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (dst_cache_entry* dst = sk.dst_cache) {
        dst_confirm(dst);
        if (dst->locked.has(dst_lock::cwnd))
            tp.snd_cwnd_clamp = dst->cwnd;
        if (dst->ssthresh)
            tp.snd_ssthresh = min<u32>(dst->ssthresh, tp.snd_cwnd_clamp);
        if (dst->rtt && (tp.srtt || dst->rtt >= trusted_rtt_metric)) {
            tp.srtt = max<u32>(tp.srtt, dst->rtt);
            tp.mdev = max<u32>(tp.mdev, dst->rttvar);
            tcp_set_rto(tp);
            tcp_bound_rto(tp);
            if (tp.rto >= tcp_timeout_init || tp.saw_tstamp) {
                tp.snd_cwnd = tcp_init_cwnd(tp);
                return;
            }
        } else if (tp.saw_tstamp) {
            return;
        }
    }
    // What was learnt is too optimistic to start with, without timestamps to correct it quickly.
    if (tp.srtt) {
        tp.srtt = 0;
        tp.mdev = tp.rto = tcp_timeout_init;
    }
}

void tcp_save_route_metrics(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    dst_cache_entry* dst = sk.dst_cache;
    if (!dst)
        return;
    dst_confirm(dst);
    if (!(dst->flags & dst_host_route))
        return;
    auto locked = [&](dst_lock metric) { return dst->locked.has(metric); };

    // Samples taken under back-off are not to be trusted.
    if (tp.backoff || !tp.srtt) {
        if (!locked(dst_lock::rtt))
            dst->rtt = 0;
        return;
    }

    s32 m = static_cast<s32>(dst->rtt - tp.srtt);
    if (!locked(dst_lock::rtt))
        dst->rtt = m <= 0 ? tp.srtt : dst->rtt - (m >> 3);
    if (!locked(dst_lock::rttvar)) {
        u32 v = max<u32>(static_cast<u32>(abs(m)) / 2, tp.mdev);
        dst->rttvar = v >= dst->rttvar ? v : dst->rttvar - (dst->rttvar - v) / 4;
    }

    if (tp.snd_ssthresh == tcp_infinite_ssthresh) {
        // Slow start never ended: the window reached is a floor for what the path takes.
        if (dst->ssthresh && !locked(dst_lock::ssthresh) && dst->ssthresh < tp.snd_cwnd)
            dst->ssthresh = tp.snd_cwnd;
        if (!locked(dst_lock::cwnd))
            dst->cwnd = max<u32>(dst->cwnd, tp.snd_cwnd);
    } else if (tp.snd_cwnd < tp.snd_ssthresh || tp.high_seq) {
        if (!locked(dst_lock::cwnd))
            dst->cwnd = (dst->cwnd + tp.snd_ssthresh) / 2;
        if (dst->ssthresh && !locked(dst_lock::ssthresh) && dst->ssthresh < tp.snd_ssthresh)
            dst->ssthresh = tp.snd_ssthresh;
    } else {
        // Congestion avoidance: the window is what the path really took.
        if (!locked(dst_lock::ssthresh))
            dst->ssthresh = tp.snd_cwnd;
        if (!locked(dst_lock::cwnd))
            dst->cwnd = (dst->cwnd + tp.snd_cwnd) / 2;
    }
}
