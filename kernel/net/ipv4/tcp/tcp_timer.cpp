// TCP's clocks: the retransmission, delayed-ACK, window-probe and keepalive timers of each sock, the
// SYN-queue timer of listeners, and the scheduler that ends TIME-WAIT buckets.
//
// Handlers run in the timer soft interrupt. One that finds its sock held by a process tries again a little
// later. A pending sock timer holds a reference on its sock, and each handler drops it when it ends; the
// arming routines hold soft interrupts off while they look at a timer and change it.
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/net/ipv4/tcp.h>

namespace {

// Keeps each sock's clocks and ends TIME-WAIT buckets. Sock timers are set through arm and stopped
// through disarm, so that one pending timer equals one reference. A handler that finds the sock
// free acts and, where more is to come, arms the timer again; repeated failures end in
// tcp_timeout_abort. The keepalive timer has three jobs: the SYN queue of a listener, an orphan's
// wait in FIN-WAIT-2, and real keepalive probes. tcp_tw_schedule puts buckets on the death row or
// the calendar, whose two timers kill them and share tcp_tw_count.
inline constexpr u32 busy_retry = 5;
inline constexpr u32 busy_delack_retry = 2;
inline constexpr u32 busy_probe_retry = 20;
inline constexpr u32 synq_period = 20;
inline constexpr u32 synq_chains_per_period = 8;
inline constexpr u32 tw_reaper_period = 750;
// With 32 slots this spans 512 ticks, and the farthest usable slot lies 496 ticks ahead.
inline constexpr u32 tw_calendar_granularity = 16;
// Both slot counts must be powers of two, as indexes wrap with a mask.
inline constexpr int tw_death_slots = 8;
inline constexpr int tw_calendar_slots = 32;

// Arms a timer and takes a reference for it unless it was already pending.
void arm(kernel_timer& timer, sock& sk, u32 ticks)
{
    // mod_timer tells whether the timer was pending. If so, its reference is already held and only
    // the deadline moves.
    if (!mod_timer(timer, jiffies + ticks))
        sock_hold(sk);
}

// Stops a timer, dropping its reference when it was pending.
void disarm(kernel_timer& timer, sock& sk)
{
    if (del_timer(timer))
        sock_put(sk);
}

// Zero in the sock means that it has no setting of its own and follows the sysctl.
u32 keepalive_time(const tcp_protinfo& tp)
{
    return tp.keepalive_time ? tp.keepalive_time : u32(sysctl_tcp_keepalive_time);
}

u32 keepalive_interval(const tcp_protinfo& tp)
{
    return tp.keepalive_intvl ? tp.keepalive_intvl : u32(sysctl_tcp_keepalive_intvl);
}

} // namespace

// Ties each timer to its handler and the sock but arms none, so no reference is taken yet.
void tcp_init_xmit_timers(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    timer_init<tcp_retransmit_timer>(tp.retransmit_timer, sk);
    timer_init<tcp_delayed_ack_timer>(tp.delack_timer, sk);
    timer_init<tcp_window_probe_timer>(tp.probe_timer, sk);
    timer_init<tcp_keepalive_check_timer>(sk.timer, sk);
}

void tcp_reset_xmit_timer(sock& sk, int which, u32 ticks)
{
    const void* caller = __builtin_return_address(0);
    tcp_protinfo& tp = tcp_of(sk);
    bh_guard soft;
    switch (which) {
    case tcp_timer_retransmit:
        // Probing is for a sock with nothing in flight; once a retransmission is timed, the probe
        // timer has no task.
        disarm(tp.probe_timer, sk);
        if (ticks > tcp_rto_max) {
            printk(KERN_DEBUG "reset_xmit_timer sk=%p when=0x%lx, caller=%p\n", static_cast<void*>(&sk),
                   (unsigned long)ticks, caller);
            ticks = tcp_rto_max;
        }
        arm(tp.retransmit_timer, sk, ticks);
        return;
    case tcp_timer_delayed_ack:
        arm(tp.delack_timer, sk, ticks);
        return;
    case tcp_timer_probe:
        arm(tp.probe_timer, sk, ticks);
        return;
    }
    printk(KERN_DEBUG "bug: unknown timer value\n");
}

