// TIME-WAIT: a closed connection goes on answering its peer for a while, from a small bucket that takes
// the place of its sock in the established table and among the owners of its port. With recycling, and a
// peer that sends timestamps, the wait lasts only 3.5 RTO and a new SYN may reopen the connection.
//
// Buckets change with soft interrupts held off. The table holds one reference, the death row another,
// and each lookup one more.
#include <kavro/core/log.h>
#include <kavro/core/time.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/net/ipv4/tcp.h>

#include "tcp_input.h"

namespace {

tcp_tw_bucket* bucket_for(sock& sk, sock_state state)
{
    if (tcp_tw_count >= sysctl_tcp_max_tw_buckets)
        return nullptr;
    tcp_tw_bucket* tw = tcp_tw_bucket_cache.alloc(MEM_ATOMIC);
    if (!tw)
        return nullptr;
    tcp_protinfo& tp = tcp_of(sk);
    tw->daddr = sk.daddr;
    tw->rcv_saddr = sk.rcv_saddr;
    tw->bound_ifindex = sk.bound_ifindex;
    tw->num = sk.num;
    tw->state = TCP_TIME_WAIT;
    tw->substate = state;
    tw->sport = sk.sport;
    tw->dport = sk.dport;
    tw->family = sk.family;
    tw->reuse = sk.reuse;
    tw->rcv_wscale = tp.rcv_wscale;
    tw->refcnt = 0;
    tw->hashent = sk.hashent;
    tw->rcv_nxt = tp.rcv_nxt;
    tw->snd_nxt = tp.snd_nxt;
    tw->rcv_wnd = tcp_receive_window(tp);
    tw->syn_seq = tp.syn_seq;
    tw->ts_recent = tp.ts_recent;
    tw->ts_recent_stamp = tp.ts_recent_stamp;
    return tw;
}

void kill(tcp_tw_bucket& tw)
{
    tcp_tw_deschedule(tw);
    tcp_tw_kill(tw);
}

// The bucket's own PAWS test, with what it kept of the connection. The timestamp is read into a record
// of its own, so the option parser never sees the bucket.
tcp_kept_timestamp_check check_timestamp(const tcp_tw_bucket& tw, tcp_header& th)
{
    if (!tw.ts_recent_stamp)
        return {};
    return tcp_check_kept_timestamp(th, tw.ts_recent, tw.ts_recent_stamp);
}

void keep_timestamp(tcp_tw_bucket& tw, const tcp_kept_timestamp_check& stamp)
{
    if (!stamp.seen)
        return;
    tw.ts_recent = stamp.value;
    tw.ts_recent_stamp = xtime.tv_sec;
}

// Our FIN is acknowledged and the peer's has not come yet.
tcp_tw_verdict in_fin_wait2(tcp_tw_bucket& tw, tcp_skb_cb& cb, tcp_header& th,
                            const tcp_kept_timestamp_check& stamp)
{
    if (stamp.rejected)
        return TCP_TW_ACK;
    u32 right_edge = tw.rcv_nxt + tw.rcv_wnd;
    bool acceptable = cb.seq == tw.rcv_nxt ||
                      (seq_after(cb.end_seq, tw.rcv_nxt) && seq_before(cb.seq, right_edge)) ||
                      (cb.seq == cb.end_seq && cb.seq == right_edge);
    if (!acceptable)
        return TCP_TW_ACK;
    if (th.rst()) {
        kill(tw);
        tcp_tw_put(tw);
        return TCP_TW_SUCCESS;
    }
    if (th.syn() && cb.seq != tw.syn_seq) {
        kill(tw);
        tcp_tw_put(tw);
        return TCP_TW_RST;
    }
    if (!seq_after(cb.end_seq, tw.rcv_nxt) || cb.end_seq == cb.seq) {
        tcp_tw_put(tw);
        return TCP_TW_SUCCESS;
    }
    // Nobody is left to read new data: the peer must learn that it was lost.
    if (!th.fin() || cb.end_seq != tw.rcv_nxt + 1) {
        kill(tw);
        tcp_tw_put(tw);
        return TCP_TW_RST;
    }
    tw.substate = TCP_TIME_WAIT;
    tw.rcv_nxt = cb.end_seq;
    keep_timestamp(tw, stamp);
    bool recycled =
        tw.family == AF_INET && sysctl_tcp_tw_recycle && tw.ts_recent_stamp && tcp_v4_tw_remember_stamp(tw);
    tcp_tw_schedule(tw, recycled ? tw.timeout : int(tcp_timewait_length));
    return TCP_TW_ACK;
}

tcp_tw_verdict in_time_wait(tcp_tw_bucket& tw, tcp_skb_cb& cb, tcp_header& th,
                            const tcp_kept_timestamp_check& stamp)
{
    if (!stamp.rejected && cb.seq == cb.end_seq && cb.seq == tw.rcv_nxt) {
        // A bare ACK, or a reset, in the window.
        if (th.rst() && !sysctl_tcp_rfc1337) {
            kill(tw);
            tcp_tw_put(tw);
            return TCP_TW_SUCCESS;
        }
        tcp_tw_schedule(tw, tcp_timewait_length);
        keep_timestamp(tw, stamp);
        tcp_tw_put(tw);
        return TCP_TW_SUCCESS;
    }
    bool bare_syn = th.syn() && !th.rst() && !th.ack();
    if (bare_syn && !stamp.rejected &&
        (seq_after(cb.seq, tw.rcv_nxt) || (stamp.seen && seq_after(stamp.value, tw.ts_recent)))) {
        // A new incarnation of the connection: it starts past all that the old one sent.
        u32 isn = tw.snd_nxt + 2;
        cb.when = isn ? isn : 1;
        return TCP_TW_SYN;
    }
    if (stamp.rejected)
        tcp_ext_statistics->PAWSEstab++;
    if (th.rst()) {
        tcp_tw_put(tw);
        return TCP_TW_SUCCESS;
    }
    // A SYN without ACK may be an old duplicate: it is answered, and the wait is not prolonged.
    if (!th.ack() && !stamp.rejected)
        return TCP_TW_ACK;
    tcp_tw_schedule(tw, tcp_timewait_length);
    return TCP_TW_ACK;
}

} // namespace

