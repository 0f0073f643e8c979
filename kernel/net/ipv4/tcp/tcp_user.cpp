// TCP send and receive for programs: writes become segments on the write queue, summed while they are
// copied in; reads copy the receive queue out, and let the input path copy straight into a waiting
// reader's vector.
//
// Both run under the sock's lock and let it go only to sleep. A reader that waits names itself in
// `ucopy`; segments that come meanwhile are copied into its vector as they are processed, or wait on
// the prequeue for it. `ucopy.task` is cleared before the read returns.
#include <asm/uaccess.h>
#include <kavro/core/signal.h>
#include <kavro/core/task.h>
#include <kavro/net/ipv4/tcp.h>

namespace {

bool synchronised(const sock& sk)
{
    return sk.state == TCP_ESTABLISHED || sk.state == TCP_CLOSE_WAIT;
}

// Waits for the handshake to end. Gives 0 once the connection can carry data.
int tcp_wait_for_connect(sock& sk, unsigned flags, long& timeout)
{
    tcp_protinfo& tp = tcp_of(sk);
    while (!synchronised(sk)) {
        if (sk.err)
            return sock_error(sk);
        if (sk.state != TCP_SYN_SENT && sk.state != TCP_SYN_RECV) {
            if (!(flags & MSG_NOSIGNAL))
                send_sig(SIGPIPE, *current, false);
            return -EPIPE;
        }
        if (!timeout)
            return -EAGAIN;
        if (signal_pending())
            return -ERESTARTSYS;
        scoped_waiter waiter(*sk.waitq, task_state::interruptible);
        waiter.prepare();
        tp.write_pending++;
        release_sock(sk);
        if (!synchronised(sk) && !sk.err)
            timeout = waiter.sleep(timeout);
        lock_sock(sk);
        tp.write_pending--;
    }
    return 0;
}

bool room_to_write(const sock& sk)
{
    return int(sk.wmem_alloc) < sk.sndbuf;
}

// Sleeps for send space until it comes, the send side shuts, an error arrives, a signal is pending or
// the time is up. Gives the time left.
long tcp_wait_for_memory(sock& sk, long timeout)
{
    if (room_to_write(sk))
        return timeout;
    if (sk.socket)
        socket_mark(*sk.socket, socket_flag::async_nospace, false);
    scoped_waiter waiter(*sk.waitq, task_state::interruptible);
    for (;;) {
        waiter.prepare();
        if (signal_pending() || room_to_write(sk) || sk.shutdown.has(shut::send) || sk.err || timeout == 0)
            return timeout;
        release_sock(sk);
        if (!room_to_write(sk))
            timeout = waiter.sleep(timeout);
        lock_sock(sk);
    }
}

bool last_piece(size_t left)
{
    return left == 0;
}

// Appends to the segment that is still unsent at the tail. Gives the bytes taken, or -EFAULT with the
// segment as it was.
int append_to_tail(skbuff& skb, user_ptr<const u8> from, size_t copy)
{
    u32 old_length = skb.len;
    u32 old_sum = skb.checksum;
    u8* to = skb_put(skb, copy);
    int error = 0;
    if (old_length % 4 == 0) {
        skb.checksum = csum_copy_from_user(from, to, copy, skb.checksum, error);
    } else if (copy_from_user(to, from, copy)) {
        error = -EFAULT;
    } else {
        skb.checksum = csum_partial(skb.data, skb.len, 0);
    }
    if (error) {
        skb_trim(skb, old_length);
        skb.checksum = old_sum;
        return -EFAULT;
    }
    return int(copy);
}

// A reader may take bytes, or the FIN, from the receive queue at `seq`.
bool readable_at(sock& sk, u32 seq)
{
    skbuff* last = skb_peek_tail(sk.receive_queue);
    return last && seq_after(tcp_cb(*last).end_seq, seq);
}

long tcp_wait_for_data(sock& sk, long timeout, u32 seq)
{
    scoped_waiter waiter(*sk.waitq, task_state::interruptible);
    waiter.prepare();
    if (sk.socket)
        socket_mark(*sk.socket, socket_flag::async_waitdata);
    release_sock(sk);
    if (!readable_at(sk, seq))
        timeout = waiter.sleep(timeout);
    lock_sock(sk);
    if (sk.socket)
        socket_mark(*sk.socket, socket_flag::async_waitdata, false);
    return timeout;
}

void tcp_eat_skb(skbuff& skb)
{
    net_assert(skb.users == 1, "atomic_read(&skb->users) == 1", "tcp");
    skb_ref eaten = __skb_unlink(skb);
}

// Frees what was read, and acknowledges when the reader's progress should reach the peer now.
void tcp_cleanup_after_read(sock& sk, int copied)
{
    tcp_protinfo& tp = tcp_of(sk);
    while (skbuff* skb = skb_peek(sk.receive_queue)) {
        if (!skb->used)
            break;
        tcp_eat_skb(*skb);
    }

    bool due = false;
    if (tp.ack.pending) {
        due = tp.ack.blocked || tp.rcv_nxt - tp.rcv_wup > tp.ack.rcv_mss ||
              (copied > 0 && !tp.ack.pingpong && sk.rmem_alloc == 0 &&
               (tp.ack.ato > 19 || tp.ack.rcv_segs > 7));
    }
    if (!due && copied > 0 && !sk.shutdown.has(shut::receive)) {
        u32 offered = tcp_receive_window(tp);
        u32 possible = __tcp_select_window(sk);
        due = possible && possible >= 2 * offered;
    }
    if (due)
        tcp_send_ack(sk);
}

void tcp_run_prequeue(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    tcp_ext_statistics->TCPPrequeued += tp.ucopy.prequeue.qlen;
    {
        bh_guard soft;
        while (skb_ref skb = __skb_dequeue(tp.ucopy.prequeue))
            sk.backlog_rcv(sk, move(skb));
    }
    tp.ucopy.memory = 0;
}

int tcp_read_urgent(sock& sk, sock_message& message, size_t length, unsigned flags)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (sk.oobinline || !tp.urg_data || tp.urg_data == TCP_URG_READ)
        return -EINVAL;
    if (sk.eof_seen)
        return -ENOTCONN;
    if (tp.urg_data & TCP_URG_VALID) {
        u8 byte = u8(tp.urg_data);
        if (!(flags & MSG_PEEK))
            tp.urg_data = TCP_URG_READ;
        message.flags |= MSG_OOB;
        if (length > 0) {
            if (memcpy_toiovec(message.iov, &byte, 1))
                return -EFAULT;
            return 1;
        }
        message.flags |= MSG_TRUNC;
        return 0;
    }
    if (sk.state == TCP_CLOSE || sk.shutdown.has(shut::receive))
        return 0;
    return -EAGAIN;
}

