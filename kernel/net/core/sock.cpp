// The protocol side of a socket: its record, its lock, its memory and the options of the level SOL_SOCKET.
//
// The lock is a flag, not a semaphore: soft interrupts that find it held queue their packets on the
// backlog, which `release_sock` hands to the protocol before it lets go.

#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/core/time.h>
#include <kavro/memory/page.h>
#include <kavro/memory/slab.h>
#include <kavro/net/netdevice.h>
#include <kavro/net/sock.h>
#include <kavro/vfs/poll.h>

namespace {

// Creates, charges, locks and frees the protocol half of a socket. A packet buffer is charged to
// its sock when it gets an owner and refunded by the buffer's destructor, so `wmem_alloc` and
// `rmem_alloc` count what is still held. `sock_alloc_send_skb` sleeps while the send side is full,
// until a refund calls `write_space`; arriving packets are charged by `queue_charged`, which then
// calls `data_ready`. These callbacks start as the defaults from `sock_init_data`, which do
// nothing more once `sock_orphan` has marked the sock dead. A sock leaves through
// `sklist_destroy_socket`, which waits for both counts to reach zero.
constinit object_cache<sock> sock_cache;

constexpr long forever = MAX_SCHEDULE_TIMEOUT;

// The most seconds a timeout counts in ticks, with a second's worth of ticks to spare for the
// microseconds.
constexpr long longest_timed_wait = forever / HZ - 2;

// How often a sock destroyed from a plain list looks again for its buffers.
constexpr u32 sklist_destroy_retry = 10 * HZ;

// Timer entry point. The sock left its list on the first pass, so the null list skips the removal
// and only the purge and the buffer test are repeated.
void retry_destroy(sock& sk)
{
    sklist_destroy_socket(nullptr, sk);
}

// A process may name itself or its own group as the owner; anybody else takes the privilege.
bool may_name_owner(int owner, capability privilege)
{
    // A process group is named by its negated number: 500 means process 500, -500 means group 500.
    // The negation is done in 64 bits because the smallest int has no positive counterpart in 32.
    return current->pid == owner || current->pgrp == -static_cast<s64>(owner) || capable(privilege);
}

void wake_one_reader(sock& sk)
{
    if (sk.waitq && sk.waitq->has_sleepers())
        wake_queue_interruptible(*sk.waitq);
}

void sock_def_wakeup(sock& sk)
{
    if (!sk.dead && sk.waitq)
        wake_queue_interruptible_all(*sk.waitq);
}

void sock_def_readable(sock& sk, size_t)
{
    if (sk.dead)
        return;
    wake_one_reader(sk);
    sock_wake_async(sk.socket, async_event::data, POLL_IN);
}

void sock_def_error_report(sock& sk)
{
    if (sk.dead)
        return;
    wake_one_reader(sk);
    sock_wake_async(sk.socket, async_event::any, POLL_ERR);
}

void sock_def_write_space(sock& sk)
{
    // Writers sleep on until at least half the send buffer is free, so that they are not woken for
    // each small refund. With `sndbuf` at 65536, a `wmem_alloc` of 32769 returns here and 32768
    // goes on.
    if (sk.dead || 2 * sk.wmem_alloc > sk.sndbuf)
        return;
    wake_one_reader(sk);
    if (sock_wspace(sk) >= sock_min_write_space)
        sock_wake_async(sk.socket, async_event::space, POLL_OUT);
}

void sock_def_destruct(sock&) {}

// Sleeps until the send buffer has room, the send side is shut, an error comes or the time is up.
long sock_wait_for_wmem(sock& sk, long timeout)
{
    if (sk.socket)
        socket_mark(*sk.socket, socket_flag::async_nospace, false);
    if (!sk.waitq)
        return timeout;
    scoped_waiter waiter(*sk.waitq, task_state::interruptible);
    // Room can also be refused for want of memory shared between sockets, so the task waits on
    // that queue as well as on its own socket's.
    scoped_waiter for_the_share(socket_memory_wait, task_state::interruptible);
    for (;;) {
        // The task state is set before the conditions are tested. A wakeup that comes between the
        // test and the sleep then makes the sleep return at once instead of being lost.
        waiter.prepare();
        if (waiter.interrupted())
            break;
        if (sock_may_send(sk) || sk.shutdown.has(shut::send) || sk.err || timeout == 0)
            break;
        timeout = waiter.sleep(timeout);
    }
    return timeout;
}

// Stores a `timeval` as ticks. Zero seconds with zero microseconds means no limit, and so does
// anything beyond `longest_timed_wait`. Microseconds round up, so a very short wait does not
// become none: at an HZ of 100, 1 second and 5001 microseconds give 100 + 15000 / 10000 = 101
// ticks.
int sock_set_timeout(long& timeout, user_ptr<const void> value, size_t length)
{
    if (length < sizeof(timeval))
        return -EINVAL;
    timeval given;
    if (copy_from_user(&given, value, sizeof given))
        return -EFAULT;
    if ((given.tv_sec == 0 && given.tv_usec == 0) || given.tv_sec > longest_timed_wait) {
        timeout = forever;
        return 0;
    }
    // Microseconds beyond a second, or seconds far below 0, would carry the ticks out of their range: past
    // it the wait is for ever, and below it there is none, as for any negative timeout.
    s64 ticks = s64(given.tv_sec) * HZ + (s64(given.tv_usec) + (usec_per_jiffy - 1)) / usec_per_jiffy;
    timeout = long(clamp<s64>(ticks, -forever, forever));
    return 0;
}

// The inverse of `sock_set_timeout`, up to rounding: no limit reads back as zero, and at an HZ of
// 100, 250 ticks read back as 2 seconds and 500000 microseconds.
timeval timeout_value(long ticks)
{
    if (ticks == forever)
        return {0, 0};
    return {ticks / HZ, (ticks % HZ) * usec_per_jiffy};
}

// Runs with the sock locked by `sock_setsockopt`. `value` is the first int of the user's buffer
// and `on` tells whether it is nonzero; options that take a structure or a name read the buffer
// again through `user_value` and look at `length` themselves.
int set_option(socket& so, sock& sk, int name, int value, bool on, user_ptr<const void> user_value,
               size_t length)
{
    switch (name) {
    case SO_DEBUG:
        if (on && !capable(capability::net_admin))
            return -EACCES;
        sk.debug = on;
        return 0;
    case SO_REUSEADDR:
        sk.reuse = on;
        return 0;
    case SO_KEEPALIVE:
        // The protocol's hook runs before the flag changes, so it can still compare the old
        // setting with the new one.
        if (sk.apply_keepalive)
            sk.apply_keepalive(sk, on);
        sk.keepalive = on;
        return 0;
    case SO_DONTROUTE:
        sk.dontroute = on;
        return 0;
    case SO_BROADCAST:
        sk.broadcast = on;
        return 0;
    case SO_LINGER: {
        if (length < sizeof(linger))
            return -EINVAL;
        linger given;
        if (copy_from_user(&given, user_value, sizeof given))
            return -EFAULT;
        // Switching off leaves `lingertime` as it was, and `sock_getsockopt` goes on reporting it.
        if (!given.l_onoff) {
            sk.linger = false;
            return 0;
        }
        if (static_cast<unsigned>(given.l_linger) > forever / HZ)
            sk.lingertime = forever;
        else
            sk.lingertime = static_cast<u32>(given.l_linger) * HZ;
        sk.linger = true;
        return 0;
    }
    case SO_OOBINLINE:
        sk.oobinline = on;
        return 0;
    case SO_SNDBUF:
        // The request is capped first and doubled after, so the stored size can reach twice
        // `sysctl_wmem_max`. A negative value becomes a huge unsigned one and gets the cap. The
        // `write_space` call follows because a larger buffer may let waiting writers go on.
        sk.sndbuf = max(static_cast<int>(min(static_cast<unsigned>(value), unsigned{sysctl_wmem_max})) * 2,
                        sock_min_write_space);
        sk.write_space(sk);
        return 0;
    case SO_RCVBUF:
        sk.rcvbuf =
            max(static_cast<int>(min(static_cast<unsigned>(value), unsigned{sysctl_rmem_max})) * 2, 128);
        return 0;
    case SO_RCVLOWAT:
        // A negative mark asks for as much as an int can hold; 0 is raised to 1, the smallest mark
        // stored.
        sk.rcvlowat = value < 0 ? max_of<int> : value == 0 ? 1 : value;
        return 0;
    case SO_SNDTIMEO:
        return sock_set_timeout(sk.sndtimeo, user_value, length);
    case SO_RCVTIMEO:
        return sock_set_timeout(sk.rcvtimeo, user_value, length);
    case SO_NO_CHECK:
        sk.no_check = on;
        return 0;
    case SO_PRIORITY:
        // Priorities 0 to 6 are free to all. The unsigned comparison puts negative values above 6,
        // so they need the privilege too.
        if (static_cast<unsigned>(value) > 6 && !capable(capability::net_admin))
            return -EPERM;
        sk.priority = static_cast<u32>(value);
        return 0;
    case SO_BSDCOMPAT:
        sk.bsdcompat = on;
        return 0;
    case SO_PASSCRED:
        so.passcred = on;
        return 0;
    case SO_BINDTODEVICE: {
        if (!capable(capability::net_raw))
            return -EPERM;
        // For this option `value` is the first four bytes of the device name: "eth0" gives a
        // nonzero int, while four zero bytes undo the binding without a name being read.
        if (!value) {
            sk.bound_ifindex = 0;
            return 0;
        }
        // One byte more than is ever copied, and zeroed, so the name is terminated even when the
        // user fills all IFNAMSIZ bytes.
        char name_buffer[IFNAMSIZ + 1] = {};
        size_t count = min(length, size_t{IFNAMSIZ});
        if (copy_from_user(name_buffer, user_value, count))
            return -EFAULT;
        // The cached route may leave through another device, so it is dropped and has to be looked
        // up again under the new binding.
        sk_dst_reset(sk);
        if (!name_buffer[0]) {
            sk.bound_ifindex = 0;
            return 0;
        }
        ref<netdevice> dev = dev_get_by_name(name_buffer);
        if (!dev)
            return -ENODEV;
        sk.bound_ifindex = dev->ifindex;
        return 0;
    }
    default:
        return -ENOPROTOOPT;
    }
}

} // namespace

