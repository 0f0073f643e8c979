// TCP: the connection record, the segment and its options, the stand-in of a connection in TIME-WAIT,
// the records of listening and binding, the tunables, and the routines that TCP's files share.
//
// A process works on a connection under the sock's lock; soft interrupts that find it held put segments
// on the backlog. The lookup tables, each pending timer and each queued send buffer hold a reference.
#pragma once

#include <kavro/abi/tcp.h>
#include <kavro/core/timer.h>
#include <kavro/core/wait_queue.h>
#include <kavro/memory/slab.h>
#include <kavro/net/ipv4/inet.h>
#include <kavro/net/ipv4/statistics.h>

struct iovec;
struct task;
struct tcp_af_ops;
struct tcp_bind_bucket;
struct tcp_listen_queue;
struct open_request;

// ---- States ----

// The states of `sock.state` are in sock.h; these are their bits, for tests of several at once.
constexpr u32 tcp_state_bit(sock_state state)
{
    return u32{1} << state;
}

// What closing does in each state: the next state, and whether a FIN goes with it.
inline constexpr u8 tcp_close_next_state = 0x0f;
inline constexpr u8 tcp_close_sends_fin = 0x80;
extern const u8 tcp_close_state_table[12];

// ---- The segment ----

namespace tcp_flag {
inline constexpr u8 fin = 0x01;
inline constexpr u8 syn = 0x02;
inline constexpr u8 rst = 0x04;
inline constexpr u8 psh = 0x08;
inline constexpr u8 ack = 0x10;
inline constexpr u8 urg = 0x20;
} // namespace tcp_flag

struct tcp_header {
    unaligned_be16 source;
    unaligned_be16 dest;
    unaligned_be32 seq;
    unaligned_be32 ack_seq;
    u8 offset_byte; // the data offset in words, in the high four bits
    u8 flags;
    unaligned_be16 window;
    unaligned_le16 check; // as `csum_fold` gives it
    unaligned_be16 urg_ptr;

    size_t length() const { return (offset_byte >> 4) * 4; }
    void set_length(size_t bytes) { offset_byte = u8(bytes / 4 << 4); }
    bool fin() const { return flags & tcp_flag::fin; }
    bool syn() const { return flags & tcp_flag::syn; }
    bool rst() const { return flags & tcp_flag::rst; }
    bool psh() const { return flags & tcp_flag::psh; }
    bool ack() const { return flags & tcp_flag::ack; }
    bool urg() const { return flags & tcp_flag::urg; }
    u8* bytes() { return reinterpret_cast<u8*>(this); }
    u8* options() { return bytes() + sizeof(tcp_header); }
};

static_assert(sizeof(tcp_header) == 20);

inline constexpr size_t tcp_min_header_length = sizeof(tcp_header);

inline tcp_header& tcp_header_of(const skbuff& skb)
{
    return header_at<tcp_header>(skb.transport_header);
}

// Options: kinds and lengths.
inline constexpr u8 TCPOPT_EOL = 0;
inline constexpr u8 TCPOPT_NOP = 1;
inline constexpr u8 TCPOPT_MSS = 2;
inline constexpr u8 TCPOPT_WINDOW = 3;
inline constexpr u8 TCPOPT_SACK_PERM = 4;
inline constexpr u8 TCPOPT_SACK = 5;
inline constexpr u8 TCPOPT_TIMESTAMP = 8;

inline constexpr u8 TCPOLEN_MSS = 4;
inline constexpr u8 TCPOLEN_WINDOW = 3;
inline constexpr u8 TCPOLEN_SACK_PERM = 2;
inline constexpr u8 TCPOLEN_TIMESTAMP = 10;
inline constexpr u8 TCPOLEN_SACK_BASE = 2;
inline constexpr u8 TCPOLEN_SACK_PERBLOCK = 8;

// As this side sends them, padded to whole words.
inline constexpr size_t TCPOLEN_TSTAMP_ALIGNED = 12;
inline constexpr size_t TCPOLEN_WSCALE_ALIGNED = 4;
inline constexpr size_t TCPOLEN_SACKPERM_ALIGNED = 4;
inline constexpr size_t TCPOLEN_SACK_BASE_ALIGNED = 4;

// The first word of the timestamp block as it is always sent: no-op, no-op, kind, length.
inline constexpr u32 tcp_aligned_timestamp_word = 0x0101080a;

// What the 16-bit window field holds; segments that carry SYN are never scaled.
inline constexpr u32 tcp_unscaled_window_limit = 65535;
inline constexpr int tcp_max_window_shift = 14;
inline constexpr u32 tcp_max_window = tcp_unscaled_window_limit << tcp_max_window_shift;
inline constexpr u16 tcp_default_mss = 536;

