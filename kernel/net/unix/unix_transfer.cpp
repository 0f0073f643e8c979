// Local messages: whole datagrams into the receiver's queue, and stream data in buffers that never
// join the bytes of two writers.
//
// A sender's buffers stay charged to it until the reader frees them. Descriptors ride on a buffer only
// from the moment it is queued, so a sender asleep for room holds them in its cookie, where the collector
// cannot mistake them for unreachable ones.

#include <kavro/core/signal.h>
#include <kavro/core/task.h>

#include "unix.h"

namespace {

// A send allocates a buffer against the sending socket, stamps it with the sender's credentials,
// copies the user's bytes in and appends it to the receiving socket's queue. A receive takes
// buffers off its own socket's queue and copies them out, with the cookie carrying credentials and
// descriptors between caller and buffer in both directions. Datagram senders wait on the receiver
// for queue space, and the datagram reader wakes them. Stream readers exclude each other with
// read_sem and put a partly read buffer back at the head, so the byte order holds.
constexpr size_t stream_fallback_size = 4080;

// Clears the pointer before dropping the reference, so a second call finds null and does nothing.
// The guards below rely on this when a send has already let go of its target.
void release(sock*& sk)
{
    if (sk)
        sock_put(*exchange(sk, nullptr));
}

void stamp(skbuff& skb, const scm_cookie& cookie)
{
    // The descriptor slot starts empty; queue_for fills it when the buffer is about to be queued.
    unix_cb(skb) = {cookie.creds, nullptr};
}

void queue_for(sock& target, skb_ref skb, scm_cookie& cookie, size_t length)
{
    // Descriptors go on before the buffer is queued, because a reader may take it as soon as it is
    // there. data_ready comes last, so that a reader it wakes finds the buffer.
    if (cookie.fp)
        unix_carry_fds(cookie, *skb);
    skb_queue_tail(target.receive_queue, move(skb));
    target.data_ready(target, length);
}

// Sleeps until there is data, an error, a receive shutdown, a signal or no time left, and gives
// the remaining time. It does not tell which of these happened, so the caller must look at the
// socket again.
long unix_stream_wait_data(sock& sk, long timeout)
{
    if (!sk.waitq)
        return timeout;
    scoped_waiter waiter(*sk.waitq, task_state::interruptible);
    for (;;) {
        // The tests follow prepare, so a wakeup that lands between a test and the sleep is not
        // lost.
        waiter.prepare();
        if (!skb_queue_empty(sk.receive_queue) || sk.err || sk.shutdown.has(shut::receive) ||
            signal_pending() || timeout == 0)
            break;
        if (sk.socket)
            socket_mark(*sk.socket, socket_flag::async_waitdata);
        timeout = waiter.sleep(timeout);
        if (sk.socket)
            socket_mark(*sk.socket, socket_flag::async_waitdata, false);
    }
    return timeout;
}

void take_or_share_fds(scm_cookie& cookie, skbuff& skb, unsigned flags)
{
    if (!unix_cb(skb).fp)
        return;
    // A peeked buffer stays queued for the real read, so the peek gets a duplicate list and the
    // buffer keeps its own.
    if (flags & MSG_PEEK)
        cookie.fp = scm_fp_dup(unix_cb(skb).fp);
    else
        unix_take_fds(cookie, skb);
}

} // namespace