sock* sk_alloc(int family, mem_flags priority)
{
    sock* sk = sock_cache.alloc(priority);
    if (!sk)
        return nullptr;
    sk->family = static_cast<u16>(family);
    // Only an allocation that may sleep is charged to a user. One that may not can come from an
    // interrupt, where `current` is merely the task that was interrupted.
    if (priority.has(MEM_WAIT) && !charge_to_current_user(*sk)) {
        sk->~sock();
        sock_cache.free(*sk);
        return nullptr;
    }
    return sk;
}

void sk_free(sock& sk)
{
    // The protocol's hook runs first, while the route, the user charge and the counters are still
    // in place for it to use.
    if (sk.destruct)
        sk.destruct(sk);
    if (sk.optmem_alloc)
        printk("<7>sk_free: optmem leakage (%d bytes) detected.\n", sk.optmem_alloc.value());
    sk_dst_reset(sk);
    forget_charged_user(sk);
    sk.~sock();
    sock_cache.free(sk);
}

// Fills in a sock fresh from `sk_alloc`. `so` may be null for a sock that has no socket yet;
// `sock_graft` joins the two later. All five callbacks get a default because callers such as
// `sock_wfree` call them without a null test. The count of 1 is the creator's reference.
void sock_init_data(socket* so, sock& sk)
{
    sk.allocation = MEM_KERNEL;
    sk.state = TCP_CLOSE;
    sk.unlinked = true;
    sk.socket = so;
    sk.rcvbuf = sysctl_rmem_default;
    sk.sndbuf = sysctl_wmem_default;
    if (so) {
        sk.waitq = &so->wait;
        sk.type = so->type;
        so->sk = &sk;
    } else {
        sk.waitq = nullptr;
    }
    sk.state_change = sock_def_wakeup;
    sk.data_ready = sock_def_readable;
    sk.write_space = sock_def_write_space;
    sk.error_report = sock_def_error_report;
    sk.destruct = sock_def_destruct;
    sk.peercred = {0, max_of<uid_t>, max_of<gid_t>};
    sk.rcvlowat = 1;
    sk.rcvtimeo = sk.sndtimeo = forever;
    sk.refcnt = atomic_count(1);
}