// Each timer that was pending gives its reference back, so the caller needs one of its own to go
// on using the sock.
void tcp_clear_xmit_timers(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    bh_guard soft;
    disarm(tp.retransmit_timer, sk);
    disarm(tp.delack_timer, sk);
    // The mark left by tcp_delayed_ack_timer on a busy sock means nothing once the timer is gone.
    tp.ack.blocked = 0;
    disarm(tp.probe_timer, sk);
    disarm(sk.timer, sk);
}

void tcp_reset_keepalive_timer(sock& sk, u32 ticks)
{
    bh_guard soft;
    arm(sk.timer, sk, ticks);
}

void tcp_delete_keepalive_timer(sock& sk)
{
    bh_guard soft;
    disarm(sk.timer, sk);
}

// sk.keepalive must still hold the old setting: the timer is armed only on a change from off to
// on, and a caller that set the flag first would get no timer.
void tcp_apply_keepalive(sock& sk, bool on)
{
    if (sk.state == TCP_CLOSE || sk.state == TCP_LISTEN)
        return;
    if (on && !sk.keepalive)
        tcp_reset_keepalive_timer(sk, keepalive_time(tcp_of(sk)));
    else if (!on)
        tcp_delete_keepalive_timer(sk);
}

namespace {

void tcp_timeout_abort(sock& sk)
{
    // An error noted earlier says more about the cause than a bare timeout.
    sk.err = sk.err_soft ? sk.err_soft : ETIMEDOUT;
    sk.error_report(sk);
    tcp_done(sk);
}

// The route has failed us often enough to ask for another.
void doubt_route(sock& sk)
{
    dst_cache_entry* route = sk.dst_cache;
    if (!route || !route->ops->negative_advice)
        return;
    // The sock's reference to the route goes into negative_advice, and whatever comes back,
    // possibly nothing, takes its place.
    sk.dst_cache = route->ops->negative_advice(adopt_ref(route)).detach();
}

// True when the connection has been given up.
bool tcp_retry_limit_check(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    int limit;
    if (sk.state == TCP_SYN_SENT || sk.state == TCP_SYN_RECV) {
        // During the handshake the route is doubted from the second timeout on; later it takes
        // sysctl_tcp_retries1 of them.
        if (tp.retransmits)
            doubt_route(sk);
        limit = tp.syn_retries ? tp.syn_retries : sysctl_tcp_syn_retries;
    } else {
        if (tp.retransmits >= sysctl_tcp_retries1)
            doubt_route(sk);
        // Nobody waits for an orphan any more, so it has a limit of its own.
        limit = sk.dead ? sysctl_tcp_orphan_retries : sysctl_tcp_retries2;
    }
    // retransmits counts earlier tries: with a limit of 5, counts 0 to 4 go on and 5 aborts.
    if (tp.retransmits < limit)
        return false;
    tcp_timeout_abort(sk);
    return true;
}

// Goes back to the first unacknowledged segment and sends it alone. Nothing happens when no
// segment is in flight, for instance because an ACK came in before the timer ran.
void retransmit(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (sk.state == TCP_CLOSE || tp.packets_out == 0)
        return;
    net_assert(!skb_queue_empty(sk.write_queue), "!skb_queue_empty(&sk->write_queue)", "tcp_timer");
    if (skb_queue_empty(sk.write_queue))
        return;
    if (tcp_retry_limit_check(sk))
        return;

    // After a timeout the SACK marks are no longer relied on, and everything sent counts as lost.
    // The walk ends at send_head, the first segment not yet sent.
    if (tp.sack_ok)
        for (skbuff& skb : sk.write_queue) {
            if (&skb == tp.send_head)
                break;
            tcp_cb(skb).sacked &= ~(tcp_sacked::acked | tcp_sacked::retrans);
        }
    tp.retrans_head = nullptr;
    tp.rexmt_done = 0;
    tp.fackets_out = 0;
    tp.retrans_out = 0;
    // Only the first timeout sets the threshold: later ones would find cwnd at 1 and push it down
    // to 2. With 20 segments in flight and cwnd 10, ssthresh becomes 5; 2 is the floor.
    if (tp.retransmits == 0) {
        u32 flight = (tp.snd_nxt - tp.snd_una) / tp.mss_cache;
        tp.snd_ssthresh = max<u32>(2, min(min(flight, tp.packets_out), tp.snd_cwnd) / 2);
        tp.snd_cwnd_cnt = 0;
        tp.snd_cwnd = 1;
    }
    tp.dup_acks = 0;
    tp.high_seq = tp.snd_nxt;

    if (tcp_retransmit_skb(sk, skb_peek(sk.write_queue)) > 0) {
        // The device queue dropped it: try again soon, without backing off.
        if (!tp.retransmits)
            tp.retransmits = 1;
        tcp_reset_xmit_timer(sk, tcp_timer_retransmit, min(tp.rto, tcp_resource_probe));
        return;
    }
    if (tp.backoff < tcp_max_backoff)
        tp.backoff++;
    tp.retransmits++;
    // The wait doubles at each timeout, 300 ticks becoming 600, up to tcp_rto_max.
    tp.rto = min(tp.rto << 1, tcp_rto_max);
    tcp_reset_xmit_timer(sk, tcp_timer_retransmit, tp.rto);
}

} // namespace

