// TCP socket operations other than moving data: poll, the ioctls, listening, shutdown, close with its
// linger and orphan rules, abort, accept, and the end of a sock.
//
// Each runs under the sock's lock unless it says otherwise. What soft interrupts also change (the listen
// queue, orphaning, the orphan count) changes with them held off.
#include <asm/uaccess.h>
#include <kavro/abi/fcntl.h>
#include <kavro/abi/ioctl.h>
#include <kavro/abi/termios.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/net/ipv4/tcp.h>
#include <kavro/vfs/poll.h>

namespace {

// Takes a sock from listening through accept to its end. tcp_listen_start builds the queue of
// half-open requests, tcp_accept takes finished children off accept_queue, and tcp_listen_stop
// empties both. A sock that loses its user is marked dead and counted in tcp_orphan_count;
// tcp_destroy_sock needs both, and a closed state, before it takes the count back and drops a
// reference. Poll, the ioctls and the write-space callback work from the sequence numbers and
// buffer counters of the sock.
constexpr int initial_syn_queue_log = 6;

// With copied_seq and urg_seq both at 100 and rcv_nxt at 101, the one unread byte is the urgent
// one. A plain read would not give it out of line, so tcp_poll must not call the sock readable for
// it.
bool urgent_byte_alone(const sock& sk, const tcp_protinfo& tp)
{
    return tp.urg_data && !sk.oobinline && tp.urg_seq == tp.copied_seq && tp.rcv_nxt == tp.urg_seq + 1;
}

// Buffers in flight may exceed sndbuf, so the difference is cut off at 0.
int free_send_space(const sock& sk)
{
    return max(sk.sndbuf - int(sk.wmem_alloc), 0);
}

// Unread bytes up to the urgent mark, leaving out a FIN that has arrived but was not read.
int readable_bytes(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (sk.state == TCP_SYN_SENT || sk.state == TCP_SYN_RECV)
        return 0;
    // The FIN takes a sequence number of its own: copied_seq 1000 and rcv_nxt 1501 with a FIN at
    // the tail make 500 bytes, not 501.
    u32 bytes = tp.rcv_nxt - tp.copied_seq;
    if (bytes) {
        skbuff* last = skb_peek_tail(sk.receive_queue);
        if (last && tcp_header_of(*last).fin())
            bytes--;
    }
    // An urgent byte still ahead ends the count: copied_seq 1000 and urg_seq 1200 give 200, and a
    // mark right at copied_seq gives 0.
    if (!sk.oobinline && tp.urg_data && !seq_before(tp.urg_seq, tp.copied_seq) &&
        seq_before(tp.urg_seq, tp.rcv_nxt))
        bytes = tp.urg_seq - tp.copied_seq;
    return int(bytes);
}

// The caller must have taken the queue out of tp.listen_queue already, since its memory is freed
// here.
void free_syn_queue(tcp_listen_queue& queue)
{
    if (queue.qlen)
        for (open_request*& chain : queue.syn_table)
            while (open_request* request = chain) {
                chain = request->dl_next;
                queue.qlen--;
                tcp_openreq_free(*request);
            }
    net_assert(queue.qlen == 0, "lopt->qlen == 0", "tcp");
    kfree(&queue);
}

// Children that were never accepted are reset and destroyed.
void abort_unaccepted(sock& listener, open_request* queue)
{
    // The link is read before the request is freed at the end of the round.
    while (open_request* request = queue) {
        queue = request->dl_next;
        sock& child = *request->sk;
        {
            bh_guard soft;
            net_assert(!child.lock.users, "child->lock.users==0", "tcp");
            // tcp_destroy_sock drops a reference, and this one keeps the child valid until the
            // sock_put below.
            sock_hold(child);
            tcp_disconnect(child, O_NONBLOCK);
            // tcp_destroy_sock expects a closed and dead sock and lowers the orphan count, so the
            // disconnect, the mark and the increment all come first.
            child.dead = true;
            child.socket = nullptr;
            child.waitq = nullptr;
            tcp_orphan_count++;
            tcp_destroy_sock(child);
        }
        sock_put(child);
        listener.ack_backlog--;
        tcp_open_request_cache.free(*request);
    }
}

// In these states our FIN has been sent but not yet acknowledged.
bool closing(const sock& sk)
{
    return sk.state == TCP_FIN_WAIT1 || sk.state == TCP_CLOSING || sk.state == TCP_LAST_ACK;
}

// A lingering close waits for the FIN to be acknowledged.
void wait_for_close(sock& sk, long timeout)
{
    if (!sk.waitq)
        return;
    sock_sleep_while(sk, timeout, [&] { return closing(sk); });
}

// Bytes that the user never read; a FIN is no byte.
u32 discard_received(sock& sk)
{
    u32 unread = 0;
    while (skb_ref skb = __skb_dequeue(sk.receive_queue)) {
        const tcp_skb_cb& cb = tcp_cb(*skb);
        // A buffer from seq 100 to end_seq 201 that carries a FIN holds 100 bytes. A lone FIN adds
        // 0, so it does not turn a normal close into a reset.
        unread += cb.end_seq - cb.seq - (tcp_header_of(*skb).fin() ? 1 : 0);
    }
    return unread;
}

// Hands an orphan that waits for the peer's FIN to a TIME-WAIT bucket, or keeps it for long waits.
// Gives true when the sock is gone.
bool orphan_in_fin_wait2(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    // A negative linger2 means no waiting at all. The sock is now in TCP_CLOSE, and the false
    // result lets tcp_close count and destroy it.
    if (tp.linger2 < 0) {
        tcp_set_state(sk, TCP_CLOSE);
        tcp_send_active_reset(sk, MEM_ATOMIC);
        return false;
    }
    int time = tcp_fin_time(sk);
    if (time <= int(tcp_timewait_length)) {
        // Counted here because tcp_close skips its own increment when the result is true.
        tcp_orphan_count++;
        tcp_time_wait(sk, TCP_FIN_WAIT2, time);
        return true;
    }
    // When this timer runs out on a dead sock in FIN-WAIT-2, the keepalive handler finishes the
    // wait.
    tcp_reset_keepalive_timer(sk, u32(time));
    return false;
}

// Clears what belonged to the old connection but leaves the local port and its bind bucket. The
// queues must be purged before, as send_head and retrans_head are merely set to null here.
void reset_for_reuse(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    sk.eof_seen = false;
    sk.dport = 0;
    sk.rcv_saddr = 0;
    sk.saddr = 0;
    sk.shutdown = {};
    // A former listener still has the empty callback that tcp_listen_start put in.
    sk.write_space = tcp_write_space;
    tp.srtt = 0;
    if (sysctl_tcp_tw_recycle) {
        // The next connection starts beyond the old numbers. Zero is what the other branch stores,
        // so a sum that wraps to 0 becomes 1.
        tp.write_seq += 2;
        if (tp.write_seq == 0)
            tp.write_seq = 1;
    } else {
        tp.write_seq = 0;
    }
    tp.backoff = 0;
    tp.snd_cwnd = tcp_initial_cwnd;
    tp.probes_out = 0;
    tp.packets_out = 0;
    tp.high_seq = 0;
    tp.snd_ssthresh = tcp_infinite_ssthresh;
    tp.snd_cwnd_cnt = 0;
    tp.dup_acks = 0;
    tp.ack = {};
    tp.retrans_head = nullptr;
    tp.send_head = nullptr;
    tp.saw_tstamp = 0;
    tcp_forget_agreed_options(tp);
    sk_dst_reset(sk);
}

// The transmit queue is empty by now: the transport's destroy took what was left on it.
void tcp_kill_sk_queues(sock& sk)
{
    skb_queue_purge(sk.receive_queue);
    skb_queue_purge(sk.error_queue);
    net_assert(skb_queue_empty(sk.write_queue), "skb_queue_empty(&sk->write_queue)", "tcp");
}

// Gives 0 with the lock held and a child on the queue, or a negative error. The waiter is
// exclusive so that one new child need not wake every sleeping accept.
int tcp_wait_for_accept(sock& sk, long timeout)
{
    tcp_protinfo& tp = tcp_of(sk);
    scoped_waiter waiter(*sk.waitq, task_state::interruptible | task_state::exclusive);
    for (;;) {
        // Getting ready comes before the lock is released and the queue tested: a child that
        // arrives in between then ends the sleep instead of being missed.
        waiter.prepare();
        release_sock(sk);
        if (!tp.accept_queue)
            timeout = waiter.sleep(timeout);
        lock_sock(sk);
        // The queue is looked at first, so a child that is there wins over a signal or an expired
        // timeout.
        if (tp.accept_queue)
            return 0;
        if (sk.state != TCP_LISTEN)
            return -EINVAL;
        if (signal_pending())
            return -ERESTARTSYS;
        if (timeout == 0)
            return -EAGAIN;
    }
}

} // namespace