// Cuts the sock from its socket while buffers or timers may still hold it. Soft interrupts stay
// off so that none of them sees `dead` set while the old pointers remain.
void sock_orphan(sock& sk)
{
    bh_guard held;
    sk.dead = true;
    sk.socket = nullptr;
    sk.waitq = nullptr;
}

void sock_graft(sock& sk, socket& so)
{
    bh_guard held;
    sk.waitq = &so.wait;
    so.sk = &sk;
    sk.socket = &so;
}

uid_t sock_owner_uid(const sock& sk)
{
    return sk.socket ? sk.socket->inode->i_uid : 0;
}

ino_t sock_inode_number(const sock& sk)
{
    return sk.socket ? sk.socket->inode->i_ino : 0;
}

int sock_common_ioctl(sock& sk, unsigned request, unsigned long argument)
{
    user_ptr<int> to(argument);
    switch (request) {
    case FIOSETOWN:
    case SIOCSPGRP: {
        int owner;
        if (get_user(owner, user_ptr<const int>(argument)))
            return -EFAULT;
        if (!may_name_owner(owner, capability::net_admin))
            return -EPERM;
        sk.owner = owner;
        return 0;
    }
    case FIOGETOWN:
    case SIOCGPGRP:
        return put_user(static_cast<int>(sk.owner), to);
    case SIOCGSTAMP:
        if (sk.stamp.tv_sec == 0)
            return -ENOENT;
        return copy_to_user(user_ptr<void>(argument), &sk.stamp, sizeof sk.stamp) ? -EFAULT : 0;
    default:
        return -ENOIOCTLCMD;
    }
}