void tcp_retransmit_timer(sock& sk)
{
    if (sk.lock.users)
        tcp_reset_xmit_timer(sk, tcp_timer_retransmit, busy_retry);
    else
        retransmit(sk);
    // Drops the reference of the run that just ended; a timer armed again above took a new one, as
    // it was not pending while its handler ran.
    sock_put(sk);
}

void tcp_delayed_ack_timer(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (sk.lock.users) {
        // Records that an ACK fell due while the owner had the sock, and the handler comes back
        // shortly.
        tp.ack.blocked = 1;
        tcp_ext_statistics->DelayedACKLocked++;
        tcp_reset_xmit_timer(sk, tcp_timer_delayed_ack, busy_delack_retry);
    } else if (tp.ack.pending) {
        // Outside pingpong mode the ACK ran late because no data carried it, so the next wait is
        // doubled up to the maximum. In pingpong mode the guess of a reply was wrong: the mode
        // ends and the wait returns to its minimum.
        if (!tp.ack.pingpong) {
            tp.ack.ato = min(tp.ack.ato << 1, tcp_delack_max);
        } else {
            tp.ack.pingpong = 0;
            tp.ack.ato = tcp_delack_min;
        }
        tcp_send_ack(sk);
        tcp_ext_statistics->DelayedACKs++;
    }
    sock_put(sk);
}

void tcp_window_probe_timer(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (sk.lock.users) {
        tcp_reset_xmit_timer(sk, tcp_timer_probe, busy_probe_retry);
    } else if (sk.state != TCP_CLOSE) {
        // With data in flight the retransmission timer watches the peer, and with nothing to send
        // there is no window to ask about. The count starts over and this timer stays off.
        if (tp.packets_out || !tp.send_head) {
            tp.probes_out = 0;
        } else {
            int limit = sk.dead ? sysctl_tcp_orphan_retries : sysctl_tcp_retries2;
            // The test is strict: with a limit of 15, a probe still goes out at a count of 15 and
            // the connection ends at 16.
            if (tp.probes_out > limit)
                tcp_timeout_abort(sk);
            else
                tcp_send_window_probe(sk);
        }
    }
    sock_put(sk);
}