unsigned tcp_poll(file& file, socket& so, poll_table* table)
{
    sock& sk = *so.sk;
    tcp_protinfo& tp = tcp_of(sk);
    // Joining the wait queue before looking at the state means that a later change still wakes the
    // poller.
    if (sk.waitq)
        poll_wait(file, *sk.waitq, table);
    if (sk.state == TCP_LISTEN)
        return tp.accept_queue ? poll_readable : 0;

    unsigned mask = 0;
    if (sk.err)
        mask |= POLLERR;
    // One closed direction is no hangup; both must be shut, or the sock closed.
    if (sk.shutdown == shut_both || sk.state == TCP_CLOSE)
        mask |= POLLHUP;
    if (sk.shutdown.has(shut::receive))
        mask |= poll_readable;
    if (sk.state != TCP_SYN_SENT && sk.state != TCP_SYN_RECV) {
        if (tp.rcv_nxt != tp.copied_seq && !urgent_byte_alone(sk, tp))
            mask |= poll_readable;
        if (!sk.shutdown.has(shut::send)) {
            // Writable while the free space is at least half of what is used: with sndbuf at
            // 60000, 40000 in use leaves 20000 and passes, 45000 leaves 15000 and does not.
            if (free_send_space(sk) >= int(sk.wmem_alloc) / 2)
                mask |= POLLOUT;
            else
                socket_mark(so, socket_flag::async_nospace);
        }
        if (tp.urg_data & TCP_URG_VALID)
            mask |= POLLPRI;
    }
    return mask;
}