// A SACK block as it lies in a segment, and as this side keeps it.
struct tcp_sack_block_wire {
    unaligned_be32 start_seq;
    unaligned_be32 end_seq;
};

struct tcp_sack_block {
    u32 start_seq = 0;
    u32 end_seq = 0;
};

inline constexpr size_t tcp_max_sack_blocks = 4;

// The header-prediction word: the word at offset 12 of a segment that may take the fast path. Before the
// comparison the reserved bits and PSH are masked out.
inline constexpr u32 tcp_prediction_mask = 0xf037ffff;

inline be32 tcp_prediction_word_of(const tcp_header& header)
{
    u32 word = load_unaligned<be32>(&header.offset_byte);
    return be32(word & tcp_prediction_mask);
}

// ---- The control block of a segment ----

namespace tcp_sacked {
inline constexpr u8 acked = 0x01;   // a SACK block reported it received
inline constexpr u8 retrans = 0x02; // retransmitted, and counted in `retrans_out`
} // namespace tcp_sacked

struct tcp_skb_cb {
    alignas(4) ip_options ip = {}; // IP's part; keep it first
    u8 ip_room[16 - sizeof(ip_options)] = {};
    u32 seq = 0;
    u32 end_seq = 0; // `seq`, plus the data, plus one each for SYN and FIN
    u32 when = 0;    // tick of the last sending; for a TIME-WAIT verdict of new SYN, the new ISN
    u8 flags = 0;    // `tcp_flag` bits to send
    u8 sacked = 0;   // `tcp_sacked` bits
    u16 urg_ptr = 0;
    u32 ack_seq = 0; // of a received segment
};

static_assert(sizeof(ip_options) <= 16 && sizeof(tcp_skb_cb) <= 48);

inline tcp_skb_cb& tcp_cb(skbuff& skb)
{
    return skb.control_block.as<tcp_skb_cb>();
}

inline const tcp_skb_cb& tcp_cb(const skbuff& skb)
{
    return skb.control_block.as<tcp_skb_cb>();
}

// Segment buffers for sending keep this much room in front for the TCP, IP and link headers.
inline constexpr size_t tcp_header_room = 160;
inline constexpr size_t tcp_control_buffer_size = 175;

// ---- Urgent data ----

inline constexpr u32 TCP_URG_VALID = 0x100; // with the byte in the low eight bits
inline constexpr u32 TCP_URG_NOTYET = 0x200;
inline constexpr u32 TCP_URG_READ = 0x400;

// ---- The connection record ----

// Nagle modes of `nonagle`.
inline constexpr u8 tcp_nagle_on = 0;
inline constexpr u8 tcp_nagle_off = 1; // TCP_NODELAY
inline constexpr u8 tcp_nagle_cork = 2;

// Timers of `tcp_reset_xmit_timer`.
enum tcp_timer_kind : int { tcp_timer_retransmit = 1, tcp_timer_delayed_ack = 2, tcp_timer_probe = 3 };

// Flags of `tcp_clean_retransmit_queue` and `tcp_ack`.
namespace tcp_ack_flag {
inline constexpr int data = 0x01;
inline constexpr int window_update = 0x02;
inline constexpr int data_acked = 0x04;
inline constexpr int retrans_data_acked = 0x08;
inline constexpr int syn_acked = 0x10;
} // namespace tcp_ack_flag

struct tcp_delayed_ack {
    u8 pending = 0;  // an ACK is owed
    u8 quick = 0;    // immediate ACKs still allowed
    u8 pingpong = 0; // the connection is interactive
    u8 blocked = 0;  // a delayed ACK found the sock held by a process
    u32 ato = 0;     // ticks
    u32 lrcvtime = 0;
    u16 last_seg_size = 0;
    u16 rcv_mss = 0; // an estimate of the peer's MSS
    u32 rcv_segs = 0;
};

// A reader that waits in `tcp_recvmsg` lets soft interrupts queue segments for it, and copy into its
// vector directly.
struct tcp_user_copy {
    skb_queue prequeue = {};
    int memory = 0;
    task* task = nullptr;
    iovec* iov = nullptr;
    int len = 0; // bytes it still wants
};

struct tcp_protinfo {
    int tcp_header_len = 0; // what this side sends: 20, or 32 with timestamps
    be32 pred_flags = 0;    // 0 keeps segments off the fast path

    u32 rcv_nxt = 0;
    u32 snd_nxt = 0;
    u32 snd_una = 0;
    u32 snd_sml = 0; // the end of the last segment below the MSS that was sent
    u32 rcv_tstamp = 0;
    u32 lsndtime = 0;

