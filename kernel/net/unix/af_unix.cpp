// Local sockets: their names, the socket table, connections, shutdown and close.
//
// A sock is found by a node in the file system or by an abstract name that only the table knows. Each
// chain membership, each peer link and each queued buffer holds a reference. A stream connection is an
// embryo sock that the connecting side makes and queues on the listener; accept gives it a socket.

#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/memory/slab.h>
#include <kavro/proc/proc_entry.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/poll.h>

#include "unix.h"

// Serves socket calls through two operation tables, one for streams and one for datagrams, which
// unix_create picks by type. From creation to close a sock sits on one chain of the table: the
// last chain while it is unbound or an embryo, a chain picked by inode number once bound to a
// path, or one picked by hash and type for an abstract name. Binding moves it between chains, and
// connecting looks it up there. Closing takes it off its chain first, then tells the peer and
// empties the queue; the name goes only with the last reference.
constinit sock_list unix_sock_table[unix_hash_size + 1] = {};
constinit atomic_count unix_sock_count = 0;

namespace {

// In /proc/net/unix, the flag of a socket that accepts connections.
constexpr unsigned listening_flag = 0x10000;

// Starting queue limit of a new sock, which unix_listen replaces. unix_queue_full tests for more
// than the limit, so with 10 a queue still takes an eleventh buffer.
constexpr int unix_dgram_qlen = 10;
constexpr u32 autobind_mask = 0xfffff;

constinit u32 unix_autobind_counter = 1;

// Folds the 32-bit checksum down so that its upper bytes also affect the result, then keeps 8
// bits: the value is 0 to 255 and cannot name the extra chain 256.
unsigned unix_name_hash(const void* bytes, size_t length)
{
    u32 h = csum_partial(bytes, length, 0);
    h ^= h >> 16;
    h ^= h >> 8;
    return h & (unix_hash_size - 1);
}

void __unix_insert_socket(sock_list& chain, sock& sk)
{
    unix_sock_part& part = unix_part(sk);
    // A sock must leave its old chain before it enters another, since it has only one place to
    // record where it is.
    net_assert(part.list == nullptr, "sk->protinfo.af_unix.list==NULL", "af_unix");
    irq_guard atomic;
    part.list = &chain;
    chain.push_front(sk);
    sock_hold(sk);
}

void __unix_unlink_socket(sock& sk)
{
    unix_sock_part& part = unix_part(sk);
    if (!part.list)
        return;
    {
        irq_guard atomic;
        sock_list::remove(sk);
        part.list = nullptr;
    }
    // This lowers the count without the release that sock_put can lead to, so the caller must hold
    // a reference of its own.
    --sk.refcnt;
}

void unix_move_to(sock& sk, unsigned chain)
{
    __unix_unlink_socket(sk);
    __unix_insert_socket(unix_sock_table[chain], sk);
}

// Returns the sock without taking a reference; the caller must hold it before anything can sleep.
// The type needs no comparison: equal names have equal hashes, so socks of different types that
// share a name land on different chains.
sock* unix_lookup_name(const void* name, int length, int type, unsigned hash)
{
    for (sock_common& common : unix_sock_table[hash ^ type]) {
        sock& sk = full_sock(common);
        unix_name_record* bound = unix_part(sk).name;
        if (bound && bound->len == length && memcmp(&bound->name, name, static_cast<size_t>(length)) == 0)
            return &sk;
    }
    return nullptr;
}

sock* unix_lookup_inode(const inode& node)
{
    // Matches the chain that unix_bind chose from the same inode number, for example 1000 & 255 =
    // 232. Socks on chain 256 are never examined here.
    for (sock_common& common : unix_sock_table[node.i_ino & (unix_hash_size - 1)]) {
        sock& sk = full_sock(common);
        dentry* entry = unix_part(sk).fs_node;
        if (entry && entry->d_inode == &node) {
            sock_hold(sk);
            return &sk;
        }
    }
    return nullptr;
}

void unix_write_wakeup(sock& sk)
{
    // Writers are woken only once at most a quarter of the send buffer is in use, the same test as
    // unix_writable. With a sndbuf of 65536, that means 16384 bytes or fewer outstanding.
    if (sk.dead || 4 * sk.wmem_alloc > sk.sndbuf)
        return;
    if (sk.waitq && sk.waitq->has_sleepers())
        wake_queue_interruptible(*sk.waitq);
    sock_wake_async(sk.socket, async_event::space, POLL_OUT);
}

bool unix_writable(const sock& sk)
{
    return 4 * sk.wmem_alloc <= sk.sndbuf;
}

void unix_sock_destructor(sock& sk)
{
    skb_queue_purge(sk.receive_queue);
    unix_sock_part& part = unix_part(sk);
    net_assert(sk.wmem_alloc == 0, "atomic_read(&sk->wmem_alloc) == 0", "af_unix");
    net_assert(part.list == nullptr, "sk->protinfo.af_unix.list==NULL", "af_unix");
    net_assert(sk.socket == nullptr, "sk->socket==NULL", "af_unix");
    // A sock that was not orphaned keeps its name and stays in the count; unix_close_sock orphans
    // it before dropping the reference.
    if (!sk.dead) {
        printk("Attempt to release alive unix socket: %p\n", &sk);
        return;
    }
    // The name is kept until here, not dropped at close, because a peer that still holds a
    // reference can ask for it through unix_getname.
    unix_release_name(exchange(part.name, nullptr));
    --unix_sock_count;
}

// Makes a sock on the unbound chain, with or without a socket; connecting passes null to get an
// embryo. The total is capped at twice max_files, and the destructor takes each sock off the count
// again.
sock* unix_sock_new(socket* so)
{
    if (unix_sock_count >= 2 * max_files)
        return nullptr;
    sock* sk = sk_alloc(AF_UNIX, MEM_KERNEL);
    if (!sk)
        return nullptr;
    ++unix_sock_count;
    sock_init_data(so, *sk);
    construct<unix_sock_part>(&unix_part(*sk));
    sk->write_space = unix_write_wakeup;
    sk->destruct = unix_sock_destructor;
    sk->max_ack_backlog = unix_dgram_qlen;
    __unix_insert_socket(unix_sock_table[unix_fs_chain], *sk);
    return sk;
}

void wake_space_waiters(sock& sk)
{
    unix_sock_part& part = unix_part(sk);
    if (part.space_wait.has_sleepers())
        wake_queue_interruptible(part.space_wait);
}

// Takes apart a sock whose socket is gone or never existed, and consumes the caller's reference.
// The embryo flag says that the sock was still waiting in a listener's queue, which its peer must
// see as a reset.
int unix_close_sock(sock& sk, bool embryo)
{
    unix_sock_part& part = unix_part(sk);
    __unix_unlink_socket(sk);
    sock_orphan(sk);
    sk.shutdown = shut_both;
    dentry* fs_node = exchange(part.fs_node, nullptr);
    // The old state is kept because the queue loop below must know whether this was a listener
    // after the sock is already marked closed.
    sock_state state = exchange(sk.state, TCP_CLOSE);
    // Everyone waiting for room is woken, not just one waiter, since no room will come; each then
    // finds the sock dead.
    wake_queue_interruptible_all(part.space_wait);

    if (sock* peer = exchange(sk.peer, nullptr)) {
        if (sk.type == SOCK_STREAM) {
            peer->shutdown = shut_both;
            // Closing with unread data, or before anyone accepted, loses what the peer sent, so
            // the peer gets an error. Otherwise it sees a plain hangup.
            if (!skb_queue_empty(sk.receive_queue) || embryo)
                peer->err = ECONNRESET;
            peer->state_change(*peer);
            sock_wake_async(peer->socket, async_event::data, POLL_HUP);
        }
        sock_put(*peer);
    }

    while (skb_ref skb = skb_dequeue(sk.receive_queue)) {
        // On a listener, each queued buffer stands for a connection nobody accepted, and its sock
        // is closed too. The recursion goes one level deep, because an embryo is never itself a
        // listener.
        if (state == TCP_LISTEN)
            unix_close_sock(*skb->sk, true);
    }
    if (fs_node)
        dput(fs_node);
    sock_put(sk);
    // Runs last, when this sock has already let go of its queue and peer, and only if some
    // descriptor is in flight.
    if (unix_in_flight_total)
        unix_collect_garbage();
    return 0;
}

int unix_release(socket& so)
{
    sock* sk = exchange(so.sk, nullptr);
    return sk ? unix_close_sock(*sk, false) : 0;
}

char hex_digit(u32 value)
{
    return "0123456789abcdef"[value & 0xf];
}

int unix_bind(socket& so, socket_address& address)
{
    sock& sk = *so.sk;
    if (address.length < sizeof(u16) || address.family() != AF_UNIX)
        return -EINVAL;
    // An address with nothing but the family asks for a generated name. This is settled before
    // read_sem is taken, because unix_bind_auto takes the same semaphore itself.
    if (address.length == sizeof(u16))
        return unix_bind_auto(so);
    unsigned hash = 0;
    int length = unix_check_address(address, hash);
    if (length < 0)
        return length;
    unix_sock_part& part = unix_part(sk);
    sem_guard held(part.read_sem);
    // A sock is bound once only. The test is made under the semaphore, so that two binds of one
    // socket cannot both pass it.
    if (part.name)
        return -EINVAL;
    unix_name_record* record = kmalloc_object<unix_name_record>(MEM_KERNEL);
    if (!record)
        return -ENOMEM;
    memcpy(&record->name, &address.bytes, static_cast<size_t>(length));
    record->len = length;
    record->hash = hash ^ sk.type;

    unsigned chain;
    const sockaddr_un& name = record->name;
    if (name.sun_path[0]) {
        // Creating the node is also the test for a name in use: an existing file of any kind makes
        // it fail with EEXIST, which callers of bind expect as EADDRINUSE.
        result<ref<dentry>> made = do_mknod(name.sun_path, so.inode->i_mode, 0);
        if (!made) {
            unix_release_name(record);
            return made.error() == -EEXIST ? -EADDRINUSE : made.error();
        }
        record->hash = unix_fs_chain;
        // The reference from do_mknod passes to the sock, and unix_close_sock gives it back with
        // dput.
        part.fs_node = made.take().detach();
        chain = part.fs_node->d_inode->i_ino & (unix_hash_size - 1);
    } else {
        if (unix_lookup_name(&name, length, sk.type, hash)) {
            unix_release_name(record);
            return -EADDRINUSE; // NOLINT(clang-analyzer-unix.Malloc): the release dropped the only reference
        }
        chain = record->hash;
    }
    __unix_unlink_socket(sk);
    part.name = record;
    __unix_insert_socket(unix_sock_table[chain], sk);
    return 0;
}

int unix_listen(socket& so, int backlog)
{
    sock& sk = *so.sk;
    if (so.type != SOCK_STREAM)
        return -EOPNOTSUPP;
    if (!unix_part(sk).name || (sk.state != TCP_CLOSE && sk.state != TCP_LISTEN))
        return -EINVAL;
    // A larger backlog may make room at once, so all connectors asleep on a full queue are woken
    // to try again.
    if (backlog > sk.max_ack_backlog)
        wake_queue_interruptible_all(unix_part(sk).space_wait);
    sk.max_ack_backlog = static_cast<u16>(backlog);
    sk.state = TCP_LISTEN;
    socket_mark(so, socket_flag::accept_con);
    // Credentials are recorded at listen time, and each connecting sock copies them as those of
    // its peer.
    sk.peercred = {current->pid, current->euid, current->egid};
    return 0;
}

// Everything that can fail or sleep is done first: the embryo and its buffer are allocated, then a
// listener with room is found. Only then are the two socks linked and the embryo queued, so a
// failure leaves the caller's sock unconnected.
int unix_stream_connect(socket& so, socket_address& address, unsigned file_flags)
{
    sock& sk = *so.sk;
    unsigned hash = 0;
    int length = unix_check_address(address, hash);
    if (length < 0)
        return length;
    if (int error = unix_name_for_credentials(so))
        return error;
    long timeout = (file_flags & O_NONBLOCK) ? 0 : sk.sndtimeo;

    sock* embryo = unix_sock_new(nullptr);
    if (!embryo)
        return -ENOMEM;
    skb_ref skb = sock_wmalloc(*embryo, 1, false, MEM_KERNEL);
    sock* listener = nullptr;
    // Every use comes before the embryo gets a peer, so closing it disturbs nobody. The buffer
    // goes first because it is charged to the embryo, whose destructor checks that no send memory
    // is left.
    auto give_up = [&](int error) {
        skb.reset();
        unix_close_sock(*embryo, false);
        if (listener)
            sock_put(*listener);
        return error;
    };
    if (!skb)
        return give_up(-ENOMEM);

    for (;;) {
        int error = 0;
        listener = unix_lookup_peer(address, length, sk.type, hash, error);
        if (!listener)
            return give_up(error);
        if (listener->dead) {
            // The listener closed after the lookup, and another may now own the name, so the
            // lookup is repeated. Clearing the pointer keeps give_up from dropping the reference
            // twice.
            sock_put(*exchange(listener, nullptr));
            continue;
        }
        if (listener->state != TCP_LISTEN)
            return give_up(-ECONNREFUSED);
        if (!unix_queue_full(*listener))
            break;
        if (timeout == 0)
            return give_up(-EAGAIN);
        timeout = unix_wait_queue_space(*listener, timeout);
        if (signal_pending())
            return give_up(-ERESTARTSYS);
        // The listener may have closed or stopped listening during the sleep, so the whole lookup
        // and its checks start over.
        sock_put(*exchange(listener, nullptr));
    }
    // Checked after the loop because waiting for room can sleep, and another thread may have
    // connected this same socket meanwhile.
    if (sk.state == TCP_ESTABLISHED)
        return give_up(-EISCONN);
    if (sk.state != TCP_CLOSE)
        return give_up(-EINVAL);

    unix_sock_part& embryo_part = unix_part(*embryo);
    unix_sock_part& listener_part = unix_part(*listener);
    // Each side holds the other: this reference belongs to the embryo's peer pointer, and the one
    // taken on the embryo below belongs to sk.peer.
    sock_hold(sk);
    embryo->peer = &sk;
    embryo->state = TCP_ESTABLISHED;
    embryo->type = SOCK_STREAM;
    embryo->peercred = {current->pid, current->euid, current->egid};
    // Without a socket the embryo has no socket wait queue to borrow, so its own one serves until
    // accept.
    embryo->waitq = &embryo_part.space_wait;
    // The embryo shares the listener's name and node but stays on chain 256, so lookups by name or
    // inode go on finding the listener and not its connections.
    if (listener_part.name) {
        ++listener_part.name->refcnt;
        embryo_part.name = listener_part.name;
    }
    if (listener_part.fs_node) {
        listener_part.fs_node->d_count++;
        embryo_part.fs_node = listener_part.fs_node;
    }
    sk.peercred = listener->peercred;
    sock_hold(*embryo);
    sk.peer = embryo;
    so.state = socket_state::connected;
    sk.state = TCP_ESTABLISHED;

    // Queued last, since an accepting process may take the embryo as soon as it is visible. The
    // buffer carries no data; its sk field is what accept reads.
    skb_queue_tail(listener->receive_queue, move(skb));
    listener->data_ready(*listener, 0);
    sock_put(*listener);
    return 0;
}

int unix_accept(socket& so, socket& accepted, unsigned file_flags)
{
    sock& sk = *so.sk;
    if (so.type != SOCK_STREAM)
        return -EOPNOTSUPP;
    if (sk.state != TCP_LISTEN)
        return -EINVAL;
    result<skb_ref> found = skb_recv_datagram(sk, 0, file_flags & O_NONBLOCK);
    if (!found)
        return found.error();
    skb_ref skb = found.take();
    // The receive side was shut, and no connection is left.
    if (!skb)
        return -EINVAL;
    // Read before the buffer is freed, as the buffer is the only path from the queue to the
    // embryo.
    sock& embryo = *skb->sk;
    skb_free_datagram(sk, move(skb));
    // One buffer left the queue, so a connector waiting in unix_wait_queue_space may now fit.
    wake_space_waiters(sk);
    accepted.state = socket_state::connected;
    sock_graft(embryo, accepted);
    return 0;
}

int unix_dgram_connect(socket& so, socket_address& address, unsigned)
{
    sock& sk = *so.sk;
    // The family AF_UNSPEC dissolves an earlier association, and doing so without one is no error.
    if (address.length >= sizeof(u16) && address.family() == AF_UNSPEC) {
        if (sock* old = exchange(sk.peer, nullptr))
            sock_put(*old);
        return 0;
    }
    unsigned hash = 0;
    int length = unix_check_address(address, hash);
    if (length < 0)
        return length;
    if (int error = unix_name_for_credentials(so))
        return error;
    int error = 0;
    sock* target = unix_lookup_peer(address, length, sk.type, hash, error);
    if (!target)
        return error;
    // A datagram sock tied to some other peer accepts no association from this one.
    if (target->peer && target->peer != &sk) {
        sock_put(*target);
        return -EPERM;
    }
    // The reference that the lookup took becomes the one held by sk.peer; only the old peer's is
    // dropped.
    if (sock* old = exchange(sk.peer, target))
        sock_put(*old);
    return 0;
}

int unix_socketpair(socket& first, socket& second)
{
    sock& a = *first.sk;
    sock& b = *second.sk;
    sock_hold(a);
    sock_hold(b);
    a.peer = &b;
    b.peer = &a;
    if (first.type == SOCK_STREAM) {
        a.state = b.state = TCP_ESTABLISHED;
        first.state = second.state = socket_state::connected;
    }
    return 0;
}

int unix_getname(socket& so, socket_address& address, name_of whom)
{
    sock* sk = so.sk;
    if (whom != name_of::self) {
        sk = sk->peer;
        if (!sk)
            return -ENOTCONN;
    }
    unix_name_record* name = unix_part(*sk).name;
    // An unbound sock reports the bare family, with length 2, and not an error.
    if (!name) {
        address.bytes.as<u16>() = AF_UNIX;
        address.length = sizeof(u16);
        return 0;
    }
    memcpy(&address.bytes, &name->name, static_cast<size_t>(name->len));
    address.length = static_cast<size_t>(name->len);
    return 0;
}

int unix_shutdown(socket& so, int how)
{
    sock& sk = *so.sk;
    // Turns the values 0, 1 and 2 into the bit sets 1, 2 and 3. A value of 3 wraps to 0 and does
    // nothing.
    unsigned mode = (static_cast<unsigned>(how) + 1) & 3;
    if (!mode)
        return 0;
    flags<shut> bits = flags<shut>::from_raw(static_cast<u8>(mode));
    sk.shutdown |= bits;
    sk.state_change(sk);
    sock* peer = sk.peer;
    if (peer && sk.type == SOCK_STREAM) {
        // Directions swap for the peer of a stream: when this side stops sending, the other has
        // nothing more to receive. Datagram peers are left as they are.
        flags<shut> mirrored = {};
        if (bits.has(shut::receive))
            mirrored |= shut::send;
        if (bits.has(shut::send))
            mirrored |= shut::receive;
        peer->shutdown |= mirrored;
        peer->state_change(*peer);
        if (peer->shutdown == shut_both)
            sock_wake_async(peer->socket, async_event::data, POLL_HUP);
        else if (mirrored.has(shut::receive))
            sock_wake_async(peer->socket, async_event::data, POLL_IN);
    }
    return 0;
}

int unix_ioctl(socket& so, unsigned request, unsigned long argument)
{
    sock& sk = *so.sk;
    user_ptr<int> to(argument);
    switch (request) {
    case FIONREAD: {
        if (sk.state == TCP_LISTEN)
            return -EINVAL;
        int amount = 0;
        {
            irq_guard atomic;
            // Gives the length of the first queued buffer, not the sum of the queue, and 0 when it
            // is empty. The copy to the user comes after the guard ends because it may fault and
            // sleep.
            if (skbuff* first = skb_peek(sk.receive_queue))
                amount = static_cast<int>(first->len);
        }
        return put_user(amount, to);
    }
    case SIOCOUTQ:
        return put_user(sk.wmem_alloc.value(), to);
    default:
        return -EINVAL;
    }
}

unsigned unix_poll(file& file, socket& so, poll_table* table)
{
    sock& sk = *so.sk;
    poll_wait(file, so.wait, table);
    unsigned mask = 0;
    if (sk.err)
        mask |= POLLERR;
    if (sk.shutdown == shut_both || sk.state == TCP_CLOSE)
        mask |= POLLHUP;
    // A shut receive side counts as readable, so that a waiting reader wakes up and learns of the
    // end.
    if (!skb_queue_empty(sk.receive_queue) || sk.shutdown.has(shut::receive))
        mask |= poll_readable;
    if (unix_writable(sk))
        mask |= poll_writable;
    return mask;
}

constinit const socket_ops unix_stream_ops = {
    .family = AF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
};

constinit const socket_ops unix_dgram_ops = {
    .family = AF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .getname = unix_getname,
    .poll = datagram_poll,
    .ioctl = unix_ioctl,
    .shutdown = unix_shutdown,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
};

int unix_create(socket& so, int protocol)
{
    if (protocol && protocol != AF_UNIX)
        return -EPROTONOSUPPORT;
    so.state = socket_state::unconnected;
    switch (so.type) {
    case SOCK_STREAM:
        so.ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        // Raw sockets are served as datagram ones, and the changed type is what later checks see.
        so.type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        so.ops = &unix_dgram_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    return unix_sock_new(&so) ? 0 : -ENOMEM;
}

constinit const socket_family unix_family_ops = {.family = AF_UNIX, .create = unix_create};

// A sock without a socket is an embryo or one being closed, and gets its own pair of codes: 2 if
// established, otherwise 4.
int state_code(const sock& sk)
{
    if (sk.socket)
        return sk.state == TCP_ESTABLISHED ? 3 : 1;
    return sk.state == TCP_ESTABLISHED ? 2 : 4;
}

void unix_proc_read(proc_text& text, void*)
{
    text.put("Num       RefCount Protocol Flags    Type St Inode Path\n");
    for (sock_list& chain : unix_sock_table) {
        for (sock_common& common : chain) {
            if (text.full())
                return;
            sock& sk = full_sock(common);
            text.print("%p: %08X %08X %08X %04X %02X %5ld", &sk, sk.refcnt.value(), 0,
                       sk.state == TCP_LISTEN ? listening_flag : 0, sk.type, state_code(sk),
                       static_cast<long>(sock_inode_number(sk)));
            if (unix_name_record* name = unix_part(sk).name) {
                char path[sizeof(name->name.sun_path) + 2] = {' '};
                // The length counts the family's 2 bytes, so an automatic name of length 8 leaves
                // 6: the leading zero, shown as '@', and five digits.
                size_t count = static_cast<size_t>(name->len) - sizeof(u16);
                if (name->name.sun_path[0]) {
                    count = strlen(name->name.sun_path);
                    memcpy(path + 1, name->name.sun_path, count);
                } else {
                    memcpy(path + 1, name->name.sun_path, count);
                    path[1] = '@';
                }
                // The bound includes the space in front, hence one more than count. Zero bytes
                // inside an abstract name are part of it and go through print, as put would see an
                // empty string.
                for (size_t i = 0; i <= count; i++) {
                    char piece[2] = {path[i], 0};
                    if (piece[0])
                        text.put(piece);
                    else
                        text.print("%c", 0);
                }
            }
            text.put("\n");
        }
    }
}

} // namespace

void unix_release_name(unix_name_record* name)
{
    if (name && --name->refcnt == 0)
        kfree(name);
}

// Returns the significant length and sets the hash only for abstract names. A path is cut at its
// first zero byte and measured as family, text and terminator, so "/tmp/a" gives 2 + 6 + 1 = 9. An
// abstract name keeps its full given length, zeros included.
int unix_check_address(socket_address& address, unsigned& hash)
{
    int length = static_cast<int>(address.length);
    if (length < 3 || length > static_cast<int>(sizeof(sockaddr_un)) || address.family() != AF_UNIX)
        return -EINVAL;
    u8* bytes = reinterpret_cast<u8*>(&address.bytes);
    if (bytes[sizeof(u16)]) {
        bytes[length] = 0;
        return static_cast<int>(strlen(reinterpret_cast<char*>(bytes + sizeof(u16))) + 3);
    }
    hash = unix_name_hash(bytes, address.length);
    return length;
}

// Returns a sock with a reference held for the caller, or null with error set. A path that leads
// to a sock of the wrong type gives EPROTOTYPE; an abstract name of another type is simply not
// found and gives ECONNREFUSED.
sock* unix_lookup_peer(socket_address& address, int length, int type, unsigned hash, int& error)
{
    const char* path = reinterpret_cast<const char*>(&address.bytes) + sizeof(u16);
    sock* found;
    if (path[0]) {
        result<ref<dentry>> entry = __open_namei(path, OPEN_FOR_WRITE | O_NOFOLLOW, 0, nullptr);
        if (!entry) {
            error = entry.error();
            return nullptr;
        }
        found = entry->d_inode ? unix_lookup_inode(*entry->d_inode) : nullptr;
        if (found && found->type != type) {
            sock_put(*found);
            error = -EPROTOTYPE;
            return nullptr;
        }
    } else {
        found = unix_lookup_name(&address.bytes, length, type, hash);
        if (found)
            sock_hold(*found);
    }
    if (!found)
        error = -ECONNREFUSED;
    return found;
}

// Picks a free abstract name of five hex digits from a shared counter. A sock that already has a
// name keeps it and the call succeeds, which also settles a race between two callers.
int unix_bind_auto(socket& so)
{
    sock& sk = *so.sk;
    unix_sock_part& part = unix_part(sk);
    sem_guard held(part.read_sem);
    if (part.name)
        return 0;
    unix_name_record* record = kmalloc_object<unix_name_record>(MEM_KERNEL);
    if (!record)
        return -ENOMEM;
    record->name.sun_family = AF_UNIX;
    record->len = static_cast<int>(sizeof(u16) + 1 + 5);
    for (;;) {
        u32 number = unix_autobind_counter;
        // Fills the digits from the right, leaving sun_path[0] zero to mark the name abstract. The
        // number 0x1a becomes "0001a".
        for (int digit = 0; digit < 5; digit++)
            record->name.sun_path[5 - digit] = hex_digit(number >> (4 * digit));
        record->hash = unix_name_hash(&record->name, static_cast<size_t>(record->len));
        unix_autobind_counter = (unix_autobind_counter + 1) & autobind_mask;
        if (!unix_lookup_name(&record->name, record->len, sk.type, record->hash))
            break;
        // A long run of taken names must not hog the processor, so it is yielded each time the
        // counter passes a multiple of 256.
        if ((unix_autobind_counter & 0xff) == 0)
            yield_processor();
    }
    // The search needed the plain hash, as unix_lookup_name mixes in the type itself; the stored
    // value is the final chain.
    record->hash ^= sk.type;
    part.name = record;
    unix_move_to(sk, record->hash);
    return 0;
}

int unix_name_for_credentials(socket& so)
{
    return so.passcred && !unix_part(*so.sk).name ? unix_bind_auto(so) : 0;
}

long unix_wait_queue_space(sock& target, long timeout)
{
    scoped_waiter waiter(unix_part(target).space_wait, task_state::interruptible | task_state::exclusive);
    // The waiter is registered before the conditions are tested, so a wakeup between the test and
    // the sleep is not lost. Being exclusive, it lets one freed place wake one waiter rather than
    // all.
    waiter.prepare();
    if (!target.dead && !target.shutdown.has(shut::receive) && unix_queue_full(target))
        timeout = waiter.sleep(timeout);
    return timeout;
}

void unix_fill_sender_name(sock_message& message, sock& sender)
{
    socket_address& name = *message.name;
    name.bytes.as<u16>() = AF_UNIX;
    name.length = sizeof(u16);
    // A sender without a name is still reported, as the bare family with length 2.
    if (unix_name_record* bound = unix_part(sender).name) {
        memcpy(&name.bytes, &bound->name, static_cast<size_t>(bound->len));
        name.length = static_cast<size_t>(bound->len);
    }
}

void unix_proto_init()
{
    printk("<6>Kavro local sockets: stream and datagram, with descriptor passing.\n");
    sock_register(unix_family_ops);
    create_proc_read_entry("net/unix", 0, nullptr, proc_read<unix_proc_read>);
}