void tcp_write_space(sock& sk)
{
    // An orphan has neither socket nor wait queue to notify.
    if (sk.dead)
        return;
    if (sk.waitq)
        wake_queue_interruptible(*sk.waitq);
    // Sleepers were woken in any case; the asynchronous signal waits for the same threshold that
    // tcp_poll uses.
    int space = sk.shutdown.has(shut::send) ? 0 : free_send_space(sk);
    if (space >= int(sk.wmem_alloc) / 2)
        sock_wake_async(sk.socket, async_event::space, POLL_OUT);
}

void tcp_listen_write_space(sock&) {}

int tcp_ioctl(sock& sk, unsigned request, unsigned long argument)
{
    tcp_protinfo& tp = tcp_of(sk);
    int answer;
    switch (request) {
    case FIONREAD: {
        if (sk.state == TCP_LISTEN)
            return -EINVAL;
        // The count needs several fields and the tail of the receive queue to agree, hence the
        // lock. It is released before put_user, which may fault and sleep.
        sock_guard locked(sk);
        answer = readable_bytes(sk);
        break;
    }
    case TIOCOUTQ:
        if (sk.state == TCP_LISTEN)
            return -EINVAL;
        // Bytes written but not yet acknowledged: write_seq 1700 and snd_una 1000 give 700. During
        // the handshake only the SYN is outstanding, which is no data.
        answer = sk.state == TCP_SYN_SENT || sk.state == TCP_SYN_RECV ? 0 : int(tp.write_seq - tp.snd_una);
        break;
    case SIOCATMARK:
        answer = tp.urg_data && tp.urg_seq == tp.copied_seq;
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(answer, user_ptr<void>(argument).as<int>());
}

int tcp_listen_start(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    sk.max_ack_backlog = 0;
    sk.ack_backlog = 0;
    tp.accept_queue = nullptr;

    auto* queue = static_cast<tcp_listen_queue*>(kmalloc(sizeof(tcp_listen_queue), MEM_KERNEL));
    if (!queue)
        return -ENOMEM;
    construct<tcp_listen_queue>(queue);
    queue->max_qlen_log = initial_syn_queue_log;
    // Rounds up to a power of two, from 64 on: a limit of 1000 gives a log of 10, for 1024
    // requests. tcp_synq_timer shifts by this log to see whether half is reached.
    while ((1 << queue->max_qlen_log) < sysctl_tcp_max_syn_backlog)
        queue->max_qlen_log++;
    {
        bh_guard soft;
        tp.listen_queue = queue;
    }
    sk.state = TCP_LISTEN;

    // The sock is hashed only after the port is granted. On failure the state goes back first,
    // then the queue is detached with soft interrupts held off and freed.
    if (sk.transport->get_port(sk, sk.num)) {
        sk.state = TCP_CLOSE;
        {
            bh_guard soft;
            tp.listen_queue = nullptr;
        }
        kfree(queue);
        return -EADDRINUSE;
    }
    sk.write_space = tcp_listen_write_space;
    sk_dst_reset(sk);
    sk.sport = be16(sk.num);
    sk.transport->hash(sk);
    if (sk.socket)
        socket_mark(*sk.socket, socket_flag::accept_con);
    return 0;
}

// Callers have already left TCP_LISTEN. Both queues are detached from the sock before their
// contents are freed, so nobody can reach a freed request through it.
void tcp_listen_stop(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    open_request* accepted = tp.accept_queue;
    tcp_listen_queue* queue = tp.listen_queue;
    // A listener's keepalive timer is what drives tcp_synq_timer over the queue about to go.
    tcp_delete_keepalive_timer(sk);
    {
        bh_guard soft;
        tp.listen_queue = nullptr;
    }
    tp.accept_queue = nullptr;
    if (queue)
        free_syn_queue(*queue);
    abort_unaccepted(sk, accepted);
    net_assert(sk.ack_backlog == 0, "sk->ack_backlog == 0", "tcp");
}

// Shutting only the receiving side sends nothing. States past these have their FIN behind them, so
// a second shutdown sends no other.
void tcp_shutdown(sock& sk, flags<shut> how)
{
    if (!how.has(shut::send))
        return;
    constexpr u32 open = tcp_state_bit(TCP_ESTABLISHED) | tcp_state_bit(TCP_SYN_SENT) |
                         tcp_state_bit(TCP_SYN_RECV) | tcp_state_bit(TCP_CLOSE_WAIT);
    if ((tcp_state_bit(sk.state) & open) && tcp_close_state(sk))
        tcp_send_fin(sk);
}

void tcp_close(sock& sk, long timeout)
{
    lock_sock(sk);
    sk.shutdown = shut_both;
    if (sk.state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        tcp_listen_stop(sk);
    } else {
        // Data thrown away unread is an abort, and the peer must hear of it.
        if (discard_received(sk)) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, MEM_KERNEL);
        } else if (sk.linger && !sk.lingertime) {
            // A linger time of zero asks for an abort: the disconnect drops unsent data and resets
            // a synchronised peer.
            sk.transport->disconnect(sk, 0);
        } else if (tcp_close_state(sk)) {
            tcp_send_fin(sk);
        }
        if (timeout)
            wait_for_close(sk, timeout);
    }
    // Releasing the lock may process segments from the backlog and change the state, so the code
    // below reads it afresh.
    release_sock(sk);
    net_assert(!sk.lock.users, "sk->lock.users==0", "tcp");

    // Ending the sock below may drop the other references, while sk is still in use.
    sock_hold(sk);
    {
        bh_guard soft;
        sk.dead = true;
        sk.socket = nullptr;
        sk.waitq = nullptr;

        bool gone = sk.state == TCP_FIN_WAIT2 && orphan_in_fin_wait2(sk);
        if (!gone) {
            // Over the limit the orphan is reset instead of kept. It is not yet in the count
            // itself.
            if (sk.state != TCP_CLOSE && tcp_orphan_count > sysctl_tcp_max_orphans) {
                if (net_ratelimit())
                    printk(KERN_INFO "TCP: too many of orphaned sockets\n");
                tcp_set_state(sk, TCP_CLOSE);
                tcp_send_active_reset(sk, MEM_ATOMIC);
            }
            // A closed sock is counted too, because tcp_destroy_sock takes one off.
            tcp_orphan_count++;
            if (sk.state == TCP_CLOSE)
                tcp_destroy_sock(sk);
        }
    }
    sock_put(sk);
}