u32 data_length(const skbuff& skb)
{
    const tcp_skb_cb& cb = tcp_cb(skb);
    const tcp_header& header = tcp_header_of(skb);
    return cb.end_seq - cb.seq - header.syn() - header.fin();
}

// What a reader finds at its position in the receive queue.
struct queue_spot {
    skbuff* skb = nullptr;
    u32 offset = 0;
    bool fin = false;
};

queue_spot find_spot(sock& sk, u32 seq, unsigned flags)
{
    for (skbuff& skb : sk.receive_queue) {
        const tcp_skb_cb& cb = tcp_cb(skb);
        if (seq_before(seq, cb.seq)) {
            printk(KERN_INFO "recvmsg bug: copied %X seq %X\n", seq, cb.seq);
            return {};
        }
        const tcp_header& header = tcp_header_of(skb);
        u32 offset = seq - cb.seq - header.syn();
        if (offset < data_length(skb))
            return {&skb, offset, false};
        if (header.fin())
            return {&skb, offset, true};
        if (!(flags & MSG_PEEK))
            skb.used = true;
    }
    return {};
}

// The bytes that the input path copied into the reader's vector since `ucopy.len` was set.
void take_direct_copies(tcp_protinfo& tp, size_t& length, int& copied, u32& counter)
{
    size_t direct = length - tp.ucopy.len;
    if (direct) {
        copied += int(direct);
        length -= direct;
        counter += direct;
    }
}

} // namespace

void tcp_push_pending_frames(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    skbuff* head = tp.send_head;
    if (!head)
        return;
    if (tp.packets_out == 0 && jiffies - tp.lsndtime > tp.rto)
        tp.snd_cwnd = min(tp.snd_cwnd, tcp_init_cwnd(tp));
    unsigned mss = tcp_current_mss(sk);
    int nagle = head == skb_peek_tail(sk.write_queue) ? tp.nonagle : tcp_nagle_off;
    if (tcp_may_send_now(sk, *head, mss, nagle) && !tcp_write_xmit(sk))
        return;
    if (tp.packets_out == 0 && !tp.probe_timer.pending())
        tcp_reset_xmit_timer(sk, tcp_timer_probe, tp.rto);
}