// Called with soft interrupts off and returns the same way, with the lock free but not yet taken.
// They are let in only around the sleep. Waiters are exclusive, so a release need not wake them
// all to compete for one lock.
void __lock_sock(sock& sk)
{
    scoped_waiter waiter(sk.lock.waiters, task_state::uninterruptible | task_state::exclusive);
    for (;;) {
        waiter.prepare();
        if (!sk.lock.users)
            break;
        bh_enable();
        waiter.sleep();
        bh_disable();
    }
}

void lock_sock(sock& sk)
{
    bh_guard held;
    if (sk.lock.users)
        __lock_sock(sk);
    sk.lock.users = true;
}

// Each buffer's reference passes to `backlog_rcv`. Without that hook the reference ends with the
// loop pass, and the packet is dropped.
void __release_sock(sock& sk)
{
    while (skb_ref skb = __skb_dequeue(sk.backlog)) {
        if (sk.backlog_rcv)
            sk.backlog_rcv(sk, move(skb));
    }
}

void release_sock(sock& sk)
{
    bh_guard held;
    if (!skb_queue_empty(sk.backlog))
        __release_sock(sk);
    // Soft interrupts have been off since the backlog was seen empty. Were they let in before this
    // line, a packet could be queued behind a lock about to open, and nothing would process it
    // until the next release.
    sk.lock.users = false;
    if (sk.lock.waiters.has_sleepers())
        wake_queue(sk.lock.waiters);
}

void sk_dst_set(sock& sk, ref<dst_cache_entry> route)
{
    if (dst_cache_entry* old = exchange(sk.dst_cache, route.detach()))
        ref_release(*old);
}

dst_cache_entry* sk_dst_check(sock& sk)
{
    dst_cache_entry* dst = sk.dst_cache;
    if (!dst)
        return nullptr;
    if (dst->obsolete && dst->ops && dst->ops->check) {
        // The cache's own reference is handed to `check`, which returns a usable route or null.
        // Emptying the slot first keeps that reference from being counted twice.
        ref<dst_cache_entry> kept = dst->ops->check(adopt_ref(exchange(sk.dst_cache, nullptr)), 0);
        sk.dst_cache = kept.detach();
    }
    return sk.dst_cache;
}

