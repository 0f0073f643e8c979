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

// A writer into a pipe that nobody reads is told by SIGPIPE as well, unless it asked not to be.
int broken_pipe(unsigned flags)
{
    if (!(flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, *current, false);
    return -EPIPE;
}

// Waits for the handshake to end. Gives 0 once the connection can carry data.
int tcp_wait_for_connect(sock& sk, unsigned flags, long& timeout)
{
    tcp_protinfo& tp = tcp_of(sk);
    while (!synchronised(sk)) {
        if (sk.err) {
            int error = sock_error(sk);
            return error == -EPIPE ? broken_pipe(flags) : error;
        }
        if (sk.state != TCP_SYN_SENT && sk.state != TCP_SYN_RECV) {
            // A connection that ended leaves its send side shut. A sock that never had one signals
            // only while it keeps its connection alive.
            if (sk.shutdown.has(shut::send) || sk.keepalive)
                return broken_pipe(flags);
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
    return sock_may_send(sk);
}

// How long a writer whose buffer had room, but found no memory for it, sleeps before it tries again, unless
// its own acknowledged segments wake it sooner. A writer that tried again at once would hold the processor
// from page-out, the flush daemons and the readers whose progress gives the memory back.
constexpr long memory_retry_ticks = HZ / 20;

long sleep_for_memory(scoped_waiter& waiter, long timeout)
{
    long asked = min(timeout, memory_retry_ticks);
    long left = waiter.sleep(asked);
    return timeout == MAX_SCHEDULE_TIMEOUT ? timeout : timeout - (asked - left);
}

// Sleeps for send space until it comes, the send side shuts, an error arrives, a signal is pending or
// the time is up. When the memory itself was short it sleeps a while even with room in the buffer. Gives
// the time left.
long tcp_wait_for_memory(sock& sk, long timeout, bool memory_short)
{
    if (!memory_short && room_to_write(sk))
        return timeout;
    if (sk.socket)
        socket_mark(*sk.socket, socket_flag::async_nospace, false);
    scoped_waiter waiter(*sk.waitq, task_state::interruptible);
    scoped_waiter for_the_share(socket_memory_wait, task_state::interruptible);
    for (;;) {
        waiter.prepare();
        if (signal_pending() || sk.shutdown.has(shut::send) || sk.err || timeout == 0)
            return timeout;
        if (!memory_short && room_to_write(sk))
            return timeout;
        release_sock(sk);
        if (exchange(memory_short, false))
            timeout = sleep_for_memory(waiter, timeout);
        else if (!room_to_write(sk))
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

// One call to write: the bytes it has still to queue, and those it has queued.
struct stream_write {
    size_t left;
    int copied = 0;
};

void consumed(iovec& piece, stream_write& write, size_t count)
{
    piece.iov_base += count;
    piece.iov_len -= count;
    write.left -= count;
    write.copied += int(count);
}

// A pending error or a closed sending side ends the call; `error` is then what it gives when nothing was
// queued yet.
bool writing_stopped(sock& sk, unsigned flags, int copied, int& error)
{
    if (sk.err) {
        error = copied ? 0 : sock_error(sk);
        return true;
    }
    if (sk.shutdown.has(shut::send)) {
        error = copied ? -EPIPE : broken_pipe(flags);
        return true;
    }
    return false;
}

// Small writes fill the segment that waits at the tail. Gives the bytes taken, or -EFAULT.
long fill_tail(sock& sk, skbuff& tail, user_ptr<const u8> from, size_t left, unsigned mss)
{
    size_t copy = min(min(size_t(mss - tail.len), skb_tailroom(tail)), left);
    if (append_to_tail(tail, from, copy) < 0)
        return -EFAULT;
    tcp_of(sk).write_seq += copy;
    tcp_cb(tail).end_seq += copy;
    return long(copy);
}

// Without a buffer for the next segment, the queued ones go out and the writer waits for room, or for
// memory when the buffer had room. Gives 0 to try again, or why the call ends; the segment size may have
// changed meanwhile.
int wait_for_send_buffer(sock& sk, long& timeout, unsigned& mss, bool memory_short)
{
    if (sk.socket)
        socket_mark(*sk.socket, socket_flag::async_nospace);
    if (!timeout)
        return -EAGAIN;
    if (signal_pending())
        return -ERESTARTSYS;
    tcp_push_pending_frames(sk);
    timeout = tcp_wait_for_memory(sk, timeout, memory_short);
    mss = tcp_current_mss(sk);
    return 0;
}

// Fills a new segment with the next bytes of the call, the checksum summed as they are copied. False when the
// program's buffer faults.
bool fill_segment(tcp_protinfo& tp, skbuff& skb, user_ptr<const u8> from, size_t copy, bool urgent, bool last)
{
    tcp_skb_cb& cb = tcp_cb(skb);
    cb.flags = tcp_flag::ack;
    if (last)
        cb.flags |= tcp_flag::psh;
    cb.sacked = 0;
    if (urgent) {
        cb.flags |= tcp_flag::urg;
        cb.urg_ptr = u16(copy);
    } else {
        cb.urg_ptr = 0;
    }
    skb_reserve(skb, tcp_header_room);
    int error = 0;
    skb.checksum = csum_copy_from_user(from, skb_put(skb, copy), copy, 0, error);
    if (error)
        return false;
    cb.seq = tp.write_seq;
    cb.end_seq = tp.write_seq + copy;
    return true;
}

// One call to read: its place in the stream, the bytes it still wants, and what it has copied.
struct stream_read {
    u32& seq; // the stream's read mark, or a private copy of it when peeking
    size_t length;
    bool peek;
    int copied = 0;
    int result = 0;
    task* reader = nullptr; // the caller, once the input path may copy straight into its vector
};

// Copies what a segment holds from the read mark on, stopping short of the urgent byte. False when the read
// ends here.
bool copy_from_segment(sock& sk, sock_message& message, skbuff& skb, u32 offset, stream_read& read)
{
    tcp_protinfo& tp = tcp_of(sk);
    u32 count = min(data_length(skb) - offset, u32(read.length));
    if (tp.urg_data) {
        u32 to_mark = tp.urg_seq - read.seq;
        if (to_mark < count) {
            if (to_mark == 0) {
                if (!sk.oobinline) {
                    read.seq++;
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
            if (!read.copied)
                read.result = -EFAULT;
            return false;
        }
    }
    read.seq += count;
    read.copied += int(count);
    read.length -= count;
    if (tp.urg_data && seq_before(tp.urg_seq, tp.copied_seq)) {
        tp.urg_data = 0;
        if (skb_queue_empty(tp.out_of_order_queue))
            tcp_fast_path_on(tp);
    }
    if (offset + count < data_length(skb))
        return true;
    if (tcp_header_of(skb).fin()) {
        read.seq++;
        if (!read.peek)
            skb.used = true;
        return false;
    }
    if (!read.peek) {
        skb.used = true;
        tcp_eat_skb(skb);
    }
    return true;
}

// With nothing left to copy in the queue: whether the read ends rather than waits, and with what error.
bool read_ends_here(sock& sk, stream_read& read, size_t target, long timeout)
{
    if (read.copied >= int(target) && skb_queue_empty(sk.backlog))
        return true;
    if (read.copied)
        return sk.err || sk.state == TCP_CLOSE || sk.shutdown.has(shut::receive) || !timeout;
    if (sk.err) {
        read.result = sock_error(sk);
        return true;
    }
    if (sk.shutdown.has(shut::receive)) {
        if (!read.peek)
            sk.eof_seen = true;
        return true;
    }
    if (sk.state == TCP_CLOSE) {
        if (sk.eof_seen)
            read.result = -ENOTCONN;
        else if (!read.peek)
            sk.eof_seen = true;
        return true;
    }
    if (!timeout) {
        read.result = -EAGAIN;
        return true;
    }
    return false;
}

// Waits for segments. A reader that is not peeking lends its vector to the input path meanwhile, which then
// copies in-order data straight into it from the prequeue.
void wait_for_segments(sock& sk, sock_message& message, stream_read& read, size_t target, long& timeout)
{
    tcp_protinfo& tp = tcp_of(sk);
    tcp_cleanup_after_read(sk, read.copied);
    bool prequeued = false;
    if (tp.ucopy.task == read.reader) {
        if (!read.reader && !read.peek) {
            read.reader = current;
            tp.ucopy.task = current;
            tp.ucopy.iov = message.iov;
        }
        tp.ucopy.len = int(read.length);
        net_assert(tp.copied_seq == tp.rcv_nxt || read.peek,
                   "tp->copied_seq == tp->rcv_nxt || (flags&MSG_PEEK)", "tcp");
        prequeued = !skb_queue_empty(tp.ucopy.prequeue);
    }
    if (!prequeued) {
        if (read.copied >= int(target)) {
            release_sock(sk);
            lock_sock(sk);
        } else {
            timeout = tcp_wait_for_data(sk, timeout, read.seq);
        }
    }
    if (read.reader) {
        take_direct_copies(tp, read.length, read.copied, tcp_ext_statistics->TCPDirectCopyFromBacklog);
        if (tp.rcv_nxt == tp.copied_seq && !skb_queue_empty(tp.ucopy.prequeue)) {
            tcp_run_prequeue(sk);
            take_direct_copies(tp, read.length, read.copied, tcp_ext_statistics->TCPDirectCopyFromPrequeue);
        }
    }
}

// The reader takes its vector back: what is still on the prequeue goes through the ordinary input path.
void end_direct_copies(sock& sk, stream_read& read)
{
    if (!read.reader)
        return;
    tcp_protinfo& tp = tcp_of(sk);
    if (!skb_queue_empty(tp.ucopy.prequeue)) {
        tp.ucopy.len = read.copied > 0 ? int(read.length) : 0;
        tcp_run_prequeue(sk);
        if (read.copied > 0)
            take_direct_copies(tp, read.length, read.copied, tcp_ext_statistics->TCPDirectCopyFromPrequeue);
    }
    tp.ucopy.task = nullptr;
    tp.ucopy.len = 0;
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
    stream_write write{.left = size};
    iovec* vector = message.iov;
    int result = 0;

    auto stop = [&](int error) { result = write.copied ? write.copied : error; };

    while (write.left > 0) {
        iovec& piece = *vector;
        if (piece.iov_len == 0) {
            vector++;
            continue;
        }
        if (int error; writing_stopped(sk, flags, write.copied, error)) {
            stop(error);
            break;
        }
        user_ptr<const u8> from = piece.iov_base.as<const u8>();

        skbuff* tail = tp.send_head && !urgent ? skb_peek_tail(sk.write_queue) : nullptr;
        if (tail && skb_tailroom(*tail) > 0 && tail->len < mss) {
            long copy = fill_tail(sk, *tail, from, piece.iov_len, mss);
            if (copy < 0) {
                result = -EFAULT;
                break;
            }
            consumed(piece, write, size_t(copy));
            if (last_piece(write.left))
                tcp_cb(*tail).flags |= tcp_flag::psh;
            continue;
        }

        size_t copy = min(piece.iov_len, size_t(mss));
        bool fill_later = copy < mss && !urgent;
        size_t room = fill_later ? mss : copy;
        bool had_room = room_to_write(sk);
        skb_ref skb = sock_wmalloc(sk, room + tcp_control_buffer_size, false, MEM_KERNEL);
        if (!skb) {
            if (int error = wait_for_send_buffer(sk, timeout, mss, had_room)) {
                stop(error);
                break;
            }
            continue;
        }
        if (!fill_segment(tp, *skb, from, copy, urgent, last_piece(write.left - copy))) {
            result = -EFAULT;
            break;
        }
        consumed(piece, write, copy);
        tcp_send_skb(sk, move(skb), fill_later, mss);
    }
    if (write.left == 0)
        result = write.copied;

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
    size_t target = flags & MSG_WAITALL ? length : min(length, size_t(max(sk.rcvlowat, 1)));
    stream_read read{.seq = peek ? peek_seq : tp.copied_seq, .length = length, .peek = peek};

    while (read.length > 0) {
        // One read never crosses the urgent mark.
        if (read.copied && tp.urg_data && tp.urg_seq == read.seq)
            break;
        if (signal_pending()) {
            if (!read.copied)
                read.result = timeout ? -ERESTARTSYS : -EAGAIN;
            break;
        }

        queue_spot spot = find_spot(sk, read.seq, flags);
        if (spot.skb && !spot.fin) {
            if (copy_from_segment(sk, message, *spot.skb, spot.offset, read))
                continue;
            break;
        }
        if (spot.fin) {
            read.seq++;
            if (!peek) {
                // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): a fin comes in its segment
                spot.skb->used = true;
            }
            break;
        }
        if (read_ends_here(sk, read, target, timeout))
            break;
        wait_for_segments(sk, message, read, target, timeout);
    }

    end_direct_copies(sk, read);
    tcp_cleanup_after_read(sk, read.copied);
    return read.result ? read.result : read.copied;
}