void tcp_destroy_sock(sock& sk)
{
    net_assert(sk.state == TCP_CLOSE, "sk->state==TCP_CLOSE", "tcp");
    net_assert(sk.dead, "sk->dead", "tcp");
    net_assert(!sk.hash_node.linked(), "sk->pprev==NULL", "tcp");
    net_assert(!sk.num || tcp_of(sk).bind_bucket, "!sk->num || sk->prev!=NULL", "tcp");
    // A second call takes an extra reference to balance the sock_put at the end.
    if (sk.unlinked) {
        printk("TCP: double destroy sk=%p\n", static_cast<void*>(&sk));
        sock_hold(sk);
    }
    sk.unlinked = true;
    // The transport goes first, as tcp_kill_sk_queues expects an empty write queue.
    sk.transport->destroy(sk);
    tcp_kill_sk_queues(sk);
    tcp_orphan_count--;
    sock_put(sk);
}

int tcp_disconnect(sock& sk, unsigned)
{
    tcp_protinfo& tp = tcp_of(sk);
    // The old state decides below whether the peer needs a reset.
    sock_state old = sk.state;
    if (old != TCP_CLOSE)
        tcp_set_state(sk, TCP_CLOSE);

    constexpr u32 synchronised = tcp_state_bit(TCP_ESTABLISHED) | tcp_state_bit(TCP_SYN_RECV) |
                                 tcp_state_bit(TCP_FIN_WAIT1) | tcp_state_bit(TCP_FIN_WAIT2) |
                                 tcp_state_bit(TCP_CLOSE_WAIT);
    // Here the FIN is in the stream already, so a reset is due only if something up to write_seq
    // was never sent.
    constexpr u32 fin_sent = tcp_state_bit(TCP_CLOSING) | tcp_state_bit(TCP_LAST_ACK);
    if (old == TCP_LISTEN) {
        tcp_listen_stop(sk);
    } else if ((tcp_state_bit(old) & synchronised) ||
               ((tcp_state_bit(old) & fin_sent) && tp.snd_nxt != tp.write_seq)) {
        // abort_unaccepted calls with soft interrupts held off, where an allocation must not
        // sleep.
        tcp_send_active_reset(sk, in_interrupt() ? MEM_ATOMIC : MEM_KERNEL);
        sk.err = ECONNRESET;
    } else if (old == TCP_SYN_SENT) {
        sk.err = ECONNRESET;
    }

    // The timers work on the write queue and must stop before it is purged.
    tcp_clear_xmit_timers(sk);
    skb_queue_purge(sk.receive_queue);
    skb_queue_purge(sk.write_queue);
    skb_queue_purge(tp.out_of_order_queue);
    reset_for_reuse(sk);

    net_assert(!sk.num || tp.bind_bucket, "!sk->num || sk->prev", "tcp");
    sk.error_report(sk);
    return 0;
}

result<sock*> tcp_accept(sock& sk, unsigned file_flags)
{
    tcp_protinfo& tp = tcp_of(sk);
    sock_guard locked(sk);
    if (sk.state != TCP_LISTEN)
        return fail(-EINVAL);
    // Zero means no waiting, from O_NONBLOCK or from a zero rcvtimeo.
    long timeout = file_flags & O_NONBLOCK ? 0 : sk.rcvtimeo;
    if (!tp.accept_queue) {
        if (!timeout)
            return fail(-EAGAIN);
        if (int error = tcp_wait_for_accept(sk, timeout))
            return fail(error);
    }
    // The newest child comes first.
    open_request* request = tp.accept_queue;
    tp.accept_queue = request->dl_next;
    sock* child = request->sk;
    // Frees a place in the backlog for another finished connection.
    sk.ack_backlog--;
    tcp_open_request_cache.free(*request);
    net_assert(child->state != TCP_SYN_RECV, "newsk->state != TCP_SYN_RECV", "tcp");
    return child;
}
