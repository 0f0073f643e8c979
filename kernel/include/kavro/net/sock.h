// The protocol side of a socket: addresses, queues, memory limits, options, and the lock.
//
// A process that works on a sock holds its lock. Soft interrupts never wait for it: while it is held they
// put packets on the backlog, which the holder works off when it lets go. The socket, each lookup table,
// each pending timer and each send buffer hold one reference.
#pragma once

#include <kavro/core/timer.h>
#include <kavro/core/wait_queue.h>
#include <kavro/net/dst.h>
#include <kavro/net/socket.h>

struct transport_ops;
struct socket_user;

// Other protocols borrow established, close and listen.
enum sock_state : u8 {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT,
    TCP_SYN_RECV,
    TCP_FIN_WAIT1,
    TCP_FIN_WAIT2,
    TCP_TIME_WAIT,
    TCP_CLOSE,
    TCP_CLOSE_WAIT,
    TCP_LAST_ACK,
    TCP_LISTEN,
    TCP_CLOSING,
};

enum class shut : u8 { receive = 1, send = 2 };
FLAG_ENUM(shut);
inline constexpr flags<shut> shut_both = shut::receive | shut::send;

inline constexpr int sysctl_wmem_max = 32767;
inline constexpr int sysctl_rmem_max = 32767;
inline constexpr int sysctl_wmem_default = 32767;
inline constexpr int sysctl_rmem_default = 32767;
inline constexpr int sysctl_optmem_max = 10240;

// With less send space than this a socket does not count as writable.
inline constexpr int sock_min_write_space = 2048;

// What lookup tables know of a sock. TCP's small stand-in for a connection in TIME-WAIT has it too.
struct sock_common {
    be32 daddr = 0;
    be32 rcv_saddr = 0; // the bound address; 0 for any
    be16 dport = 0;
    u16 num = 0;           // the local port, or the protocol of a raw or packet sock
    int bound_ifindex = 0; // 0 for any device
    hash_link hash_node = {};
    hash_link bind_node = {}; // among the owners of a TCP port
    sock_state state = TCP_CLOSE;
    bool reuse = false;
    be16 sport = 0; // `num`, as it is sent
    u16 family = 0;
    atomic_count refcnt = 1;
};

struct sock_lock {
    bool users = false; // a process holds it
    wait_queue waiters = {};
};

struct sock : sock_common {
    sock_lock lock = {};
    skb_queue backlog = {};
    struct socket* socket = nullptr;
    wait_queue* waitq = nullptr; // the socket's
    const transport_ops* transport = nullptr;
    dst_cache_entry* dst_cache = nullptr; // holds a reference
    sock* peer = nullptr;                 // of a local connection; holds a reference

    // Buffers are charged to the sock until they are freed.
    skb_queue receive_queue = {};
    skb_queue write_queue = {};
    skb_queue error_queue = {};
    atomic_count rmem_alloc = 0;
    atomic_count wmem_alloc = 0;
    atomic_count optmem_alloc = 0;
    int rcvbuf = sysctl_rmem_default;
    int sndbuf = sysctl_wmem_default;
    mem_flags allocation = MEM_KERNEL;
    socket_user* charged_user = nullptr; // whose part its buffers take; none for root and the network

    be32 saddr = 0; // the source of what it sends; 0 for the route's choice
    u16 type = 0;
    u8 protocol = 0;
    flags<shut> shutdown = {};
    bool dead = false; // it has lost its socket
    bool unlinked = true;
    bool eof_seen = false;
    int err = 0; // positive; reported once
    int err_soft = 0;
    u16 ack_backlog = 0;
    u16 max_ack_backlog = 0;
    int hashent = 0;
    timeval stamp = {}; // of the packet last read
    kernel_timer timer = {};