int tcp_sendmsg(sock& sk, sock_message& message, size_t size)
{
    tcp_protinfo& tp = tcp_of(sk);
    unsigned flags = message.flags;
    bool urgent = flags & MSG_OOB;
    sock_guard locked(sk);
    long timeout = sock_sndtimeo(sk, flags & MSG_DONTWAIT);

    if (!synchronised(sk))
        if (int error = tcp_wait_for_connect(sk, flags, timeout))
            return error;

    if (sk.socket)
        socket_mark(*sk.socket, socket_flag::async_nospace, false);
    unsigned mss = tcp_current_mss(sk);
    int copied = 0;
    size_t left_in_call = size;
    iovec* vector = message.iov;
    int result = 0;

    auto stop = [&](int error) { result = copied ? copied : error; };

    while (left_in_call > 0) {
        iovec& piece = *vector;
        if (piece.iov_len == 0) {
            vector++;
            continue;
        }
        if (sk.err) {
            stop(copied ? 0 : sock_error(sk));
            break;
        }
        if (sk.shutdown.has(shut::send)) {
            if (!copied && !(flags & MSG_NOSIGNAL))
                send_sig(SIGPIPE, *current, false);
            stop(-EPIPE);
            break;
        }
        user_ptr<const u8> from = piece.iov_base.as<const u8>();
        size_t left = piece.iov_len;

        // Small writes fill the segment that waits at the tail.
        skbuff* tail = tp.send_head && !urgent ? skb_peek_tail(sk.write_queue) : nullptr;
        if (tail && skb_tailroom(*tail) > 0 && tail->len < mss) {
            size_t copy = min(min(size_t(mss - tail->len), skb_tailroom(*tail)), left);
            if (append_to_tail(*tail, from, copy) < 0) {
                result = -EFAULT;
                break;
            }
            tp.write_seq += copy;
            tcp_cb(*tail).end_seq += copy;
            piece.iov_base += copy;
            piece.iov_len -= copy;
            left_in_call -= copy;
            copied += int(copy);
            if (last_piece(left_in_call))
                tcp_cb(*tail).flags |= tcp_flag::psh;
            continue;
        }

        size_t copy = min(left, size_t(mss));
        bool fill_later = copy < mss && !urgent;
        size_t room = fill_later ? mss : copy;
        skb_ref skb = sock_wmalloc(sk, room + tcp_control_buffer_size, false, MEM_KERNEL);
        if (!skb) {
            if (sk.socket)
                socket_mark(*sk.socket, socket_flag::async_nospace);
            if (!timeout) {
                stop(-EAGAIN);
                break;
            }
            if (signal_pending()) {
                stop(-ERESTARTSYS);
                break;
            }
            tcp_push_pending_frames(sk);
            timeout = tcp_wait_for_memory(sk, timeout);
            mss = tcp_current_mss(sk);
            continue;
        }

        tcp_skb_cb& cb = tcp_cb(*skb);
        cb.flags = tcp_flag::ack;
        if (last_piece(left_in_call - copy))
            cb.flags |= tcp_flag::psh;
        cb.sacked = 0;
        if (urgent) {
            cb.flags |= tcp_flag::urg;
            cb.urg_ptr = u16(copy);
        } else {
            cb.urg_ptr = 0;
        }
        skb_reserve(*skb, tcp_header_room);
        int error = 0;
        skb->checksum = csum_copy_from_user(from, skb_put(*skb, copy), copy, 0, error);
        if (error) {
            result = -EFAULT;
            break;
        }
        cb.seq = tp.write_seq;
        cb.end_seq = tp.write_seq + copy;
        piece.iov_base += copy;
        piece.iov_len -= copy;
        left_in_call -= copy;
        copied += int(copy);
        tcp_send_skb(sk, move(skb), fill_later, mss);
    }
    if (left_in_call == 0)
        result = copied;

    tcp_push_pending_frames(sk);
    return result;
}