// The refund comes before `write_space`, which measures the room by `wmem_alloc`. `sock_put` comes
// last because it may drop the final reference, taken in `skb_set_owner_w`, and free the sock.
void sock_wfree(skbuff& skb)
{
    sock& sk = *skb.sk;
    refund_socket_memory(sk, sk.wmem_alloc, skb.mem_charge);
    sk.write_space(sk);
    sock_put(sk);
}

void sock_rfree(skbuff& skb)
{
    refund_socket_memory(*skb.sk, skb.sk->rmem_alloc, skb.mem_charge);
}

void skb_set_owner_w(skbuff& skb, sock& sk)
{
    sock_hold(sk);
    skb.sk = &sk;
    skb.destructor = sock_wfree;
    charge_socket_memory(sk, sk.wmem_alloc, skb.mem_charge);
}

// Unlike a send buffer, a receive buffer takes no reference on the sock. The sock must therefore
// outlive it, which `sklist_destroy_socket` ensures by waiting for `rmem_alloc` to reach zero.
void skb_set_owner_r(skbuff& skb, sock& sk)
{
    skb.sk = &sk;
    skb.destructor = sock_rfree;
    charge_socket_memory(sk, sk.rmem_alloc, skb.mem_charge);
}

skb_ref sock_wmalloc(sock& sk, size_t size, bool force, mem_flags priority)
{
    // The test does not look at `size`, so one buffer may carry the charge past the limit; the
    // next unforced request is then refused.
    if (!force && !sock_may_send(sk))
        return nullptr;
    skb_ref skb = alloc_skb(size, priority);
    if (skb)
        skb_set_owner_w(*skb, sk);
    return skb;
}

skb_ref sock_rmalloc(sock& sk, size_t size, bool force, mem_flags priority)
{
    if (!force && (sk.rmem_alloc >= sk.rcvbuf || !socket_memory_has_room(sk)))
        return nullptr;
    skb_ref skb = alloc_skb(size, priority);
    if (skb)
        skb_set_owner_r(*skb, sk);
    return skb;
}

void* sock_kmalloc(sock& sk, size_t size, mem_flags priority)
{
    // `size` is compared unsigned first, so the cast to int cannot turn a huge request negative.
    // The total must stay below the limit: with a limit of 10240 and 10000 charged, 239 bytes pass
    // and 240 are refused.
    if (size > unsigned{sysctl_optmem_max} || sk.optmem_alloc + static_cast<int>(size) >= sysctl_optmem_max)
        return nullptr;
    // Charged before `kmalloc`, which may sleep, so that another request made meanwhile sees these
    // bytes as taken.
    sk.optmem_alloc += static_cast<int>(size);
    void* block = kmalloc(size, priority);
    if (!block)
        sk.optmem_alloc -= static_cast<int>(size);
    return block;
}

// `size` must be the one given to `sock_kmalloc`, or `optmem_alloc` drifts and `sk_free` reports a
// leak.
void sock_kfree_s(sock& sk, void* block, size_t size)
{
    kfree_s(block, size);
    sk.optmem_alloc -= static_cast<int>(size);
}

int sock_rspace(const sock* sk)
{
    return sk ? max(sk->rcvbuf - sk->rmem_alloc, 0) : 0;
}

result<skb_ref> sock_alloc_send_skb(sock& sk, size_t size, size_t fallback, bool nonblocking)
{
    long timeout = sock_sndtimeo(sk, nonblocking);
    for (;;) {
        if (int error = sock_error(sk))
            return fail(error);
        if (sk.shutdown.has(shut::send))
            return fail(-EPIPE);
        bool room = sock_may_send(sk);
        size_t trying = size;
        if (fallback) {
            // The full size is tried without sleeping, and a failure falls back to the smaller
            // size, which may use the sock's normal allocation mode.
            if (skb_ref skb = sock_wmalloc(sk, size, false, MEM_ATOMIC))
                return skb;
            trying = fallback;
        }
        if (skb_ref skb = sock_wmalloc(sk, trying, false, sk.allocation))
            return skb;
        // With room left, waiting for room would not help: the memory itself is short.
        if (room)
            return fail(-ENOBUFS);
        // Asks for a signal when space returns. A caller that goes on to sleep takes the mark back
        // in `sock_wait_for_wmem`; one that leaves with -EAGAIN keeps it.
        if (sk.socket)
            socket_mark(*sk.socket, socket_flag::async_nospace);
        if (timeout == 0)
            return fail(-EAGAIN);
        if (signal_pending())
            return fail(-ERESTARTSYS);
        timeout = sock_wait_for_wmem(sk, timeout);
    }
}