    tcp_delayed_ack ack = {};
    tcp_user_copy ucopy = {};

    u32 snd_wl1 = 0;
    u32 snd_wl2 = 0;
    u32 snd_wnd = 0; // already scaled
    u32 max_window = 0;
    u32 pmtu_cookie = 0; // the path MTU of `mss_cache`
    u16 mss_cache = 0;
    u16 mss_clamp = 0;
    u16 ext_header_len = 0; // IP options
    u8 dup_acks = 0;
    u8 retransmits = 0;
    u8 defer_accept = 0; // in SYN-ACK periods
    u8 backoff = 0;

    u32 srtt = 0; // ticks times 8; 0 before the first sample
    u32 mdev = 0; // ticks times 4
    u32 rto = 0;

    u32 packets_out = 0;
    u32 fackets_out = 0;
    u32 retrans_out = 0;
    u32 high_seq = 0; // 0 when not recovering
    u32 snd_ssthresh = 0;
    u32 snd_cwnd = 0;
    u16 snd_cwnd_cnt = 0;
    u16 snd_cwnd_clamp = 0;
    u8 nonagle = tcp_nagle_on;
    u8 syn_retries = 0; // 0 for the tunable
    u16 user_mss = 0;

    kernel_timer retransmit_timer = {};
    kernel_timer delack_timer = {};

    skb_queue out_of_order_queue = {}; // sorted by sequence
    const tcp_af_ops* af_specific = nullptr;
    skbuff* send_head = nullptr;    // the first queued segment never sent
    skbuff* retrans_head = nullptr; // the next to retransmit after a timeout

    u32 rcv_wnd = 0;
    u32 rcv_wup = 0; // `rcv_nxt` when `rcv_wnd` was offered
    u32 write_seq = 0;
    u32 copied_seq = 0;

    u8 tstamp_ok = 0;
    u8 wscale_ok = 0;
    u8 sack_ok = 0;
    u8 saw_tstamp = 0; // in the segment at hand
    u8 snd_wscale = 0;
    u8 rcv_wscale = 0;
    u8 rexmt_done = 0;
    u8 keepalive_probes = 0; // 0 for the tunable

    u32 rcv_tsval = 0;
    u32 rcv_tsecr = 0;
    u32 ts_recent = 0;
    long ts_recent_stamp = 0; // seconds; 0 for never

    tcp_sack_block selective_acks[tcp_max_sack_blocks] = {}; // the most recent first

    kernel_timer probe_timer = {};
    u32 window_clamp = 0;
    u8 probes_out = 0;
    u8 num_sacks = 0;
    u16 advmss = 0;

    u32 syn_stamp = 0;
    u32 syn_seq = 0;
    u32 fin_seq = 0;
    u32 urg_seq = 0;
    u32 urg_data = 0; // TCP_URG_*

    tcp_listen_queue* listen_queue = nullptr;
    open_request* accept_queue = nullptr; // the newest first
    int write_pending = 0;

    u32 keepalive_time = 0; // ticks; 0 for the tunable
    u32 keepalive_intvl = 0;
    int linger2 = 0; // ticks; 0 for the tunable, -1 to reset in FIN-WAIT-2 at once

    tcp_bind_bucket* bind_bucket = nullptr; // of the bound port
};

static_assert(sizeof(tcp_protinfo) <= sizeof(sock::transport_info));

inline tcp_protinfo& tcp_of(sock& sk)
{
    return sk.transport_info.as<tcp_protinfo>();
}

inline const tcp_protinfo& tcp_of(const sock& sk)
{
    return sk.transport_info.as<tcp_protinfo>();
}

// What was agreed with one peer is not agreed with the next.
inline void tcp_forget_agreed_options(tcp_protinfo& tp)
{
    tp.tstamp_ok = 0;
    tp.sack_ok = 0;
    tp.num_sacks = 0;
    tp.wscale_ok = 0;
    tp.urg_data = 0;
}

// ---- TIME-WAIT ----

// A small record that stands for a connection in TIME-WAIT after its sock is gone. Its state is always
// TCP_TIME_WAIT; the state it stands for is `substate`.
struct tcp_tw_bucket : sock_common {
    sock_state substate = TCP_TIME_WAIT; // TCP_FIN_WAIT2 or TCP_TIME_WAIT
    u8 rcv_wscale = 0;
    int hashent = 0;
    int timeout = 0; // ticks, when the bucket is re-armed
    u32 rcv_nxt = 0;
    u32 snd_nxt = 0;
    u32 rcv_wnd = 0;
    u32 syn_seq = 0;
    u32 ts_recent = 0;
    long ts_recent_stamp = 0;
    u32 ttd = 0; // tick of death
    tcp_bind_bucket* tb = nullptr;
    hash_link death_node = {}; // on a death row; not linked when not scheduled
};

