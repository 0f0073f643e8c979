// TCP's tables: local ports with their bind buckets, the established hash (whose upper half holds the
// TIME-WAIT buckets), and the listening hash; and the lookups of arriving segments.
//
// Every change holds soft interrupts off, so the receive path never sees a half-linked chain. Walks of the
// listening hash that may sleep (the /proc text) raise `listen_readers`, and writers of that hash wait
// until it is 0. Being hashed holds a reference; so does every lookup result.
#include <kavro/core/task.h>
#include <kavro/net/ipv4/tcp.h>

tcp_hash_tables tcp_hashinfo;
// The ephemeral port tried last. The search goes on from here, so a port just released is not
// handed out again at once.
int tcp_port_rover = 1023;

namespace {

// Insertion and lookup must hash alike: the local port goes in as a number, the remote one as its
// raw network value. The shifts fold the high bits into the low ones that the mask keeps. The mask
// needs `ehash_size` to be a power of two.
u32 ehash_index(ip_address local, u16 local_port, ip_address remote, be16 remote_port)
{
    s32 h = s32((local.raw() ^ local_port) ^ (remote.raw() ^ remote_port.raw()));
    h ^= h >> 16;
    h ^= h >> 8;
    return u32(h) & u32(tcp_hashinfo.ehash_size - 1);
}

u32 sock_ehash_index(const sock& sk)
{
    return ehash_index(sk.rcv_saddr, sk.num, sk.daddr, sk.dport);
}

sock_list& established_chain(u32 index)
{
    return tcp_hashinfo.ehash[index].chain;
}

// The same index serves both halves of the table, so one hash finds a connection or its TIME-WAIT
// bucket.
sock_list& time_wait_chain(u32 index)
{
    return tcp_hashinfo.ehash[index + tcp_hashinfo.ehash_size].chain;
}

tcp_bhash_bucket& bind_chain_of(u16 port)
{
    return tcp_hashinfo.bhash[port & (tcp_hashinfo.bhash_size - 1)];
}

sock_list& listening_chain_of(u16 port)
{
    return tcp_hashinfo.listening_hash[port & (tcp_listen_hash_size - 1)];
}

// Takes no reference: the bucket stays valid only while the caller keeps soft interrupts off.
tcp_bind_bucket* find_bind_bucket(u16 port)
{
    for (tcp_bind_bucket& tb : bind_chain_of(port).chain)
        if (tb.port == port)
            return &tb;
    return nullptr;
}

// The lookup key: both addresses, both ports, and a device that is either unbound or the one given.
bool matches(const sock_common& entry, ip_address remote, be16 remote_port, ip_address local, u16 local_port,
             int dif)
{
    return entry.daddr == remote && entry.rcv_saddr == local && entry.dport == remote_port &&
           entry.num == local_port && (!entry.bound_ifindex || entry.bound_ifindex == dif);
}

bool same_key(const sock_common& entry, const sock& sk)
{
    return matches(entry, sk.daddr, sk.dport, sk.rcv_saddr, sk.num, sk.bound_ifindex);
}

bool listening(const sock_common& sk)
{
    return sk.state == TCP_LISTEN;
}

// Whether `owner` keeps `sk` off the port.
bool bind_conflict(const sock& sk, const sock_common& owner)
{
    if (&owner == &sk || owner.bound_ifindex != sk.bound_ifindex)
        return false;
    // Two socks that both allow reuse can share the port unless the owner listens. Otherwise they
    // clash when either has no address or both have the same.
    if (sk.reuse && owner.reuse && !listening(owner))
        return false;
    return !owner.rcv_saddr || !sk.rcv_saddr || owner.rcv_saddr == sk.rcv_saddr;
}

// Takes the next free port of the range after the rover; 0 when every port of it has a bucket.
u16 choose_ephemeral_port()
{
    int low = local_port_range.low;
    int high = local_port_range.high;
    // Tries each port of the range once at most, wrapping to `low` past the end; an empty range
    // gives 0 at once.
    for (int remaining = high - low + 1; remaining > 0; remaining--) {
        int candidate = tcp_port_rover + 1;
        if (candidate < low || candidate > high)
            candidate = low;
        tcp_port_rover = candidate;
        if (!find_bind_bucket(u16(candidate)))
            return u16(candidate);
    }
    return 0;
}

void hash_listener(sock& sk)
{
    tcp_listen_write_lock();
    listening_chain_of(sk.num).push_front(sk);
}

void wake_listen_writer()
{
    wake_queue(tcp_hashinfo.listen_wait);
}

} // namespace