namespace {

// An orphan that waits in FIN-WAIT-2 longer than a TIME-WAIT bucket would.
void finish_fin_wait2(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (tp.linger2 >= 0) {
        // The timer covered the part of the wait beyond a bucket's length, and a bucket takes the
        // rest: a FIN time 1000 ticks above tcp_timewait_length leaves 1000. With nothing left the
        // peer gets a reset.
        int left = tcp_fin_time(sk) - int(tcp_timewait_length);
        if (left > 0) {
            tcp_time_wait(sk, TCP_FIN_WAIT2, left);
            return;
        }
    }
    tcp_send_active_reset(sk, MEM_ATOMIC);
    tcp_done(sk);
}

void keepalive(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    // The listener and the orphan come before the keepalive test, because they use this timer
    // whether or not sk.keepalive is set.
    if (sk.state == TCP_LISTEN) {
        tcp_synq_timer(sk);
        return;
    }
    if (sk.state == TCP_FIN_WAIT2 && sk.dead) {
        finish_fin_wait2(sk);
        return;
    }
    if (!sk.keepalive || sk.state == TCP_CLOSE)
        return;
    u32 idle_limit = keepalive_time(tp);
    // Unacknowledged or waiting data already has the retransmission or probe timer behind it, so
    // just look again after a full period.
    if (tp.packets_out || tp.send_head) {
        tcp_reset_keepalive_timer(sk, idle_limit);
        return;
    }
    u32 idle = jiffies - tp.rcv_tstamp;
    // A limit of 7200 ticks with the last segment 5000 ago arms the timer for the remaining 2200.
    if (idle < idle_limit) {
        tcp_reset_keepalive_timer(sk, idle_limit - idle);
        return;
    }
    int probes = tp.keepalive_probes ? tp.keepalive_probes : sysctl_tcp_keepalive_probes;
    if (tp.probes_out >= probes) {
        tcp_send_active_reset(sk, MEM_ATOMIC);
        tcp_timeout_abort(sk);
        return;
    }
    // A result of 0 or less counts as a probe, and the next follows after the interval. A positive
    // one is not counted and is tried again sooner.
    if (tcp_write_wakeup(sk) <= 0) {
        tp.probes_out++;
        tcp_reset_keepalive_timer(sk, keepalive_interval(tp));
    } else {
        tcp_reset_keepalive_timer(sk, tcp_resource_probe);
    }
}

} // namespace

void tcp_keepalive_check_timer(sock& sk)
{
    if (sk.lock.users)
        tcp_reset_keepalive_timer(sk, busy_retry);
    else
        keepalive(sk);
    sock_put(sk);
}

// The SYN-ACK timer of a listener: resends SYN-ACKs that went unanswered and gives up on requests that
// were tried often enough. Old requests are given up earlier the more they outnumber young ones, so that
// half of the queue stays for new SYNs.
void tcp_synq_timer(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    tcp_listen_queue* lq = tp.listen_queue;
    if (!lq || lq->qlen == 0)
        return;
    int max_retries = tp.syn_retries ? tp.syn_retries : sysctl_tcp_synack_retries;
    int thresh = max_retries;
    // True once the queue is half full: a log of 10 makes that 512 requests.
    if (lq->qlen >> (lq->max_qlen_log - 1)) {
        int young = lq->qlen_young << 1;
        // With 512 queued, 100 of them young, and 5 retries, the doubled count runs 200, 400, 800
        // and thresh falls to 3. It never drops below 2 through this loop.
        while (thresh > 2 && young <= lq->qlen) {
            thresh--;
            young <<= 1;
        }
    }
    // Applies to requests whose ACK has come and which wait for data; the others are still held to
    // thresh.
    if (tp.defer_accept)
        max_retries = tp.defer_accept;

    u32 now = jiffies;
    // Each run looks at eight chains and leaves the hand where the next run goes on, which bounds
    // the work in the soft interrupt.
    int chain = lq->clock_hand;
    for (u32 visited = 0; visited < synq_chains_per_period; visited++) {
        // link points at whatever pointer leads to the request, so unlinking is one store, also at
        // the head of a chain.
        open_request** link = &lq->syn_table[chain];
        while (open_request* req = *link) {
            if (time_before(now, req->expires)) {
                link = &req->dl_next;
                continue;
            }
            bool worth_trying = req->retrans < thresh || (req->acked && req->retrans < max_retries);
            if (worth_trying && req->ops->rtx_syn_ack(sk, *req, nullptr) == 0) {
                // Young means never resent, so the first resend takes the request out of
                // qlen_young.
                if (req->retrans++ == 0)
                    lq->qlen_young--;
                req->expires = now + tcp_backed_off(tcp_timeout_init, req->retrans);
                link = &req->dl_next;
                continue;
            }
            *link = req->dl_next;
            lq->qlen--;
            // A request dropped before any resend is still in both counts.
            if (req->retrans == 0)
                lq->qlen_young--;
            tcp_openreq_free(*req);
        }
        chain = (chain + 1) & (tcp_synq_chains - 1);
    }
    lq->clock_hand = chain;
    // An empty queue lets the timer rest.
    if (lq->qlen)
        tcp_reset_keepalive_timer(sk, synq_period);
}