    // Options
    bool oobinline = false;
    bool keepalive = false;
    bool linger = false;
    bool no_check = false;
    bool broadcast = false;
    bool bsdcompat = false;
    bool debug = false;
    bool dontroute = false;
    pid_t owner = 0; // who gets SIGURG; negative for a group
    u32 lingertime = 0;
    u32 priority = 0;
    ucred peercred = {0, max_of<uid_t>, max_of<gid_t>};
    int rcvlowat = 1;
    long rcvtimeo = MAX_SCHEDULE_TIMEOUT;
    long sndtimeo = MAX_SCHEDULE_TIMEOUT;

    void (*state_change)(sock& sk) = nullptr;
    void (*data_ready)(sock& sk, size_t bytes) = nullptr;
    void (*write_space)(sock& sk) = nullptr;
    void (*error_report)(sock& sk) = nullptr;
    int (*backlog_rcv)(sock& sk, skb_ref skb) = nullptr;
    void (*destruct)(sock& sk) = nullptr;
    void (*apply_keepalive)(sock& sk, bool on) = nullptr; // before the option changes
    void* user_data = nullptr;

    opaque<64> protinfo = {};        // the family's part
    opaque<400> transport_info = {}; // the transport's part
};

// A record with the defaults above and one reference, or null. `sock_init_data` gives it the default
// callbacks, and joins it to a socket if there is one. One made with an allocation that may sleep is charged
// to the user of the calling process; one made in a soft interrupt to nobody, until its maker says whom.
sock* sk_alloc(int family, mem_flags priority);
void sock_init_data(socket* so, sock& sk);
void sk_free(sock& sk);

inline void sock_hold(sock& sk)
{
    ++sk.refcnt;
}

inline void sock_put(sock& sk)
{
    if (--sk.refcnt == 0)
        sk_free(sk);
}

inline void ref_acquire(sock& sk)
{
    sock_hold(sk);
}

inline void ref_release(sock& sk)
{
    sock_put(sk);
}

// Parts a sock from its socket, and gives an accepted one to its new socket.
void sock_orphan(sock& sk);
void sock_graft(sock& sk, socket& so);

// Takes the pending error, as a negative number; 0 when there is none.
inline int sock_error(sock& sk)
{
    if (!sk.err)
        return 0;
    irq_guard atomic;
    return -exchange(sk.err, 0);
}

inline void sock_report_error(sock& sk, int positive_error)
{
    sk.err = positive_error;
    if (!sk.dead)
        sk.error_report(sk);
}

// Of the socket's inode; 0 for an orphan.
uid_t sock_owner_uid(const sock& sk);
ino_t sock_inode_number(const sock& sk);

// The requests that set and get the owner and get the time stamp; -ENOIOCTLCMD for others.
int sock_common_ioctl(sock& sk, unsigned request, unsigned long argument);

// The lock. The inner forms need soft interrupts held off.
void lock_sock(sock& sk);
void release_sock(sock& sk);
void __lock_sock(sock& sk);
void __release_sock(sock& sk);

// Sleeps on the socket's queue while `busy()` holds, with the lock let go meanwhile, until a signal comes
// or the ticks run out; gives the ticks left.
template <typename Busy>
long sock_sleep_while(sock& sk, long timeout, Busy busy)
{
    scoped_waiter waiter(*sk.waitq, task_state::interruptible);
    for (waiter.prepare(); busy(); waiter.prepare()) {
        if (waiter.interrupted() || timeout == 0)
            break;
        release_sock(sk);
        timeout = waiter.sleep(timeout);
        lock_sock(sk);
    }
    return timeout;
}

inline void sk_add_backlog(sock& sk, skb_ref skb)
{
    __skb_queue_tail(sk.backlog, move(skb));
}

class [[nodiscard]] sock_guard : pinned {
public:
    explicit sock_guard(sock& sk) : sk_(sk) { lock_sock(sk); }
    ~sock_guard() { release_sock(sk_); }

private:
    sock& sk_;
};

// The cached route. The check gives it while it is good, without a new reference, and forgets it otherwise.
void sk_dst_set(sock& sk, ref<dst_cache_entry> route);
dst_cache_entry* sk_dst_check(sock& sk);