// The new bucket has no owner, and tcp_v4_get_port sets `fastreuse` when it adds the first.
tcp_bind_bucket* tcp_bind_bucket_create(tcp_bhash_bucket& bucket, u16 port)
{
    tcp_bind_bucket* tb = tcp_bind_bucket_cache.alloc(MEM_ATOMIC);
    if (!tb)
        return nullptr;
    tb->port = port;
    bucket.chain.push_front(*tb);
    return tb;
}

// Binds the sock to `port`, or to a free ephemeral port if it is 0; returns 0, or 1 when the port
// is taken or memory is short. Soft interrupts stay off from the search to the linking, so the
// answer still holds when the sock is added. A chosen ephemeral port has no bucket, which is why
// `tb` is still null then.
int tcp_v4_get_port(sock& sk, u16 port)
{
    bh_guard soft;
    tcp_bind_bucket* tb = nullptr;
    if (!port) {
        port = choose_ephemeral_port();
        if (!port)
            return 1;
    } else {
        tb = find_bind_bucket(port);
        if (tb && !tb->owners.empty()) {
            // `fastreuse` says that every owner allowed reuse and was not listening when it was
            // bound, so one more of that kind needs no walk of the owners.
            bool shared = tb->fastreuse && sk.reuse && !listening(sk);
            if (!shared)
                for (sock_common& owner : tb->owners)
                    if (bind_conflict(sk, owner))
                        return 1;
        }
    }
    if (!tb) {
        tb = tcp_bind_bucket_create(bind_chain_of(port), port);
        if (!tb)
            return 1;
    }
    bool reusing = sk.reuse && !listening(sk);
    // The first owner sets the flag, and one that does not reuse clears it. It then stays clear
    // until the bucket has no owners, even if that sock leaves earlier.
    if (tb->owners.empty())
        tb->fastreuse = reusing;
    else if (tb->fastreuse && !reusing)
        tb->fastreuse = 0;

    sk.num = port;
    tcp_protinfo& tp = tcp_of(sk);
    // A sock that already has its bucket must not be linked into the owners twice.
    if (!tp.bind_bucket) {
        tb->owners.push_front(sk);
        tp.bind_bucket = tb;
    }
    net_assert(tp.bind_bucket == tb, "sk->prev == (struct sock *) tb", "tcp_ipv4");
    return 0;
}

// Frees a bind bucket that no sock or TIME-WAIT bucket owns any more.
void tcp_bind_bucket_release(tcp_bind_bucket& tb)
{
    if (!tb.owners.empty())
        return;
    tcp_bind_chain::remove(tb);
    tcp_bind_bucket_cache.free(tb);
}

void __tcp_release_port(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    // The pointer is cleared in the same step, so releasing a second time finds null and does
    // nothing.
    tcp_bind_bucket* tb = exchange(tp.bind_bucket, nullptr);
    if (!tb)
        return;
    sock_owner_list::remove(sk);
    tcp_bind_bucket_release(*tb);
}

void tcp_release_port(sock& sk)
{
    bh_guard soft;
    __tcp_release_port(sk);
}

// The listener must be bound. As an owner, the child keeps the bucket alive after the listener has
// let go of it.
void tcp_inherit_port(sock& listener, sock& child)
{
    bh_guard soft;
    tcp_bind_bucket* tb = tcp_of(listener).bind_bucket;
    tb->owners.push_front(child);
    tcp_of(child).bind_bucket = tb;
}

// Call with soft interrupts off. It returns with them off and no reader left, which is what keeps
// the hash to the caller. It may sleep with them on in between, so anything the caller checked
// before has to be checked again.
void tcp_listen_write_lock()
{
    if (!tcp_hashinfo.listen_readers)
        return;
    scoped_waiter waiter(tcp_hashinfo.listen_wait, task_state::uninterruptible | task_state::exclusive);
    // Preparing to wait comes before the count is tested, so a wake-up between the test and the
    // sleep is not lost.
    for (waiter.prepare(); tcp_hashinfo.listen_readers; waiter.prepare()) {
        bh_enable();
        waiter.sleep();
        bh_disable();
    }
}

void tcp_listen_read_unlock()
{
    // With interrupts off, the decrement and the test for the last reader cannot be split by
    // another change of the count.
    irq_guard off;
    if (--tcp_hashinfo.listen_readers == 0)
        wake_listen_writer();
}

void tcp_listen_read_lock()
{
    irq_guard off;
    tcp_hashinfo.listen_readers++;
}