// The TIME-WAIT scheduler. Buckets that wait the full time go to a death row of eight lists turned every
// 750 ticks; short, recycled waits go to a calendar of 32 slots of 16 ticks. Each scheduled bucket holds a
// reference for the scheduler.
namespace {

using death_list = hash_chain<tcp_tw_bucket, &tcp_tw_bucket::death_node>;

death_list tcp_tw_death_row[tw_death_slots];
int tcp_tw_death_slot = 0;
death_list tcp_tw_calendar[tw_calendar_slots];
// The slot that falls due at tcp_tw_calendar_base, each following slot being 16 ticks later. A
// value of -1 means that the calendar is idle.
int tcp_tw_calendar_hand = -1;
u32 tcp_tw_calendar_base = 0;

void tcp_tw_reaper_timer(int&);
void tcp_tw_calendar_timer(int&);

kernel_timer tcp_tw_reaper = {.function = calling<tcp_tw_reaper_timer>, .data = &tcp_tw_death_slot};
kernel_timer tcp_tw_calendar_clock = {.function = calling<tcp_tw_calendar_timer>,
                                      .data = &tcp_tw_calendar_hand};

// Kills every bucket of a list; gives how many.
int kill_all(death_list& list)
{
    int killed = 0;
    while (tcp_tw_bucket* tw = list.first()) {
        death_list::remove(*tw);
        tcp_tw_kill(*tw);
        // The put comes last, since the scheduler's reference may be the one that keeps the bucket
        // alive.
        tcp_tw_put(*tw);
        killed++;
    }
    return killed;
}

// tcp_tw_count covers the death row and the calendar together, so the reaper stops only when both
// are empty.
void forget_killed(int killed)
{
    tcp_tw_count -= killed;
    if (tcp_tw_count == 0)
        del_timer(tcp_tw_reaper);
}

void tcp_tw_reaper_timer(int&)
{
    if (tcp_tw_count == 0)
        return;
    int killed = kill_all(tcp_tw_death_row[tcp_tw_death_slot]);
    // The slot always names the row that the next run will kill, and tcp_tw_schedule counts its
    // rows from there.
    tcp_tw_death_slot = (tcp_tw_death_slot + 1) & (tw_death_slots - 1);
    tcp_tw_count -= killed;
    if (tcp_tw_count)
        mod_timer(tcp_tw_reaper, jiffies + tw_reaper_period);
    tcp_ext_statistics->TW += killed;
}

// Walks the slots once from the hand, kills those that are due, makes the first later slot the new
// hand and sets the clock for the first one in use. With base 1000 and now 1020, the slots of 1000
// and 1016 are emptied and the hand moves to 1032; if the next bucket sits three slots on, the
// clock is set to 1080.
void tcp_tw_calendar_timer(int&)
{
    int killed = 0;
    if (tcp_tw_calendar_hand >= 0) {
        u32 now = jiffies;
        int slot = tcp_tw_calendar_hand;
        u32 tick = tcp_tw_calendar_base;
        bool pending = false;
        bool hand_moved = false;
        for (int step = 0; step < tw_calendar_slots; step++) {
            // The signed difference keeps the order right when jiffies wraps.
            if (s32(tick - now) <= 0) {
                killed += kill_all(tcp_tw_calendar[slot]);
            } else {
                if (!hand_moved) {
                    tcp_tw_calendar_hand = slot;
                    tcp_tw_calendar_base = tick;
                    hand_moved = true;
                }
                if (!tcp_tw_calendar[slot].empty()) {
                    mod_timer(tcp_tw_calendar_clock, tick);
                    pending = true;
                    break;
                }
            }
            tick += tw_calendar_granularity;
            slot = (slot + 1) & (tw_calendar_slots - 1);
        }
        // No later slot holds a bucket, so the next short wait starts the calendar anew from its
        // own time.
        if (!pending)
            tcp_tw_calendar_hand = -1;
    }
    if (killed) {
        forget_killed(killed);
        tcp_ext_statistics->TWKilled += killed;
    }
}

} // namespace