int tcp_recvmsg(sock& sk, sock_message& message, size_t length, bool nonblocking, unsigned flags)
{
    tcp_protinfo& tp = tcp_of(sk);
    sock_guard locked(sk);
    if (sk.err)
        return sock_error(sk);
    if (sk.state == TCP_LISTEN)
        return -ENOTCONN;

    long timeout = sock_rcvtimeo(sk, nonblocking);
    if (flags & MSG_OOB)
        return tcp_read_urgent(sk, message, length, flags);

    bool peek = flags & MSG_PEEK;
    u32 peek_seq = tp.copied_seq;
    u32& seq = peek ? peek_seq : tp.copied_seq;
    size_t target = flags & MSG_WAITALL ? length : min(length, size_t(max(sk.rcvlowat, 1)));
    int copied = 0;
    int result = 0;
    task* reader = nullptr;

    while (length > 0) {
        // One read never crosses the urgent mark.
        if (copied && tp.urg_data && tp.urg_seq == seq)
            break;
        if (signal_pending()) {
            if (!copied)
                result = timeout ? -ERESTARTSYS : -EAGAIN;
            break;
        }

        queue_spot spot = find_spot(sk, seq, flags);
        if (spot.skb && !spot.fin) {
            skbuff& skb = *spot.skb;
            u32 offset = spot.offset;
            u32 count = min(data_length(skb) - offset, u32(length));
            if (tp.urg_data) {
                u32 to_mark = tp.urg_seq - seq;
                if (to_mark < count) {
                    if (to_mark == 0) {
                        if (!sk.oobinline) {
                            seq++;
                            offset++;
                            count--;
                        }
                    } else {
                        count = to_mark;
                    }
                }
            }
            if (count) {
                size_t at = tcp_header_of(skb).length() + offset;
                if (skb_copy_datagram_iovec(skb, at, message.iov, count)) {
                    if (!copied)
                        result = -EFAULT;
                    break;
                }
            }
            seq += count;
            copied += int(count);
            length -= count;
            if (tp.urg_data && seq_before(tp.urg_seq, tp.copied_seq)) {
                tp.urg_data = 0;
                if (skb_queue_empty(tp.out_of_order_queue))
                    tcp_fast_path_on(tp);
            }
            if (offset + count < data_length(skb))
                continue;
            if (tcp_header_of(skb).fin()) {
                seq++;
                if (!peek)
                    skb.used = true;
                break;
            }
            if (!peek) {
                skb.used = true;
                tcp_eat_skb(skb);
            }
            continue;
        }
        if (spot.fin) {
            seq++;
            if (!peek) {
                // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): a fin comes in its segment
                spot.skb->used = true;
            }
            break;
        }

        if (copied >= int(target) && skb_queue_empty(sk.backlog))
            break;
        if (copied) {
            if (sk.err || sk.state == TCP_CLOSE || sk.shutdown.has(shut::receive) || !timeout)
                break;
        } else {
            if (sk.err) {
                result = sock_error(sk);
                break;
            }
            if (sk.shutdown.has(shut::receive)) {
                if (!peek)
                    sk.eof_seen = true;
                break;
            }
            if (sk.state == TCP_CLOSE) {
                if (sk.eof_seen)
                    result = -ENOTCONN;
                else if (!peek)
                    sk.eof_seen = true;
                break;
            }
            if (!timeout) {
                result = -EAGAIN;
                break;
            }
        }

        tcp_cleanup_after_read(sk, copied);
        bool prequeued = false;
        if (tp.ucopy.task == reader) {
            if (!reader && !peek) {
                reader = current;
                tp.ucopy.task = current;
                tp.ucopy.iov = message.iov;
            }
            tp.ucopy.len = int(length);
            net_assert(tp.copied_seq == tp.rcv_nxt || peek,
                       "tp->copied_seq == tp->rcv_nxt || (flags&MSG_PEEK)", "tcp");
            prequeued = !skb_queue_empty(tp.ucopy.prequeue);
        }
        if (!prequeued) {
            if (copied >= int(target)) {
                release_sock(sk);
                lock_sock(sk);
            } else {
                timeout = tcp_wait_for_data(sk, timeout, seq);
            }
        }
        if (reader) {
            take_direct_copies(tp, length, copied, tcp_ext_statistics->TCPDirectCopyFromBacklog);
            if (tp.rcv_nxt == tp.copied_seq && !skb_queue_empty(tp.ucopy.prequeue)) {
                tcp_run_prequeue(sk);
                take_direct_copies(tp, length, copied, tcp_ext_statistics->TCPDirectCopyFromPrequeue);
            }
        }
    }

    if (reader) {
        if (!skb_queue_empty(tp.ucopy.prequeue)) {
            tp.ucopy.len = copied > 0 ? int(length) : 0;
            tcp_run_prequeue(sk);
            if (copied > 0)
                take_direct_copies(tp, length, copied, tcp_ext_statistics->TCPDirectCopyFromPrequeue);
        }
        tp.ucopy.task = nullptr;
        tp.ucopy.len = 0;
    }
    tcp_cleanup_after_read(sk, copied);
    return result ? result : copied;
}