// Links the sock into the table its state selects and takes the reference that being hashed stands
// for. Soft interrupts must be off. Writers wait exclusively, so a listener that has been linked
// wakes the next one.
void __tcp_v4_hash(sock& sk)
{
    net_assert(!sk.hash_node.linked(), "sk->pprev==NULL", "tcp_ipv4");
    if (sk.hash_node.linked())
        return;
    if (listening(sk)) {
        hash_listener(sk);
    } else {
        u32 index = sock_ehash_index(sk);
        established_chain(index).push_front(sk);
        sk.hashent = index;
    }
    sock_hold(sk);
    tcp_transport_ops.inuse++;
    if (listening(sk))
        wake_listen_writer();
}

void tcp_v4_hash(sock& sk)
{
    if (sk.state == TCP_CLOSE)
        return;
    bh_guard soft;
    __tcp_v4_hash(sk);
}

void tcp_v4_unhash(sock& sk)
{
    bool was_listening = listening(sk);
    {
        bh_guard soft;
        if (was_listening)
            tcp_listen_write_lock();
        // Tested after the lock, which may have slept while someone else unhashed the sock.
        // Returning here keeps the hash reference from being dropped twice.
        if (!sk.hash_node.linked())
            return;
        sk.hash_node.unlink();
        tcp_transport_ops.inuse--;
    }
    if (was_listening)
        wake_listen_writer();
    sock_put(sk);
}

// Needed when the addresses or ports that select the chain change. Unhashing goes through the node
// itself, so it works even after they have changed. It drops a reference, so the caller must hold
// one of its own.
void tcp_v4_rehash(sock& sk)
{
    sk.transport->unhash(sk);
    sk.transport->hash(sk);
}

// Hashes a connecting sock if its four numbers are free. A live connection with them refuses it; a
// TIME-WAIT bucket does too, unless recycling is on and the bucket has a timestamp. In that case
// the sock takes over its sequence and timestamps: an old `snd_nxt` of 0xfffffffe wraps to 0, and
// 1 is used.
int tcp_v4_check_established(sock& sk)
{
    bh_guard soft;
    u32 index = sock_ehash_index(sk);
    tcp_tw_bucket* recycled = nullptr;
    tcp_protinfo& tp = tcp_of(sk);

    for (sock_common& entry : time_wait_chain(index)) {
        if (!same_key(entry, sk))
            continue;
        tcp_tw_bucket& tw = tw_bucket(entry);
        if (tw.substate != TCP_TIME_WAIT || !sysctl_tcp_tw_recycle || !tw.ts_recent_stamp)
            return -EADDRNOTAVAIL;
        // The peer's timestamps tell its new segments from the old ones: start past the old sequence.
        tp.write_seq = tw.snd_nxt + 2;
        if (tp.write_seq == 0)
            tp.write_seq = 1;
        tp.ts_recent = tw.ts_recent;
        tp.ts_recent_stamp = tw.ts_recent_stamp;
        // Held so the bucket stays valid until it is removed below, or until the established chain
        // shows a conflict.
        ref_acquire(tw);
        recycled = &tw;
        break;
    }
    for (sock_common& entry : established_chain(index))
        if (&entry != &sk && same_key(entry, sk)) {
            if (recycled)
                tcp_tw_put(*recycled);
            return -EADDRNOTAVAIL;
        }

    net_assert(!sk.hash_node.linked(), "sk->pprev==NULL", "tcp_ipv4");
    if (!sk.hash_node.linked()) {
        established_chain(index).push_front(sk);
        sk.hashent = index;
        sock_hold(sk);
        tcp_transport_ops.inuse++;
    }
    // The old bucket goes after the new sock is linked, all with soft interrupts off, so no
    // arriving segment finds neither of them.
    if (recycled) {
        tcp_tw_deschedule(*recycled);
        tcp_tw_kill(*recycled);
        tcp_ext_statistics->TWRecycled++;
        tcp_tw_put(*recycled);
    }
    return 0;
}

int tcp_v4_hash_connecting(sock& sk)
{
    tcp_bind_bucket* tb = tcp_of(sk).bind_bucket;
    // If no other sock or TIME-WAIT bucket owns the local port, no connection can have the same
    // four numbers and the search is skipped. The sock must already have left the listening state,
    // as __tcp_v4_hash picks the table by it.
    bool sole_owner = tb && tb->owners.first() == &sk && !sock_owner_list::next(sk);
    if (sole_owner) {
        bh_guard soft;
        __tcp_v4_hash(sk);
        return 0;
    }
    return tcp_v4_check_established(sk);
}