void tcp_tw_put(tcp_tw_bucket& tw)
{
    if (--tw.refcnt == 0)
        tcp_tw_bucket_cache.free(tw);
}

void __tcp_tw_hashdance(sock& sk, tcp_tw_bucket& tw)
{
    // The bucket takes the sock's place in the established table, and with it the table's reference.
    if (sk.hash_node.linked()) {
        sk.hash_node.unlink();
        tcp_transport_ops.inuse--;
        sock_put(sk);
    }
    tcp_hashinfo.ehash[tw.hashent + tcp_hashinfo.ehash_size].chain.push_front(tw);
    ref_acquire(tw);

    // It also owns the port until it dies; the sock lets go of the port when it is destroyed.
    tcp_bind_bucket* tb = tcp_of(sk).bind_bucket;
    if (!tb) {
        printk("KERNEL: assertion (sk->prev!=NULL) failed at tcp_input(%d):__tcp_tw_hashdance\n", __LINE__);
        return;
    }
    tw.tb = tb;
    tb->owners.push_front(tw);
}

void tcp_time_wait(sock& sk, sock_state state, int time)
{
    tcp_protinfo& tp = tcp_of(sk);
    bool recycle = sysctl_tcp_tw_recycle && tp.ts_recent_stamp && tp.af_specific->remember_stamp(sk);
    if (tcp_tw_bucket* tw = bucket_for(sk, state)) {
        {
            bh_guard soft;
            __tcp_tw_hashdance(sk, *tw);
        }
        // With the peer's timestamps remembered, 3.5 RTO keep old duplicates out.
        int rto3 = int(4 * tp.rto - tp.rto / 2);
        time = max(time, rto3);
        if (recycle) {
            tw->timeout = rto3;
        } else {
            tw->timeout = tcp_timewait_length;
            if (state == TCP_TIME_WAIT)
                time = tcp_timewait_length;
        }
        tcp_tw_schedule(*tw, time);
    } else if (net_ratelimit()) {
        printk("<6>TCP: time wait bucket table overflow\n");
    }
    tcp_save_route_metrics(sk);
    tcp_done(sk);
}

tcp_tw_verdict tcp_tw_process(tcp_tw_bucket& tw, skbuff& skb, tcp_header& th, size_t)
{
    tcp_skb_cb& cb = tcp_cb(skb);
    tcp_kept_timestamp_check stamp = check_timestamp(tw, th);
    if (tw.substate == TCP_FIN_WAIT2)
        return in_fin_wait2(tw, cb, th, stamp);
    return in_time_wait(tw, cb, th, stamp);
}

void tcp_tw_kill(tcp_tw_bucket& tw)
{
    bh_guard soft;
    if (!tw.hash_node.linked())
        return;
    tw.hash_node.unlink();
    if (tcp_bind_bucket* tb = exchange(tw.tb, nullptr)) {
        sock_owner_list::remove(tw);
        tcp_bind_bucket_release(*tb);
    }
    tcp_tw_put(tw);
}