inline constexpr u32 tcp_timewait_length = 60 * HZ;

inline void ref_acquire(tcp_tw_bucket& tw)
{
    ++tw.refcnt;
}

// Frees the bucket with its last reference (time_wait.cpp).
void tcp_tw_put(tcp_tw_bucket& tw);

inline void ref_release(tcp_tw_bucket& tw)
{
    tcp_tw_put(tw);
}

// A chain entry is a full sock unless it is in TIME-WAIT.
inline tcp_tw_bucket& tw_bucket(sock_common& common)
{
    return static_cast<tcp_tw_bucket&>(common);
}

// ---- Ports, hashes and lookups ----

using sock_owner_list = hash_chain<sock_common, &sock_common::bind_node>;

// One a local port in use. A bound sock points to it from `tcp_protinfo.bind_bucket`, a TIME-WAIT
// bucket from `tb`; both are on `owners` until they let go of the port.
struct tcp_bind_bucket {
    u16 port = 0;
    u16 fastreuse = 0; // every owner reuses and none listens
    hash_link link = {};
    sock_owner_list owners = {};
};

using tcp_bind_chain = hash_chain<tcp_bind_bucket, &tcp_bind_bucket::link>;

struct tcp_ehash_bucket {
    sock_list chain = {};
};

struct tcp_bhash_bucket {
    tcp_bind_chain chain = {};
};

inline constexpr size_t tcp_listen_hash_size = 32;

struct tcp_hash_tables {
    // Bucket i holds socks, bucket i + `ehash_size` the TIME-WAIT buckets of the same hash.
    tcp_ehash_bucket* ehash = nullptr;
    tcp_bhash_bucket* bhash = nullptr;
    int bhash_size = 0; // powers of two
    int ehash_size = 0;
    sock_list listening_hash[tcp_listen_hash_size] = {};
    int listen_readers = 0; // walks of the listening hash in progress
    wait_queue listen_wait = {};
};

extern tcp_hash_tables tcp_hashinfo;
extern int tcp_port_rover; // the last port handed out

// ---- Listening ----

// The routines of an open request that depend on the family.
struct open_request_ops {
    int family = 0;
    int (*rtx_syn_ack)(sock& listener, open_request& request, dst_cache_entry* route) = nullptr;
    void (*send_ack)(skbuff& skb, open_request& request) = nullptr;
    void (*destructor)(open_request& request) = nullptr;
    void (*send_reset)(skbuff& skb) = nullptr;
};

// An embryonic connection in a listener's SYN queue; once its child exists, an entry of the accept queue.
struct open_request {
    open_request* dl_next = nullptr;
    u32 rcv_isn = 0;
    u32 snt_isn = 0;
    be16 rmt_port = 0;
    u16 mss = 0;
    u8 retrans = 0;
    u8 index = 0; // the SYN-queue chain
    u8 snd_wscale : 4 = 0;
    u8 rcv_wscale : 4 = 0;
    u8 tstamp_ok : 1 = 0;
    u8 sack_ok : 1 = 0;
    u8 wscale_ok : 1 = 0;
    u8 acked : 1 = 0; // the bare final ACK came while the listener defers accepting
    u32 window_clamp = 0;
    u32 rcv_wnd = 0; // 0 until the first SYN-ACK is built
    u32 ts_recent = 0;
    u32 expires = 0;
    const open_request_ops* ops = nullptr;
    sock* sk = nullptr; // the child, once made
    ip_address loc_addr = 0;
    ip_address rmt_addr = 0;
    ip_stored_options* opt = nullptr; // echoed from the SYN; from kmalloc
};

inline constexpr size_t tcp_synq_chains = 64;

struct tcp_listen_queue {
    u8 max_qlen_log = 0; // at most 2^max_qlen_log requests
    int qlen = 0;
    int qlen_young = 0; // whose SYN-ACK was never retransmitted
    int clock_hand = 0;
    open_request* syn_table[tcp_synq_chains] = {};
};

extern object_cache<open_request> tcp_open_request_cache;
extern object_cache<tcp_bind_bucket> tcp_bind_bucket_cache;
extern object_cache<tcp_tw_bucket> tcp_tw_bucket_cache;

inline void tcp_openreq_free(open_request& request)
{
    request.ops->destructor(request);
    tcp_open_request_cache.free(request);
}