// Picks the most specific listener: 1 for the port alone, one more for a matching address and one
// more for a matching device. A listener bound to another address or device is passed over. 3
// cannot be beaten and ends the walk; among equals the first wins. No reference is taken.
sock* tcp_v4_best_listener(sock_list& chain, ip_address local, u16 local_port, int dif)
{
    sock* best = nullptr;
    int best_score = 0;
    for (sock_common& common : chain) {
        if (common.num != local_port)
            continue;
        int score = 1;
        if (common.rcv_saddr) {
            if (common.rcv_saddr != local)
                continue;
            score = 2;
        }
        if (common.bound_ifindex) {
            if (common.bound_ifindex != dif)
                continue;
            score++;
        }
        if (score == 3)
            return &full_sock(common);
        if (score > best_score) {
            best_score = score;
            best = &full_sock(common);
        }
    }
    return best;
}

namespace {

sock* find_listener(ip_address local, u16 local_port, int dif)
{
    sock_list& chain = listening_chain_of(local_port);
    sock_common* first = chain.first();
    // Shortcut for a chain with a single listener that has no device: no scores are needed.
    if (first && first->num == local_port && !sock_list::next(*first) &&
        (!first->rcv_saddr || first->rcv_saddr == local) && !first->bound_ifindex)
        return &full_sock(*first);
    return tcp_v4_best_listener(chain, local, local_port, dif);
}

// A connection or TIME-WAIT bucket of the four numbers, held; soft interrupts are off.
sock_common* find_established(ip_address remote, be16 remote_port, ip_address local, be16 local_port, int dif)
{
    u16 port = local_port;
    u32 index = ehash_index(local, port, remote, remote_port);
    sock_list* halves[] = {&established_chain(index), &time_wait_chain(index)};
    for (sock_list* chain : halves)
        for (sock_common& entry : *chain)
            if (matches(entry, remote, remote_port, local, port, dif)) {
                // The count is in the part that connections and TIME-WAIT buckets share, so either
                // kind is held the same way.
                ++entry.refcnt;
                return &entry;
            }
    return nullptr;
}

} // namespace

sock* tcp_v4_lookup_listener(ip_address local, u16 local_port, int dif)
{
    bh_guard soft;
    sock* sk = find_listener(local, local_port, dif);
    if (sk)
        sock_hold(*sk);
    return sk;
}

// A connection or TIME-WAIT bucket comes before a listener, so segments of an existing connection
// do not reach the listener. The caller has to look at the state to tell which kind it got, and
// must drop the reference.
sock_common* tcp_v4_lookup(ip_address remote, be16 remote_port, ip_address local, be16 local_port, int dif)
{
    bh_guard soft;
    if (sock_common* found = find_established(remote, remote_port, local, local_port, dif))
        return found;
    sock* listener = find_listener(local, local_port, dif);
    if (listener)
        sock_hold(*listener);
    return listener;
}

sock_common* tcp_v4_lookup_established(ip_address remote, be16 remote_port, ip_address local, be16 local_port,
                                       int dif)
{
    bh_guard soft;
    return find_established(remote, remote_port, local, local_port, dif);
}

namespace {

// New IP options change what each segment can carry.
void tcp_set_ip_options_length(sock& sk, size_t length)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (sk.state == TCP_LISTEN || sk.state == TCP_CLOSE || !sk.daddr)
        return;
    // Stored first, because tcp_sync_mss subtracts it. The MTU is the one the MSS was last
    // computed from.
    tp.ext_header_len = u16(length);
    tcp_sync_mss(sk, tp.pmtu_cookie);
}

} // namespace

// What the generic sock layer calls for TCP; tcp_v4_rehash reaches hash and unhash through this
// table as well.
constinit const transport_ops tcp_transport_ops = {
    .close = tcp_close,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .listen = tcp_listen_start,
    .accept = tcp_accept,
    .poll = tcp_poll,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .set_ip_options_length = tcp_set_ip_options_length,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .backlog_rcv = tcp_v4_do_rcv,
    .hash = tcp_v4_hash,
    .unhash = tcp_v4_unhash,
    .get_port = tcp_v4_get_port,
    .name = "TCP",
};

// The IPv4 side of TCP, reached through `af_specific`. `net_header_len` is what tcp_sync_mss takes
// off the path MTU, so it counts the plain IP header; options are in `ext_header_len`.
constinit const tcp_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = tcp_v4_rebuild_header,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .hash_connecting = tcp_v4_hash_connecting,
    .remember_stamp = tcp_v4_remember_stamp,
    .net_header_len = sizeof(ipv4_header),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = tcp_v4_addr2sockaddr,
    .sockaddr_len = sizeof(sockaddr_in),
};