int unix_dgram_sendmsg(socket& so, sock_message& message, size_t length, scm_cookie& cookie)
{
    sock& sk = *so.sk;
    if (message.flags & MSG_OOB)
        return -EOPNOTSUPP;
    socket_address* name = message.name;
    unsigned hash = 0;
    int name_length = 0;
    sock* target = nullptr;
    if (name) {
        name_length = unix_check_address(*name, hash);
        if (name_length < 0)
            return name_length;
    } else {
        target = sk.peer;
        if (!target)
            return -ENOTCONN;
        // The send's own reference keeps the peer alive while it sleeps, even if the socket drops
        // its peer meanwhile.
        sock_hold(*target);
    }
    // The guard refers to the variable rather than copying the pointer, so it also drops a target
    // that the loop looks up later.
    struct target_guard {
        sock*& held;
        ~target_guard() { release(held); }
    } guard{target};

    if (int error = unix_name_for_credentials(so))
        return error;
    bool nonblocking = message.flags & MSG_DONTWAIT;
    result<skb_ref> made = sock_alloc_send_skb(sk, length, 0, nonblocking);
    if (!made)
        return made.error();
    skb_ref skb = made.take();
    stamp(*skb, cookie);
    skb->transport_header = skb->data;
    if (memcpy_fromiovec(skb_put(*skb, length), message.iov, length))
        return -EFAULT;

    // Allocation and the user copy may sleep, so both are done before the loop. Otherwise the
    // target could die or fill up between its checks and the queueing.
    long timeout = sock_sndtimeo(sk, nonblocking);
    for (;;) {
        if (!target) {
            int error = 0;
            target = unix_lookup_peer(*name, name_length, so.type, hash, error);
            if (!target)
                return error;
        }
        // A connected target takes datagrams from its own peer only; one without a peer passes
        // this test for any sender.
        if (target->peer && target->peer != &sk)
            return -EPERM;
        if (target->dead) {
            // The socket may have changed its peer during a sleep, so its reference is put only if
            // it still names this target. The reference of this send is left to the guard.
            if (!name) {
                // The connected peer is gone; so is the association. There is no name to look for.
                if (sk.peer == target)
                    release(sk.peer);
                return -ECONNREFUSED;
            }
            // A new socket may have been bound to the name since, so the next pass looks it up
            // again and ends with the lookup's error if there is none.
            release(target);
            continue;
        }
        if (target->shutdown.has(shut::receive))
            return -EPIPE;
        if (!unix_queue_full(*target))
            break;
        if (timeout == 0)
            return -EAGAIN;
        // The target can die, shut down or connect elsewhere during this sleep, so the loop
        // repeats every check before it queues. The remaining time is carried over, which bounds
        // the sleeps together, not singly.
        timeout = unix_wait_queue_space(*target, timeout);
        if (signal_pending())
            return -ERESTARTSYS;
    }
    queue_for(*target, move(skb), cookie, length);
    return static_cast<int>(length);
}

int unix_stream_sendmsg(socket& so, sock_message& message, size_t length, scm_cookie& cookie)
{
    sock& sk = *so.sk;
    if (message.flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (message.name)
        return sk.state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
    sock* peer = sk.peer;
    if (!peer)
        return -ENOTCONN;
    sock_hold(*peer);
    struct peer_guard {
        sock*& held;
        ~peer_guard() { release(held); }
    } guard{peer};

    bool nonblocking = message.flags & MSG_DONTWAIT;
    size_t sent = 0;
    int error = 0;
    bool broken = sk.shutdown.has(shut::send);
    while (!broken && sent < length) {
        // One buffer takes at most half of sndbuf less 16, but at least 1 byte, so the loop
        // advances even with a tiny sndbuf. With sndbuf 65536 the limit is 32752, and 70000 bytes
        // go as 32752, 32752 and 4496 if each allocation gets its full size.
        size_t chunk = min(length - sent, static_cast<size_t>(max(sk.sndbuf / 2 - 16, 1)));
        size_t fallback = chunk > stream_fallback_size ? stream_fallback_size : 0;
        result<skb_ref> made = sock_alloc_send_skb(sk, chunk, fallback, nonblocking);
        if (!made) {
            error = made.error();
            break;
        }
        skb_ref skb = made.take();
        // The allocation may have given the smaller fallback buffer, so the chunk shrinks to what
        // fits and later passes send the rest.
        chunk = min(chunk, skb_tailroom(*skb));
        stamp(*skb, cookie);
        skb->transport_header = skb->data;
        if (memcpy_fromiovec(skb_put(*skb, chunk), message.iov, chunk)) {
            error = -EFAULT;
            break;
        }
        // Tested for each chunk after the allocation and copy, as the peer may close during
        // either. The filled buffer is then dropped and not counted in `sent`.
        if (peer->dead || peer->shutdown.has(shut::receive)) {
            broken = true;
            break;
        }
        queue_for(*peer, move(skb), cookie, chunk);
        sent += chunk;
    }
    if (broken) {
        // The signal is for a send that queued nothing. If the peer closes after 32752 of 70000
        // bytes, the caller gets 32752 and no signal, and meets -EPIPE on its next call.
        if (sent == 0 && !(message.flags & MSG_NOSIGNAL))
            send_sig(SIGPIPE, *current, false);
        error = -EPIPE;
    }
    return sent ? static_cast<int>(sent) : error;
}

int unix_dgram_recvmsg(socket& so, sock_message& message, size_t size, unsigned flags, scm_cookie& cookie)
{
    sock& sk = *so.sk;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (message.name)
        message.name->length = 0;
    result<skb_ref> found = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT);
    if (!found)
        return found.error();
    skb_ref skb = found.take();
    if (!skb)
        return 0;
    // Datagram senders sleep on the receiver's queue, not on their own, so the reader has to wake
    // them.
    if (unix_part(sk).space_wait.has_sleepers())
        wake_queue_interruptible(unix_part(sk).space_wait);
    if (message.name)
        unix_fill_sender_name(message, *skb->sk);
    size_t length = skb->len;
    // With 100 bytes queued and room for 60, the reader gets 60 and MSG_TRUNC. Unless it only
    // peeked, the other 40 are lost with the buffer.
    if (size < length) {
        length = size;
        message.flags |= MSG_TRUNC;
    }
    if (int error = skb_copy_datagram_iovec(*skb, 0, message.iov, length))
        return error;
    cookie.creds = unix_cb(*skb).creds;
    take_or_share_fds(cookie, *skb, flags);
    skb_free_datagram(sk, move(skb));
    return static_cast<int>(length);
}