namespace {

int queue_charged(sock& sk, skb_queue& queue, skb_ref skb)
{
    if (!sock_has_room_for(sk, *skb))
        return -ENOMEM;
    skb_set_owner_r(*skb, sk);
    // Read before queueing: once on the queue, the buffer may be taken and freed by a reader.
    size_t length = skb->len;
    skb_queue_tail(queue, move(skb));
    if (!sk.dead)
        sk.data_ready(sk, length);
    return 0;
}

} // namespace

int sock_queue_rcv_skb(sock& sk, skb_ref skb)
{
    return queue_charged(sk, sk.receive_queue, move(skb));
}

int sock_queue_err_skb(sock& sk, skb_ref skb)
{
    return queue_charged(sk, sk.error_queue, move(skb));
}

int sock_setsockopt(socket& so, int name, user_ptr<const void> value, size_t length)
{
    if (length < sizeof(int))
        return -EINVAL;
    int given;
    if (get_user(given, value.as<const int>()))
        return -EFAULT;
    if (!so.sk)
        return -ENOPROTOOPT;
    sock_guard locked(*so.sk);
    return set_option(so, *so.sk, name, given, given != 0, value, length);
}

int put_option_value(const void* value, size_t size, int room, user_ptr<void> to, user_ptr<int> length)
{
    int count = min(room, static_cast<int>(size));
    // Catches a negative `room`, which `min` lets through and which is larger than `size` when
    // read as unsigned.
    if (static_cast<unsigned>(count) > size)
        return -EFAULT;
    if (copy_to_user(to, value, static_cast<size_t>(count)))
        return -EFAULT;
    return put_user(count, length);
}

int sock_getsockopt(socket& so, int name, user_ptr<void> value, user_ptr<int> length)
{
    int room;
    if (get_user(room, length.as<const int>()))
        return -EFAULT;
    if (!so.sk)
        return -ENOPROTOOPT;
    sock& sk = *so.sk;
    auto give = [&](const auto& v) { return put_option_value(&v, sizeof v, room, value, length); };
    auto give_int = [&](int v) { return give(v); };
    switch (name) {
    case SO_DEBUG:
        return give_int(sk.debug);
    case SO_REUSEADDR:
        return give_int(sk.reuse);
    case SO_KEEPALIVE:
        return give_int(sk.keepalive);
    case SO_DONTROUTE:
        return give_int(sk.dontroute);
    case SO_BROADCAST:
        return give_int(sk.broadcast);
    case SO_LINGER:
        return give(linger{sk.linger, static_cast<int>(sk.lingertime / HZ)});
    case SO_OOBINLINE:
        return give_int(sk.oobinline);
    case SO_SNDBUF:
        return give_int(sk.sndbuf);
    case SO_RCVBUF:
        return give_int(sk.rcvbuf);
    case SO_SNDLOWAT:
        return give_int(1);
    case SO_RCVLOWAT:
        return give_int(sk.rcvlowat);
    case SO_SNDTIMEO:
        return give(timeout_value(sk.sndtimeo));
    case SO_RCVTIMEO:
        return give(timeout_value(sk.rcvtimeo));
    case SO_ERROR: {
        // A pending hard error is reported first; the soft one is fetched, and cleared, only when
        // there is none.
        int error = -sock_error(sk);
        if (!error)
            error = exchange(sk.err_soft, 0);
        return give_int(error);
    }
    case SO_TYPE:
        return give_int(sk.type);
    case SO_NO_CHECK:
        return give_int(sk.no_check);
    case SO_PRIORITY:
        return give_int(static_cast<int>(sk.priority));
    case SO_BSDCOMPAT:
        return give_int(sk.bsdcompat);
    case SO_PASSCRED:
        return give_int(so.passcred);
    case SO_PEERCRED:
        return give(sk.peercred);
    case SO_PEERNAME: {
        socket_address name;
        if (so.ops->getname(so, name, name_of::accepted_peer))
            return -ENOTCONN;
        if (static_cast<int>(name.length) < room)
            return -EINVAL;
        return copy_to_user(value, &name.bytes, static_cast<size_t>(room)) ? -EFAULT : 0;
    }
    default:
        return -ENOPROTOOPT;
    }
}