// ---- Address-family operations ----

struct tcp_af_ops {
    int (*queue_xmit)(skb_ref skb) = nullptr;
    void (*send_check)(sock& sk, tcp_header& header, size_t length, skbuff& skb) = nullptr;
    int (*rebuild_header)(sock& sk) = nullptr;
    int (*conn_request)(sock& listener, skbuff& skb) = nullptr;
    sock* (*syn_recv_sock)(sock& listener, skbuff& skb, open_request& request,
                           dst_cache_entry* route) = nullptr;
    int (*hash_connecting)(sock& sk) = nullptr;
    int (*remember_stamp)(sock& sk) = nullptr;
    u16 net_header_len = 0;
    int (*setsockopt)(sock& sk, int level, int name, user_ptr<const void> value, size_t length) = nullptr;
    int (*getsockopt)(sock& sk, int level, int name, user_ptr<void> value, user_ptr<int> length) = nullptr;
    void (*addr2sockaddr)(sock& sk, socket_address& address) = nullptr;
    int sockaddr_len = 0;
};

extern const tcp_af_ops ipv4_specific;
extern const open_request_ops or_ipv4;

// ---- Tunables ----

extern int sysctl_tcp_fin_timeout;
extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_syncookies;
extern int sysctl_tcp_tw_recycle;
extern int sysctl_tcp_abort_on_overflow;
extern int sysctl_tcp_max_orphans;
extern int sysctl_tcp_max_tw_buckets;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_keepalive_intvl;
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_rfc1337;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_max_syn_backlog;

// ---- Fixed times and limits ----

inline constexpr u32 tcp_timeout_init = 3 * HZ; // of a new connection's RTO and RTT deviation
inline constexpr u32 tcp_rto_min = HZ / 5;
inline constexpr u32 tcp_rto_max = 120 * HZ;
inline constexpr u32 tcp_resource_probe = HZ / 2;
inline constexpr u32 tcp_delack_min = HZ / 50;
inline constexpr u32 tcp_delack_max = HZ / 2;
inline constexpr u32 tcp_max_backoff = 255;     // `backoff` stops here instead of wrapping
inline constexpr int tcp_max_defer_accept = 30; // SYN-ACK periods
inline constexpr u32 tcp_infinite_ssthresh = 0x7fffffff;
// In segments: a connection starts with this window, and no clamp until its route gives one.
inline constexpr u32 tcp_initial_cwnd = 2;
inline constexpr u16 tcp_no_cwnd_clamp = 65535;
// A loss halves the window, down to this many segments.
inline constexpr u32 tcp_min_ssthresh = 2;
// Until data has come, the peer's MSS is guessed within tcp_min_rcv_mss..tcp_default_mss.
inline constexpr u32 tcp_min_rcv_mss = 88;

// `base` << `shift`, saturated at the RTO ceiling. Long zero windows and high retry counts would
// otherwise shift the timeout past the top of a word.
constexpr u32 tcp_backed_off(u32 base, unsigned shift)
{
    if (base == 0)
        return 0;
    if (shift >= 32 || base > (tcp_rto_max >> min(shift, 31u)))
        return tcp_rto_max;
    return min(base << shift, tcp_rto_max);
}

// ---- Small operations ----

inline u32 tcp_receive_window(const tcp_protinfo& tp)
{
    s32 window = s32(tp.rcv_wup + tp.rcv_wnd - tp.rcv_nxt);
    return window < 0 ? 0 : u32(window);
}

inline void tcp_fast_path_on(tcp_protinfo& tp)
{
    tp.pred_flags =
        be32(u32(tp.tcp_header_len) << 26 | u32{tcp_flag::ack} << 16 | tp.snd_wnd >> tp.snd_wscale);
}

inline void tcp_fast_path_off(tcp_protinfo& tp)
{
    tp.pred_flags = 0;
}

inline void tcp_enter_quickack_mode(tcp_protinfo& tp)
{
    u32 quick = tp.ack.rcv_mss ? tcp_receive_window(tp) / (2 * tp.ack.rcv_mss) : 1;
    quick = clamp(quick, 1u, 127u);
    if (!tp.tstamp_ok && quick > 2)
        quick = 2;
    tp.ack.quick = u8(quick);
}

inline void tcp_set_state(sock& sk, sock_state state)
{
    sock_state old = sk.state;
    if (state == TCP_ESTABLISHED) {
        if (old != TCP_ESTABLISHED)
            tcp_statistics->CurrEstab++;
    } else {
        if (state == TCP_CLOSE) {
            sk.transport->unhash(sk);
            // Straight to closed from a synchronised state is a reset, sent or received.
            if (old == TCP_ESTABLISHED || old == TCP_CLOSE_WAIT)
                tcp_statistics->EstabResets++;
        }
        if (old == TCP_ESTABLISHED)
            tcp_statistics->CurrEstab--;
    }
    sk.state = state;
}