int unix_stream_recvmsg(socket& so, sock_message& message, size_t size, unsigned flags, scm_cookie& cookie)
{
    sock& sk = *so.sk;
    if (sk.state != TCP_ESTABLISHED)
        return -EINVAL;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (message.name)
        message.name->length = 0;
    if (size == 0)
        return 0;
    // Below this many bytes an empty queue makes the read wait. With rcvlowat 1 and size 100 one
    // byte is enough to return, while MSG_WAITALL asks for all 100.
    size_t target = (flags & MSG_WAITALL) ? size : min(static_cast<size_t>(sk.rcvlowat), size);
    long timeout = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    semaphore& read_sem = unix_part(sk).read_sem;

    sem_down(read_sem);
    size_t copied = 0;
    int error = 0;
    bool have_creds = false;
    while (copied < size) {
        skb_ref skb = skb_dequeue(sk.receive_queue);
        if (!skb) {
            if (copied >= target)
                break;
            error = sock_error(sk);
            if (error)
                break;
            if (sk.shutdown.has(shut::receive))
                break;
            if (timeout == 0) {
                error = -EAGAIN;
                break;
            }
            // The semaphore is released for the sleep so that other readers are not blocked. One
            // of them may empty the queue first, hence the fresh dequeue afterwards. The signal
            // exit comes before sem_down and so must not release it again.
            sem_up(read_sem);
            timeout = unix_stream_wait_data(sk, timeout);
            if (signal_pending())
                return copied ? static_cast<int>(copied) : -ERESTARTSYS;
            sem_down(read_sem);
            continue;
        }
        unix_skb_parms& parms = unix_cb(*skb);
        if (!have_creds) {
            cookie.creds = parms.creds;
            have_creds = true;
            if (message.name)
                unix_fill_sender_name(message, *skb->sk);
        } else if (!(cookie.creds == parms.creds)) {
            // The cookie can name only one sender, so a buffer with other credentials goes back
            // untouched and starts the next read.
            skb_queue_head(sk.receive_queue, move(skb));
            break;
        }
        size_t chunk = min<size_t>(skb->len, size - copied);
        if (memcpy_toiovec(message.iov, skb->data, chunk)) {
            skb_queue_head(sk.receive_queue, move(skb));
            if (!copied)
                error = -EFAULT;
            break;
        }
        copied += chunk;
        // A peek ends after one buffer: it returns to the head, and another pass would copy the
        // same bytes again.
        if (flags & MSG_PEEK) {
            take_or_share_fds(cookie, *skb, flags);
            skb_queue_head(sk.receive_queue, move(skb));
            break;
        }
        skb_pull(*skb, chunk);
        // Descriptors leave with the first bytes read from their buffer, before any remainder goes
        // back to the queue.
        take_or_share_fds(cookie, *skb, flags);
        if (skb->len) {
            skb_queue_head(sk.receive_queue, move(skb));
            break;
        }
        skb.reset();
        // The cookie has one descriptor list, so the read stops here rather than run on into a
        // buffer with a list of its own.
        if (cookie.fp)
            break;
    }
    sem_up(read_sem);
    return copied ? static_cast<int>(copied) : error;
}
