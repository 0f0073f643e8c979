// Programs' I/O vectors, and the receive side that every datagram protocol shares.
//
// The consuming copies move each element's base and length on, so a vector can be filled in steps.
// Nothing here touches a vector when there is nothing to copy.

#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/net/sock.h>
#include <kavro/vfs/poll.h>

namespace {

constexpr size_t max_element_length = 0x7fffffff;

u16 fold(u32 sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(sum);
}

bool is_connection_based(const sock& sk)
{
    return sk.type == SOCK_STREAM || sk.type == SOCK_SEQPACKET;
}

// Gives 0 to look again, or the error (0 at the end of data) with `stop` set.
int wait_for_packet(sock& sk, long& timeout, bool& stop)
{
    stop = true;
    if (!sk.waitq)
        return -ENOTCONN;
    scoped_waiter waiter(*sk.waitq, task_state::interruptible | task_state::exclusive);
    waiter.prepare();
    if (int error = sock_error(sk))
        return error;
    if (!skb_queue_empty(sk.receive_queue)) {
        stop = false;
        return 0;
    }
    if (sk.shutdown.has(shut::receive))
        return 0;
    if (is_connection_based(sk) && sk.state != TCP_ESTABLISHED && sk.state != TCP_LISTEN)
        return -ENOTCONN;
    if (signal_pending())
        return -ERESTARTSYS;
    timeout = waiter.sleep(timeout);
    stop = false;
    return 0;
}

} // namespace

int verify_iovec(user_ptr<const iovec> from, span<iovec> vector)
{
    if (vector.empty())
        return 0;
    if (copy_from_user(vector.data(), from, vector.size() * sizeof(iovec)))
        return -EFAULT;
    int total = 0;
    for (const iovec& element : vector) {
        if (element.iov_len > max_element_length || !checked_add(total, element.iov_len, total))
            return -EMSGSIZE;
    }
    return total;
}

namespace {

// Moves `length` bytes between the vector and `bytes`, consuming the elements as it goes:
// `copy(base, bytes, chunk)` moves one piece, and gives false on a fault.
template <typename Byte, typename Copy>
int consume_iovec(iovec* vector, Byte* bytes, size_t length, Copy copy)
{
    for (; length; vector++) {
        size_t chunk = min(length, vector->iov_len);
        if (chunk == 0)
            continue;
        if (!copy(vector->iov_base, bytes, chunk))
            return -EFAULT;
        vector->iov_base += chunk;
        vector->iov_len -= chunk;
        bytes += chunk;
        length -= chunk;
    }
    return 0;
}

} // namespace

int memcpy_toiovec(iovec* vector, const void* from, size_t length)
{
    return consume_iovec(
        vector, static_cast<const u8*>(from), length,
        [](abi_ptr<void> base, const u8* bytes, size_t chunk) { return !copy_to_user(base, bytes, chunk); });
}

void memcpy_tokerneliovec(iovec* vector, const void* from, size_t length)
{
    consume_iovec(vector, static_cast<const u8*>(from), length,
                  [](abi_ptr<void> base, const u8* bytes, size_t chunk) {
                      memcpy(reinterpret_cast<void*>(base.address()), bytes, chunk);
                      return true;
                  });
}

int memcpy_fromiovec(void* to, iovec* vector, size_t length)
{
    return consume_iovec(
        vector, static_cast<u8*>(to), length,
        [](abi_ptr<void> base, u8* bytes, size_t chunk) { return !copy_from_user(bytes, base, chunk); });
}

int memcpy_fromiovec_offset(void* to, const iovec* vector, size_t offset, size_t length)
{
    auto bytes = static_cast<u8*>(to);
    for (; length; vector++) {
        if (offset >= vector->iov_len) {
            offset -= vector->iov_len;
            continue;
        }
        size_t chunk = min(length, vector->iov_len - offset);
        if (copy_from_user(bytes, vector->iov_base + offset, chunk))
            return -EFAULT;
        offset = 0;
        bytes += chunk;
        length -= chunk;
    }
    return 0;
}

int csum_copy_fromiovec_offset(void* to, const iovec* vector, size_t offset, size_t length, u32& sum)
{
    if (int error = memcpy_fromiovec_offset(to, vector, offset, length))
        return error;
    sum = csum_partial(to, length, sum);
    return 0;
}

int skb_copy_datagram(const skbuff& skb, size_t offset, user_ptr<void> to, size_t length)
{
    return copy_to_user(to, skb.transport_header + offset, length) ? -EFAULT : 0;
}

int skb_copy_datagram_iovec(const skbuff& skb, size_t offset, iovec* vector, size_t length)
{
    return memcpy_toiovec(vector, skb.transport_header + offset, length);
}

int skb_csum_copy_to_iovec(iovec* vector, const skbuff& skb, size_t header_length)
{
    size_t count = skb.len - header_length;
    u32 sum = csum_partial(skb.transport_header, header_length + count, skb.checksum);
    if (fold(sum) != 0xffff && fold(sum) != 0)
        return -EINVAL;
    if (count == 0)
        return 0;
    return memcpy_toiovec(vector, skb.transport_header + header_length, count);
}

result<skb_ref> skb_recv_datagram(sock& sk, unsigned flags, bool nonblocking)
{
    if (int error = sock_error(sk))
        return fail(error);
    long timeout = sock_rcvtimeo(sk, nonblocking);
    for (;;) {
        {
            irq_guard atomic;
            if (flags & MSG_PEEK) {
                if (skbuff* first = skb_peek(sk.receive_queue))
                    return share_ref(first);
            } else if (skb_ref skb = __skb_dequeue(sk.receive_queue)) {
                return skb;
            }
        }
        if (timeout == 0)
            return fail(-EAGAIN);
        bool stop;
        int error = wait_for_packet(sk, timeout, stop);
        if (stop)
            return error ? result<skb_ref>(fail(error)) : result<skb_ref>(nullptr);
    }
}

void skb_free_datagram(sock&, skb_ref skb)
{
    skb.reset();
}

unsigned datagram_poll(file& file, socket& so, poll_table* table)
{
    sock& sk = *so.sk;
    poll_wait(file, so.wait, table);
    unsigned mask = 0;
    if (sk.err || !skb_queue_empty(sk.error_queue))
        mask |= POLLERR;
    if (sk.shutdown == shut_both)
        mask |= POLLHUP;
    if (!skb_queue_empty(sk.receive_queue) || sk.shutdown.has(shut::receive))
        mask |= poll_readable;
    if (is_connection_based(sk)) {
        if (sk.state == TCP_CLOSE)
            mask |= POLLHUP;
        if (sk.state == TCP_SYN_SENT)
            return mask;
    }
    // While the sock's user has no room in the share, a send would be refused; the poller hears when it has.
    bool share_full = !socket_memory_has_room(sk);
    if (share_full)
        poll_wait(file, socket_memory_wait, table);
    if (sock_wspace(sk) >= sock_min_write_space && !share_full)
        mask |= poll_writable | POLLWRBAND;
    else
        socket_mark(so, socket_flag::async_nospace);
    return mask;
}