// The FIN-WAIT-2 time of an orphan.
inline int tcp_fin_time(const sock& sk)
{
    const tcp_protinfo& tp = tcp_of(sk);
    int time = tp.linger2 ? tp.linger2 : sysctl_tcp_fin_timeout;
    int floor = int(4 * tp.rto - tp.rto / 2);
    return max(time, floor);
}

// ---- Routines: the record and its options (tcp.cpp) ----

// Ends a connection: closed, timers stopped, both sides shut; the owner is told, an orphan destroyed.
void tcp_done(sock& sk);

// Moves to the state that closing leads to; nonzero when a FIN must be sent.
int tcp_close_state(sock& sk);

// Reads the options of a received segment. `sk` is null for open requests and TIME-WAIT buckets, which
// never take SACK blocks. A plain parse reads only the MSS.
void tcp_parse_options(sock* sk, tcp_header& header, tcp_protinfo& tp, bool plain);

// A plain parse that reads the timestamp as well, for a scratch record of an open request or a
// TIME-WAIT bucket, which PAWS then tests.
void tcp_parse_timestamp(tcp_header& header, tcp_protinfo& tp);

// ---- Socket operations (tcp.cpp) ----

unsigned tcp_poll(file& file, socket& so, poll_table* table);
void tcp_write_space(sock& sk);
void tcp_listen_write_space(sock& sk);
int tcp_ioctl(sock& sk, unsigned request, unsigned long argument);
int tcp_listen_start(sock& sk);
void tcp_listen_stop(sock& sk);
void tcp_shutdown(sock& sk, flags<shut> how);
void tcp_close(sock& sk, long timeout);
void tcp_destroy_sock(sock& sk);
int tcp_disconnect(sock& sk, unsigned file_flags);
result<sock*> tcp_accept(sock& sk, unsigned file_flags);

// ---- Send and receive to user (tcp_user.cpp) ----

int tcp_sendmsg(sock& sk, sock_message& message, size_t size);
int tcp_recvmsg(sock& sk, sock_message& message, size_t length, bool nonblocking, unsigned flags);
void tcp_push_pending_frames(sock& sk);

// ---- Options and start-up (tcp_options.cpp) ----

int tcp_setsockopt(sock& sk, int level, int name, user_ptr<const void> value, size_t length);
int tcp_getsockopt(sock& sk, int level, int name, user_ptr<void> value, user_ptr<int> length);
void tcp_init();

// ---- RTT and RTO (tcp_rtt.cpp) ----

void tcp_rtt_estimator(tcp_protinfo& tp, u32 sample);
void tcp_set_rto(tcp_protinfo& tp);
void tcp_bound_rto(tcp_protinfo& tp);
void tcp_ack_timestamp_rtt(sock& sk, tcp_protinfo& tp, int flag);
u32 tcp_init_cwnd(tcp_protinfo& tp);
void tcp_load_route_metrics(sock& sk);
void tcp_save_route_metrics(sock& sk);

// ---- Acknowledgements and congestion (tcp_ack.cpp) ----

// 0 when `ack` lies outside `snd_una`..`snd_nxt`; `length` is the whole TCP length.
int tcp_ack(sock& sk, tcp_header& header, u32 seq, u32 ack, size_t length);
int tcp_clean_retransmit_queue(sock& sk, u32 ack, u32& seq, u32& rtt_sample);
void tcp_ack_probe(sock& sk, u32 ack);
void tcp_fast_retransmit(sock& sk, u32 ack, int not_dup);
void tcp_mark_sacked(sock& sk, const tcp_sack_block_wire* blocks, int count);
void tcp_cong_avoid(tcp_protinfo& tp);

// ---- Receiving data (tcp_receive.cpp) ----