int sock_no_release(socket&)
{
    return 0;
}

int sock_no_bind(socket&, socket_address&)
{
    return -EOPNOTSUPP;
}

int sock_no_connect(socket&, socket_address&, unsigned)
{
    return -EOPNOTSUPP;
}

int sock_no_socketpair(socket&, socket&)
{
    return -EOPNOTSUPP;
}

int sock_no_accept(socket&, socket&, unsigned)
{
    return -EOPNOTSUPP;
}

int sock_no_getname(socket&, socket_address&, name_of)
{
    return -EOPNOTSUPP;
}

unsigned sock_no_poll(file&, socket&, poll_table*)
{
    return 0;
}

int sock_no_ioctl(socket&, unsigned, unsigned long)
{
    return -EOPNOTSUPP;
}

int sock_no_listen(socket&, int)
{
    return -EOPNOTSUPP;
}

int sock_no_shutdown(socket&, int)
{
    return -EOPNOTSUPP;
}

int sock_no_setsockopt(socket&, int, int, user_ptr<const void>, size_t)
{
    return -EOPNOTSUPP;
}

int sock_no_getsockopt(socket&, int, int, user_ptr<void>, user_ptr<int>)
{
    return -EOPNOTSUPP;
}

// Unlike most of its neighbours this one does real work: it reads and sets the owner that signals
// go to.
int sock_no_fcntl(socket& so, unsigned command, unsigned long argument)
{
    sock* sk = so.sk;
    switch (command) {
    case F_GETOWN:
        return sk ? sk->owner : 0;
    case F_SETOWN: {
        int owner = static_cast<int>(argument);
        if (!may_name_owner(owner, capability::kill))
            return -EPERM;
        if (sk)
            sk->owner = owner;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int sock_no_sendmsg(socket&, sock_message&, size_t, scm_cookie&)
{
    return -EOPNOTSUPP;
}

int sock_no_recvmsg(socket&, sock_message&, size_t, unsigned, scm_cookie&)
{
    return -EOPNOTSUPP;
}

int sock_no_mmap(file&, socket&, vm_area_struct&)
{
    return -ENODEV;
}

void sklist_insert_socket(sock_list& list, sock& sk)
{
    irq_guard atomic;
    list.push_front(sk);
    sock_hold(sk);
}

void sklist_remove_socket(sock_list&, sock& sk)
{
    irq_guard atomic;
    if (sk.hash_node.linked()) {
        sock_list::remove(sk);
        sock_put(sk);
    }
}

// Takes over the caller's reference. It is dropped at once if the sock is dead and all its buffers
// are back; otherwise the timer tries again after 10 seconds, and so on until they are. Purging
// the receive queue refunds its buffers, so it must come before the test.
void sklist_destroy_socket(sock_list* list, sock& sk)
{
    if (list)
        sklist_remove_socket(*list, sk);
    skb_queue_purge(sk.receive_queue);
    if (sk.wmem_alloc == 0 && sk.rmem_alloc == 0 && sk.dead) {
        sock_put(sk);
        return;
    }
    // The timer keeps the caller's reference until the buffers are back.
    timer_init<retry_destroy>(sk.timer, sk);
    sk.timer.expires = jiffies + sklist_destroy_retry;
    add_timer(sk.timer);
}

void sk_init()
{
    if (!sock_cache.create("sock"))
        panic("sk_init: no cache");
    socket_share_init();
}