void tcp_tw_schedule(tcp_tw_bucket& tw, int time)
{
    u32 ticks = max(time, 0);
    bh_guard soft;
    // Rounded up so that a wait is not cut short by the slot size: 17 ticks take 2 slots.
    u32 slot = (ticks + tw_calendar_granularity - 1) / tw_calendar_granularity;
    // A bucket moved from another list keeps the scheduler's reference and leaves the count only
    // until the increment at the end. A new one takes a reference here.
    if (tw.death_node.linked()) {
        death_list::remove(tw);
        tcp_tw_count--;
    } else {
        ref_acquire(tw);
    }

    u32 now = jiffies;
    death_list* list;
    if (slot < u32(tw_calendar_slots)) {
        u32 when = now + slot * tw_calendar_granularity;
        tw.ttd = when;
        if (tcp_tw_calendar_hand < 0) {
            tcp_tw_calendar_hand = 0;
            tcp_tw_calendar_base = now;
            mod_timer(tcp_tw_calendar_clock, when);
            list = &tcp_tw_calendar[slot];
        } else {
            // The clock is only ever brought forward here, so an earlier bucket still gets its
            // time.
            if (!tcp_tw_calendar_clock.pending() || time_after(tcp_tw_calendar_clock.expires, when))
                mod_timer(tcp_tw_calendar_clock, when);
            // Slots are counted from the hand and wrap: hand 30 and slot 5 land in slot 3.
            list = &tcp_tw_calendar[(tcp_tw_calendar_hand + slot) & (tw_calendar_slots - 1)];
        }
    } else {
        // 1000 ticks round up to 2 rows, which the reaper reaches on its third run from now. Seven
        // rows is the farthest, as an eighth would wrap to the row that is killed next.
        u32 rows = ticks >= tcp_timewait_length
                       ? tw_death_slots - 1
                       : min<u32>((ticks + tw_reaper_period - 1) / tw_reaper_period, tw_death_slots - 1);
        tw.ttd = now + ticks;
        list = &tcp_tw_death_row[(tcp_tw_death_slot + rows) & (tw_death_slots - 1)];
    }
    list->push_front(tw);
    // The first bucket starts the reaper, even when it went to the calendar.
    if (tcp_tw_count++ == 0)
        mod_timer(tcp_tw_reaper, now + tw_reaper_period);
}

void tcp_tw_deschedule(tcp_tw_bucket& tw)
{
    bh_guard soft;
    // A bucket already killed or taken off holds no scheduler reference, so nothing is dropped
    // twice.
    if (!tw.death_node.linked())
        return;
    death_list::remove(tw);
    tcp_tw_put(tw);
    forget_killed(1);
}