// `length` is the TCP length, header included. Queues the buffer or drops it.
void tcp_data(skb_ref skb, sock& sk, size_t length);
void tcp_data_queue(sock& sk, skb_ref skb);
// Copies into a reader's vector, which is used up only when all of it was copied: after a fault it is as
// it was. 0 or -EFAULT.
int tcp_copy_to_vector(iovec* vector, const u8* from, size_t length);
void tcp_ofo_queue(sock& sk);
void tcp_note_data_received(tcp_protinfo& tp, skbuff& skb);
void tcp_fin(skbuff& skb, sock& sk, tcp_header& header);
void tcp_check_urgent(sock& sk, tcp_header& header);
void tcp_urgent(sock& sk, skbuff& skb, tcp_header& header);
int prune_queue(sock& sk);
void tcp_sack_add_ofo(sock& sk, skbuff& skb);
void tcp_sack_coalesce(tcp_protinfo& tp, int block);
void tcp_sack_trim(tcp_protinfo& tp, skbuff& skb);
void tcp_sack_extend(tcp_protinfo& tp, skbuff& old_skb, skbuff& new_skb);
void tcp_data_send_check(sock& sk);
void tcp_ack_send_check(sock& sk, bool out_of_order_possible);

// ---- The established fast path (tcp_fast_path.cpp) ----

// 1 asks the caller for a reset. The caller keeps its reference to the buffer in every case; whatever
// queues it takes one of its own.
int tcp_rcv_established(sock& sk, skbuff& skb, tcp_header& header, size_t length);
int tcp_copy_to_reader(sock& sk, skbuff& skb, size_t header_length);
int tcp_checksum_user(sock& sk, skbuff& skb);

// ---- The state machine (tcp_state.cpp) ----

// As the fast path: 1 asks for a reset, and the buffer stays the caller's.
int tcp_rcv_state_process(sock& sk, skbuff& skb, tcp_header& header, size_t length);
int tcp_rcv_syn_sent(sock& sk, skbuff& skb, tcp_header& header, size_t length);
void tcp_reset(sock& sk);
int tcp_sequence_acceptable(const tcp_protinfo& tp, u32 seq, u32 end_seq);
int tcp_paws_check(const tcp_protinfo& tp, bool reset);

// ---- TIME-WAIT (time_wait.cpp) ----

enum tcp_tw_verdict : int { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };

void tcp_time_wait(sock& sk, sock_state state, int time);
void __tcp_tw_hashdance(sock& sk, tcp_tw_bucket& tw);
tcp_tw_verdict tcp_tw_process(tcp_tw_bucket& tw, skbuff& skb, tcp_header& header, size_t length);
void tcp_tw_kill(tcp_tw_bucket& tw);

// ---- Passive open (tcp_child.cpp) ----

// The new child, the listener (answer with a reset), or null (consumed or dropped).
sock* tcp_check_open_request(sock& listener, skbuff& skb, open_request& request, open_request** link);
sock* tcp_create_child(sock& listener, open_request& request, skbuff& skb);
int tcp_child_process(sock& listener, sock& child, skbuff& skb);

// ---- Output (tcp_output.cpp) ----

// Sends a clone or copy of a queued segment, or a control segment; null gives -ENOBUFS.
int tcp_xmit_segment(sock& sk, skb_ref skb);
void tcp_send_skb(sock& sk, skb_ref skb, bool force_queue, unsigned mss);
int tcp_write_xmit(sock& sk);
bool tcp_may_send_now(sock& sk, skbuff& skb, unsigned mss, int nagle);
unsigned tcp_current_mss(sock& sk);
int tcp_sync_mss(sock& sk, u32 pmtu);
unsigned tcp_advertised_mss(sock& sk);
u32 __tcp_select_window(sock& sk);
u32 tcp_select_window(sock& sk);
void tcp_initial_window(u32 space, int mss, u32& rcv_wnd, u32& window_clamp, bool wscale_ok, u8& rcv_wscale);
int tcp_split_segment(sock& sk, skbuff& skb, u32 length);
// A null segment is reported as a caller's fault.
int tcp_retransmit_skb(sock& sk, skbuff* skb);
inline int tcp_retransmit_skb(sock& sk, skbuff& skb)
{
    return tcp_retransmit_skb(sk, &skb);
}
void tcp_collapse_retrans(sock& sk, skbuff& skb, unsigned mss);
void tcp_pmtu_retransmit(sock& sk);
void tcp_xmit_retransmit_queue(sock& sk);
void tcp_fack_retransmit(sock& sk);
void tcp_send_fin(sock& sk);
void tcp_send_active_reset(sock& sk, mem_flags priority);
int tcp_send_synack(sock& sk);
skb_ref tcp_build_synack(sock& sk, dst_cache_entry* route, open_request& request);
int tcp_start_connect(sock& sk, skb_ref skb);
void tcp_send_ack(sock& sk);
void tcp_send_delayed_ack(sock& sk);
int tcp_write_wakeup(sock& sk);
void tcp_send_window_probe(sock& sk);

// ---- Timers (tcp_timer.cpp) ----