inline void sk_dst_reset(sock& sk)
{
    sk_dst_set(sk, nullptr);
}

// Memory. A charged buffer refunds its charge when it is freed; one for sending also holds the sock.
//
// All socks together may hold only a share of the machine's memory, of which no user but root holds more
// than a part and all of them leave a reserve for root and the network. A buffer past a bound is refused
// as a full buffer is, and a sender that waits for room sleeps on `socket_memory_wait` as well as on its
// sock. Buffers that must go out (acknowledgements, resets) are forced past it.
extern atomic_count socket_memory_charged;
extern wait_queue socket_memory_wait;
void socket_share_init();

// False when the user's record cannot be made.
bool charge_to_current_user(sock& sk);
void share_charged_user(sock& sk, const sock& from);
void forget_charged_user(sock& sk);

// Whether the sock's user may take more, within its part and the share.
bool socket_memory_has_room(const sock& sk);
void charge_socket_memory(sock& sk, atomic_count& counter, int bytes);
void refund_socket_memory(sock& sk, atomic_count& counter, int bytes);

inline bool sock_may_send(const sock& sk)
{
    return sk.wmem_alloc < sk.sndbuf && socket_memory_has_room(sk);
}

void sock_wfree(skbuff& skb);
void sock_rfree(skbuff& skb);
void skb_set_owner_w(skbuff& skb, sock& sk);
void skb_set_owner_r(skbuff& skb, sock& sk);

// Null when the limit is reached, unless forced.
skb_ref sock_wmalloc(sock& sk, size_t size, bool force, mem_flags priority);
skb_ref sock_rmalloc(sock& sk, size_t size, bool force, mem_flags priority);

// Waits for send space. With a `fallback` size it settles for that when `size` is not to be had at once.
result<skb_ref> sock_alloc_send_skb(sock& sk, size_t size, size_t fallback, bool nonblocking);

void* sock_kmalloc(sock& sk, size_t size, mem_flags priority);
void sock_kfree_s(sock& sk, void* block, size_t size);

int sock_rspace(const sock* sk);

inline int sock_wspace(const sock& sk)
{
    return sk.shutdown.has(shut::send) ? 0 : max(sk.sndbuf - sk.wmem_alloc, 0);
}

inline bool sock_has_room_for(const sock& sk, const skbuff& skb)
{
    return sk.rmem_alloc + skb.mem_charge < sk.rcvbuf && socket_memory_has_room(sk);
}

inline long sock_sndtimeo(const sock& sk, bool nonblocking)
{
    return nonblocking ? 0 : sk.sndtimeo;
}

inline long sock_rcvtimeo(const sock& sk, bool nonblocking)
{
    return nonblocking ? 0 : sk.rcvtimeo;
}

// Charges the buffer, queues it and tells the reader. Without room they drop it and give -ENOMEM.
int sock_queue_rcv_skb(sock& sk, skb_ref skb);
int sock_queue_err_skb(sock& sk, skb_ref skb);

// The next datagram, which MSG_PEEK leaves queued; null once the receive side is shut and empty.
result<skb_ref> skb_recv_datagram(sock& sk, unsigned flags, bool nonblocking);
void skb_free_datagram(sock& sk, skb_ref skb);
unsigned datagram_poll(file& file, socket& so, poll_table* table);

// A plain list of socks, with a reference on each, for families that need no table.
using sock_list = hash_chain<sock_common, &sock_common::hash_node>;

inline sock& full_sock(sock_common& common)
{
    return static_cast<sock&>(common);
}

void sklist_insert_socket(sock_list& list, sock& sk);
void sklist_remove_socket(sock_list& list, sock& sk);

// Drops the caller's reference, as soon as the sock is dead and its buffers have come back. Until then the
// sock's timer, which must be idle, holds the reference and looks again every ten seconds.
void sklist_destroy_socket(sock_list* list, sock& sk);

// Sockets that exist, with a sock or not.
extern atomic_count sockets_in_use;

void sk_init();