void tcp_init_xmit_timers(sock& sk);
void tcp_reset_xmit_timer(sock& sk, int which, u32 ticks);
void tcp_clear_xmit_timers(sock& sk);
void tcp_reset_keepalive_timer(sock& sk, u32 ticks);
void tcp_delete_keepalive_timer(sock& sk);
void tcp_apply_keepalive(sock& sk, bool on);
void tcp_tw_schedule(tcp_tw_bucket& tw, int ticks);
void tcp_tw_deschedule(tcp_tw_bucket& tw);
void tcp_retransmit_timer(sock& sk);
void tcp_delayed_ack_timer(sock& sk);
void tcp_window_probe_timer(sock& sk);
void tcp_keepalive_check_timer(sock& sk);

// ---- Ports, hashing and lookups (tcp_ports.cpp) ----

int tcp_v4_get_port(sock& sk, u16 port);
tcp_bind_bucket* tcp_bind_bucket_create(tcp_bhash_bucket& bucket, u16 port);
// Frees a bind bucket that nothing owns any more.
void tcp_bind_bucket_release(tcp_bind_bucket& tb);
void tcp_release_port(sock& sk);
void __tcp_release_port(sock& sk);
void tcp_inherit_port(sock& listener, sock& child);
void tcp_v4_hash(sock& sk);
void __tcp_v4_hash(sock& sk);
void tcp_v4_unhash(sock& sk);
void tcp_v4_rehash(sock& sk);
void tcp_listen_write_lock();
// Walks of the listening hash that may sleep hold writers off with these.
void tcp_listen_read_lock();
void tcp_listen_read_unlock();
int tcp_v4_hash_connecting(sock& sk);
int tcp_v4_check_established(sock& sk);
sock* tcp_v4_best_listener(sock_list& chain, ip_address local, u16 local_port, int dif);

// Both give the entry with a reference. The ports are as they lie in the segment.
sock* tcp_v4_lookup_listener(ip_address local, u16 local_port, int dif);
sock_common* tcp_v4_lookup(ip_address remote, be16 remote_port, ip_address local, be16 local_port, int dif);
// Only the established and TIME-WAIT halves.
sock_common* tcp_v4_lookup_established(ip_address remote, be16 remote_port, ip_address local, be16 local_port,
                                       int dif);

// ---- Connection set-up and the SYN queue (tcp_connect.cpp) ----

int tcp_v4_connect(sock& sk, const socket_address& address);
int tcp_v4_conn_request(sock& listener, skbuff& skb);
sock* tcp_v4_syn_recv_sock(sock& listener, skbuff& skb, open_request& request, dst_cache_entry* route);
sock* tcp_v4_listen_find(sock& listener, skbuff& skb);
open_request* tcp_v4_search_req(tcp_protinfo& tp, ipv4_header& ip, tcp_header& header, open_request**& link);
void tcp_v4_synq_add(sock& listener, open_request& request);
// The request from `remote`, with the link that points to it; null when there is none.
open_request* tcp_v4_find_req(tcp_listen_queue& lq, ip_address remote, be16 remote_port, ip_address local,
                              open_request**& link);
dst_cache_entry* tcp_v4_route_req(sock& listener, open_request& request);
int tcp_v4_send_synack(sock& listener, open_request& request, dst_cache_entry* route);
void tcp_v4_or_send_ack(skbuff& skb, open_request& request);
void tcp_v4_or_free(open_request& request);
int tcp_v4_remember_stamp(sock& sk);
int tcp_v4_tw_remember_stamp(tcp_tw_bucket& tw);
int tcp_v4_init_sock(sock& sk);
void tcp_v4_destroy_sock(sock& sk);
int tcp_v4_rebuild_header(sock& sk);
void tcp_v4_addr2sockaddr(sock& sk, socket_address& address);

// The SYN-queue timer of a listener.
void tcp_synq_timer(sock& listener);

// ---- Receive entry, ICMP errors and control replies (tcp_ipv4.cpp, tcp_proc.cpp) ----

int tcp_v4_rcv(skb_ref skb, size_t length);
int tcp_v4_do_rcv(sock& sk, skb_ref skb);
int tcp_v4_csum_setup(skbuff& skb);
void tcp_v4_send_check(sock& sk, tcp_header& header, size_t length, skbuff& skb);
void tcp_v4_send_reset(skbuff& skb);
void tcp_v4_send_ack(skbuff& skb, u32 seq, u32 ack, u32 window, u32 ts);
void tcp_v4_timewait_ack(tcp_tw_bucket& tw, skbuff& skb);
void tcp_v4_err(skbuff& skb, ipv4_header& quoted, size_t length);
void tcp_v4_init();

// Makes /proc/net/tcp.
void tcp_proc_init();
