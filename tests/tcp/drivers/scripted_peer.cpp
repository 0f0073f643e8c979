// A peer that speaks TCP from a script, at the far end of an Ethernet device of its own. Each script is a
// table of the segments that the peer sends, the segments that it expects back, the ticks that pass,
// the states that the connection is in, and what the local program does meanwhile.
//
// Sequence numbers in the tables count from each side's initial one: the peer's is fixed, ours is
// learnt from our SYN or SYN-ACK.

#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <kavro/abi/fcntl.h>
#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/sched.h>
#include <kavro/abi/socket.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/core/time.h>
#include <kavro/net/ethernet.h>
#include <kavro/net/ipv4/in_device.h>
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/net/ipv4/tcp.h>
#include <kavro/net/syscalls.h>
#include <kavro/vfs/syscalls.h>
#include <support/check.h>
#include <support/seeded.h>

namespace {

constexpr ip_address local_address = make_ip_address(10, 0, 0, 1);
constexpr ip_address peer_address = make_ip_address(10, 0, 0, 2);
constexpr u8 local_mac[ETH_ALEN] = {0x02, 0x4b, 0x41, 0x56, 0x00, 0x01};
constexpr u8 peer_mac[ETH_ALEN] = {0x02, 0x4b, 0x41, 0x56, 0x00, 0x02};
constexpr u32 peer_isn = 1000000;

constexpr u8 FIN = tcp_flag::fin;
constexpr u8 SYN = tcp_flag::syn;
constexpr u8 RST = tcp_flag::rst;
constexpr u8 PSH = tcp_flag::psh;
constexpr u8 ACK = tcp_flag::ack;
constexpr u8 URG = tcp_flag::urg;

// ---- What we sent, as the peer saw it ----

struct segment {
    u16 source_port, dest_port;
    u8 flags;
    u32 seq, ack;
    u16 window;
    u16 length; // of the data
    u8 header_length;
    u16 mss;
    bool sack_permitted;
    bool timestamp;
    u32 tsval, tsecr;
    u8 sack_blocks;
    u32 sack[4][2];
    u8 first_byte;    // of the data
    bool consecutive; // each byte of the data is one more than the one before
};

inline constexpr size_t ring_size = 256;

struct far_end {
    netdevice* dev = nullptr;
    segment ring[ring_size] = {};
    size_t written = 0, read = 0;
} wire;

void parse_options(segment& s, const u8* options, size_t room)
{
    for (size_t at = 0; at < room;) {
        u8 kind = options[at];
        if (kind == TCPOPT_EOL)
            break;
        if (kind == TCPOPT_NOP) {
            at++;
            continue;
        }
        if (at + 1 >= room || options[at + 1] < 2 || at + options[at + 1] > room)
            break;
        const u8* value = options + at + 2;
        switch (kind) {
        case TCPOPT_MSS:
            s.mss = load_unaligned<be16>(value);
            break;
        case TCPOPT_SACK_PERM:
            s.sack_permitted = true;
            break;
        case TCPOPT_TIMESTAMP:
            s.timestamp = true;
            s.tsval = load_unaligned<be32>(value);
            s.tsecr = load_unaligned<be32>(value + 4);
            break;
        case TCPOPT_SACK:
            s.sack_blocks = u8(min<size_t>((options[at + 1] - 2) / 8, 4));
            for (size_t i = 0; i < s.sack_blocks; i++) {
                s.sack[i][0] = load_unaligned<be32>(value + 8 * i);
                s.sack[i][1] = load_unaligned<be32>(value + 8 * i + 4);
            }
            break;
        }
        at += options[at + 1];
    }
}

int capture(skb_ref& skb, netdevice&)
{
    skb_ref frame = move(skb);
    if (frame->len < ETH_HLEN + 40)
        return 0;
    auto& ethernet = header_at<ethernet_header>(frame->data);
    auto& ip = header_at<ipv4_header>(frame->data + ETH_HLEN);
    if (ethernet.type != ETH_P_IP || ip.protocol != IPPROTO_TCP)
        return 0;
    auto& th = header_at<tcp_header>(ip.payload());
    segment s{};
    s.source_port = th.source;
    s.dest_port = th.dest;
    s.flags = th.flags;
    s.seq = th.seq;
    s.ack = th.ack_seq;
    s.window = th.window;
    s.header_length = u8(th.length());
    s.length = u16(ip.tot_len - ip.length() - th.length());
    parse_options(s, th.options(), th.length() - tcp_min_header_length);
    const u8* data = th.bytes() + th.length();
    s.first_byte = s.length ? data[0] : 0;
    s.consecutive = true;
    for (u16 i = 1; i < s.length; i++)
        s.consecutive &= data[i] == u8(data[0] + i);
    if (wire.written - wire.read < ring_size)
        wire.ring[wire.written++ % ring_size] = s;
    return 0;
}

// Lets the soft interrupts deliver what is pending, without letting a tick pass.
void settle()
{
    current->state = task_state::running;
    schedule();
}

void pass_ticks(u32 ticks)
{
    current->state = task_state::uninterruptible;
    schedule_timeout(ticks);
}

// ---- What the peer sends ----

struct outgoing {
    u16 source_port, dest_port;
    u8 flags;
    u32 seq, ack;
    u16 window;
    u16 length;
    u32 data_offset; // which bytes of the peer's stream the data are
    u16 urgent;
    u16 mss;
    bool sack_permitted;
    s8 wscale;
    bool timestamp;
    u32 tsval, tsecr;
    u32 sack_start, sack_end;
    bool bad_checksum;
};

// The peer's stream: byte n of it, which a reader can check.
constexpr u8 stream_byte(u32 n)
{
    return u8(n * 7 + 3);
}

void inject(const outgoing& o)
{
    u8 options[40] = {};
    size_t length = 0;
    if (o.mss) {
        options[length++] = TCPOPT_MSS;
        options[length++] = TCPOLEN_MSS;
        store_unaligned<be16>(options + length, o.mss);
        length += 2;
    }
    if (o.sack_permitted) {
        const u8 block[] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM};
        memcpy(options + length, block, 4);
        length += 4;
    }
    if (o.wscale >= 0) {
        const u8 block[] = {TCPOPT_NOP, TCPOPT_WINDOW, TCPOLEN_WINDOW, u8(o.wscale)};
        memcpy(options + length, block, 4);
        length += 4;
    }
    if (o.timestamp) {
        store_unaligned<be32>(options + length, tcp_aligned_timestamp_word);
        store_unaligned<be32>(options + length + 4, o.tsval);
        store_unaligned<be32>(options + length + 8, o.tsecr);
        length += 12;
    }
    if (o.sack_end) {
        const u8 block[] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, 10};
        memcpy(options + length, block, 4);
        store_unaligned<be32>(options + length + 4, o.sack_start);
        store_unaligned<be32>(options + length + 8, o.sack_end);
        length += 12;
    }
    size_t tcp_length = tcp_min_header_length + length + o.length;
    skb_ref skb = alloc_skb(ETH_HLEN + 20 + tcp_length + 16, MEM_KERNEL);
    skb_reserve(*skb, 2);
    auto& ethernet = header_at<ethernet_header>(skb_put(*skb, ETH_HLEN));
    memcpy(ethernet.destination, local_mac, ETH_ALEN);
    memcpy(ethernet.source, peer_mac, ETH_ALEN);
    ethernet.type = ETH_P_IP;

    auto& ip = header_at<ipv4_header>(skb_put(*skb, 20));
    memset(&ip, 0, 20);
    ip.version = 4;
    ip.ihl = 5;
    ip.tot_len = u16(20 + tcp_length);
    ip.ttl = 64;
    ip.protocol = IPPROTO_TCP;
    ip.saddr = peer_address;
    ip.daddr = local_address;
    ip.check = csum_fold(csum_partial(&ip, 20, 0));

    auto& th = header_at<tcp_header>(skb_put(*skb, tcp_length));
    memset(&th, 0, tcp_length);
    th.source = o.source_port;
    th.dest = o.dest_port;
    th.seq = o.seq;
    th.ack_seq = o.ack;
    th.set_length(tcp_min_header_length + length);
    th.flags = o.flags;
    th.window = o.window;
    th.urg_ptr = o.urgent;
    memcpy(th.options(), options, length);
    u8* data = th.options() + length;
    for (u16 i = 0; i < o.length; i++)
        data[i] = stream_byte(o.data_offset + i);
    u32 sum = csum_pseudo_header(peer_address, local_address, u16(tcp_length), IPPROTO_TCP,
                                 csum_partial(&th, tcp_length, 0));
    th.check = u16(csum_fold(sum) ^ (o.bad_checksum ? 0x1234 : 0));

    skb->dev = wire.dev;
    skb->protocol = eth_type_trans(*skb, *wire.dev);
    netif_rx(move(skb));
    settle();
}

// ---- Scripts ----

inline constexpr u32 any = 0xffffffff;
inline constexpr u32 echo = 0xfffffffe; // the timestamp of our last segment

enum class kind : u8 { in, out, quiet, pass, state, call, forget };

struct connection;
using user_call = int (*)(connection& c, int argument);

struct step {
    kind what = kind::in;
    u8 flags = 0;
    u32 seq = 0;
    u32 ack = 0;
    u32 length = 0;
    u32 window = 8192;
    u32 ticks = 0;
    sock_state state = TCP_CLOSE;
    user_call call = nullptr;
    int argument = 0;
    int result = 0;
    u16 mss = 0;
    bool sack_permitted = false;
    s8 wscale = -1;
    bool timestamp = false;
    u32 tsval = 0, tsecr = 0;
    u32 sack_start = 0, sack_end = 0;
    u16 urgent = 0;
    bool bad_checksum = false;
    bool no_blocks = false;  // of ours
    u8 header_length = 0;    // of ours; 0 for any
    u8 block_count = 0;      // of ours; 0 for any
    u32 offered = any;       // our window field; `any` for any
    bool second = false;     // of the peer's second connection to the same port
    bool eventually = false; // ours: others may come first
    int line = 0;

    // A copy of this step with one field changed.
    template <typename Field, typename Value>
    constexpr step with(Field step::* field, Value value) const
    {
        step s = *this;
        s.*field = value;
        return s;
    }

    constexpr step with_mss(u16 value) const { return with(&step::mss, value); }
    constexpr step with_sack() const { return with(&step::sack_permitted, true); }
    constexpr step with_ts(u32 value, u32 echoed = echo) const
    {
        return with(&step::timestamp, true).with(&step::tsval, value).with(&step::tsecr, echoed);
    }
    constexpr step with_block(u32 start, u32 end) const
    {
        return with(&step::sack_start, start).with(&step::sack_end, end);
    }
    constexpr step with_window(u32 value) const { return with(&step::window, value); }
    constexpr step with_urgent(u16 pointer) const { return with(&step::urgent, pointer); }
    constexpr step without_blocks() const { return with(&step::no_blocks, true); }
    constexpr step with_blocks(u8 count) const { return with(&step::block_count, count); }
    constexpr step offering(u16 value) const { return with(&step::offered, value); }
    constexpr step sooner_or_later() const { return with(&step::eventually, true); }
    constexpr step on_second() const { return with(&step::second, true); }
    constexpr step with_header(u8 length) const { return with(&step::header_length, length); }
    constexpr step corrupted() const { return with(&step::bad_checksum, true); }
};

// The peer sends; `seq` counts from its ISN, `ack` from ours.
constexpr step in(u8 flags, u32 seq, u32 ack, u32 length = 0, int line = __builtin_LINE())
{
    return {.what = kind::in, .flags = flags, .seq = seq, .ack = ack, .length = length, .line = line};
}

// We send, next: `seq` counts from our ISN, `ack` from the peer's; `any` matches everything.
constexpr step out(u8 flags, u32 seq, u32 ack, u32 length = 0, int line = __builtin_LINE())
{
    return {.what = kind::out, .flags = flags, .seq = seq, .ack = ack, .length = length, .line = line};
}

// Nothing is sent for so many ticks.
constexpr step quiet(u32 ticks, int line = __builtin_LINE())
{
    return {.what = kind::quiet, .ticks = ticks, .line = line};
}

// What was sent so far no longer counts.
constexpr step forget(int line = __builtin_LINE())
{
    return {.what = kind::forget, .line = line};
}

constexpr step pass(u32 ticks, int line = __builtin_LINE())
{
    return {.what = kind::pass, .ticks = ticks, .line = line};
}

// The connection's state in the kernel's tables; TCP_CLOSE when it is in none.
constexpr step state(sock_state state, int line = __builtin_LINE())
{
    return {.what = kind::state, .state = state, .line = line};
}

constexpr step call(user_call function, int argument, int result, int line = __builtin_LINE())
{
    return {.what = kind::call, .call = function, .argument = argument, .result = result, .line = line};
}

struct connection {
    u16 local_port = 0;
    u16 peer_port = 0;
    u32 our_isn = 0;
    bool isn_known = false;
    u32 second_isn = 0; // of the peer's second connection, from the next port
    bool second_isn_known = false;
    u32 our_tsval = 0;
    int fd = -1;
    int listener = -1;
    u32 read_offset = 0; // of the peer's stream
    u32 written = 0;     // of ours
};

sock_state state_in_tables(const connection& c)
{
    sock_common* found =
        tcp_v4_lookup(peer_address, be16(c.peer_port), local_address, be16(c.local_port), wire.dev->ifindex);
    if (!found)
        return TCP_CLOSE;
    sock_state state = found->state;
    if (state == TCP_TIME_WAIT)
        tcp_tw_put(tw_bucket(*found));
    else
        sock_put(full_sock(*found));
    return state;
}

// The next segment of this connection; the others, still going on connections that earlier scripts left
// behind, are passed over.
bool next_sent(const connection& c, segment& s, u16 peer_port)
{
    while (wire.read != wire.written) {
        s = wire.ring[wire.read++ % ring_size];
        if (s.source_port == c.local_port && s.dest_port == peer_port)
            return true;
    }
    return false;
}

bool next_sent(const connection& c, segment& s)
{
    return next_sent(c, s, c.peer_port);
}

// Reports at the row of the table.
void at_row(const step& s, bool held, const char* text)
{
    check::verify(check::relation::holds, held, 0, __FILE__, s.line, text);
}

void send_step(connection& c, const step& s)
{
    outgoing o{};
    o.source_port = s.second ? c.peer_port + 1 : c.peer_port;
    o.dest_port = c.local_port;
    o.flags = s.flags;
    o.seq = peer_isn + s.seq;
    o.ack = s.flags & ACK ? (s.second ? c.second_isn : c.our_isn) + s.ack : 0;
    o.window = u16(s.window);
    o.length = u16(s.length);
    o.data_offset = s.seq - 1;
    o.urgent = s.urgent;
    o.mss = s.mss;
    o.sack_permitted = s.sack_permitted;
    o.wscale = s.wscale;
    o.timestamp = s.timestamp;
    o.tsval = s.tsval;
    o.tsecr = s.tsecr == echo ? c.our_tsval : s.tsecr;
    if (s.sack_end) {
        o.sack_start = c.our_isn + s.sack_start;
        o.sack_end = c.our_isn + s.sack_end;
    }
    o.bad_checksum = s.bad_checksum;
    inject(o);
}

bool segment_matches(connection& c, const step& s, const segment& got, u16 peer_port)
{
    u32& isn = s.second ? c.second_isn : c.our_isn;
    bool& isn_known = s.second ? c.second_isn_known : c.isn_known;
    if (got.flags & SYN && s.seq != any && !isn_known) {
        isn = got.seq - s.seq;
        isn_known = true;
    }
    if (got.timestamp)
        c.our_tsval = got.tsval;
    bool matches = (got.flags & ~PSH) == (s.flags & ~PSH) && (s.seq == any || got.seq == isn + s.seq) &&
                   (s.ack == any || got.ack == peer_isn + s.ack) &&
                   (s.length == any || got.length == s.length) && got.source_port == c.local_port &&
                   got.dest_port == peer_port;
    if (s.sack_end)
        matches &= got.sack_blocks >= 1 && got.sack[0][0] == peer_isn + s.sack_start &&
                   got.sack[0][1] == peer_isn + s.sack_end;
    if (s.no_blocks)
        matches &= got.sack_blocks == 0;
    if (s.header_length)
        matches &= got.header_length == s.header_length;
    if (s.block_count)
        matches &= got.sack_blocks == s.block_count;
    if (s.offered != any)
        matches &= got.window == s.offered;
    return matches;
}

void expect_step(connection& c, const step& s, const char* script)
{
    segment got;
    u16 peer_port = s.second ? c.peer_port + 1 : c.peer_port;
    bool matches = false;
    bool sent = false;
    while (!matches && next_sent(c, got, peer_port)) {
        sent = true;
        matches = segment_matches(c, s, got, peer_port);
        if (!s.eventually)
            break;
    }
    if (!sent) {
        NOTE(script);
        at_row(s, false, "a segment was sent");
        return;
    }
    if (!matches) {
        NOTE(script);
        NOTE("flags", got.flags);
        NOTE("seq", got.seq - c.our_isn);
        NOTE("ack", got.ack - peer_isn);
        NOTE("length", got.length);
        NOTE("window", got.window);
        NOTE("sack blocks", got.sack_blocks);
    }
    at_row(s, matches, "the segment is as expected");
}

void run_steps(const char* name, connection& c, span<const step> steps)
{
    for (const step& s : steps) {
        switch (s.what) {
        case kind::in:
            send_step(c, s);
            break;
        case kind::out:
            expect_step(c, s, name);
            break;
        case kind::quiet: {
            pass_ticks(s.ticks);
            segment got;
            bool sent = next_sent(c, got);
            if (sent) {
                NOTE(name);
                NOTE("flags", got.flags);
                NOTE("seq", got.seq - c.our_isn);
                wire.read = wire.written;
            }
            at_row(s, !sent, "nothing was sent");
            break;
        }
        case kind::pass:
            pass_ticks(s.ticks);
            break;
        case kind::forget:
            wire.read = wire.written;
            break;
        case kind::state:
            check::compare(check::relation::equal, state_in_tables(c), s.state, __FILE__, s.line,
                           "the state is as expected");
            break;
        case kind::call: {
            kernel_access_guard kernel;
            int result = s.call(c, s.argument);
            settle();
            check::compare(check::relation::equal, result, s.result, __FILE__, s.line,
                           "the call gives what was expected");
            break;
        }
        }
    }
}

// Whatever the script left open goes, so that the next one starts clean.
void close_all(connection& c)
{
    kernel_access_guard kernel;
    if (c.fd >= 0)
        sys_close(c.fd);
    if (c.listener >= 0)
        sys_close(c.listener);
    settle();
    wire.read = wire.written;
}

void run_script(const char* name, connection c, span<const step> steps)
{
    wire.read = wire.written;
    run_steps(name, c, steps);
    close_all(c);
}

template <size_t N>
void run_script(const char* name, connection c, const step (&steps)[N])
{
    run_script(name, c, span<const step>(steps, N));
}

// ---- What the local program does ----

int stream_socket(u16 port)
{
    int fd = sys_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return fd;
    sockaddr_in address{.sin_port = port, .sin_addr = local_address};
    if (int error = sys_bind(fd, as_user_ptr(&address), sizeof address)) {
        sys_close(fd);
        return error;
    }
    sys_fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Connects, with a receive buffer of so many bytes (a segment or two fills it) unless `bytes` is 0.
int connect_to_peer(connection& c, int bytes)
{
    c.fd = stream_socket(c.local_port);
    if (bytes)
        sys_setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, as_user_ptr(&bytes), sizeof bytes);
    sockaddr_in address{.sin_port = c.peer_port, .sin_addr = peer_address};
    return sys_connect(c.fd, as_user_ptr(&address), sizeof address);
}

int set_receive_buffer(connection& c, int bytes)
{
    return sys_setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, as_user_ptr(&bytes), sizeof bytes);
}

int listen_for_peer(connection& c, int backlog)
{
    c.listener = stream_socket(c.local_port);
    return sys_listen(c.listener, backlog);
}

int accept_peer(connection& c, int)
{
    int fd = sys_accept(c.listener, nullptr, nullptr);
    if (fd < 0)
        return fd;
    c.fd = fd;
    return 0;
}

u8 send_buffer[8192];

int write_bytes(connection& c, int count)
{
    for (int i = 0; i < count; i++)
        send_buffer[i] = u8(c.written + i);
    int sent = sys_send(c.fd, as_user_ptr(send_buffer), count, MSG_DONTWAIT);
    if (sent > 0)
        c.written += sent;
    return sent;
}

// Gives the bytes read, or an error; -EIO when they are not the peer's stream.
int read_bytes(connection& c, int room)
{
    u8 buffer[512];
    int got = sys_recv(c.fd, as_user_ptr(buffer), min(room, int(sizeof buffer)), MSG_DONTWAIT);
    for (int i = 0; i < got; i++)
        if (buffer[i] != stream_byte(c.read_offset + i))
            return -EIO;
    if (got > 0)
        c.read_offset += got;
    return got;
}

int close_socket(connection& c, int)
{
    int fd = exchange(c.fd, -1);
    return sys_close(fd);
}

int shut_writing(connection& c, int)
{
    return sys_shutdown(c.fd, SHUT_WR);
}

int enable_nodelay(connection& c, int)
{
    int on = 1;
    return sys_setsockopt(c.fd, SOL_TCP, TCP_NODELAY, as_user_ptr(&on), sizeof on);
}

int enable_oobinline(connection& c, int)
{
    int on = 1;
    return sys_setsockopt(c.fd, SOL_SOCKET, SO_OOBINLINE, as_user_ptr(&on), sizeof on);
}

// Gives the urgent byte, or an error.
int read_urgent(connection& c, int)
{
    u8 byte = 0;
    int got = sys_recv(c.fd, as_user_ptr(&byte), 1, MSG_OOB | MSG_DONTWAIT);
    return got == 1 ? byte : got;
}

constexpr ip_address test_group = make_ip_address(224, 1, 2, 3);

int join_group(connection& c, int)
{
    mc_request request = {.group = test_group, .address = local_address, .ifindex = 0};
    return sys_setsockopt(c.listener, SOL_IP, IP_ADD_MEMBERSHIP, as_user_ptr(&request), sizeof request);
}

// A second task that makes one blocking call on the connection's socket while the script goes on.
struct helper_task {
    int fd = -1;
    int result = 0;
    bool done = false;
};

// Makes the socket blocking and starts `body` on it; 0 when the call still waits `ticks` later.
int start_helper(helper_task& task, connection& c, int (*body)(void*), u32 ticks)
{
    sys_fcntl(c.fd, F_SETFL, 0);
    task = {.fd = c.fd};
    int pid = kernel_thread(body, nullptr, CLONE_VM | CLONE_FS | CLONE_FILES);
    pass_ticks(ticks);
    return pid > 0 && !task.done ? 0 : -ESRCH;
}

// What the helper's call gave, once it is over, or `waiting` while it still waits; the socket is
// non-blocking again.
int helper_result(const helper_task& task, connection& c, int waiting)
{
    sys_fcntl(c.fd, F_SETFL, O_NONBLOCK);
    return task.done ? task.result : waiting;
}

// A read whose buffer is not there, so that arriving data meets the fault while it is copied straight to
// the reader.
helper_task bad_reader;

int read_into_nowhere(void*)
{
    kernel_access_guard kernel;
    bad_reader.result = sys_recv(bad_reader.fd, as_user_ptr(reinterpret_cast<u8*>(0x1000)), 100, 0);
    bad_reader.done = true;
    return 0;
}

int start_bad_reader(connection& c, int)
{
    return start_helper(bad_reader, c, read_into_nowhere, 2);
}

int bad_reader_result(connection& c, int)
{
    return helper_result(bad_reader, c, 1);
}

// A write while the connection is still being made, which waits for it.
helper_task early_writer;

int write_when_connected(void*)
{
    kernel_access_guard kernel;
    static u8 bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    early_writer.result = sys_send(early_writer.fd, as_user_ptr(bytes), sizeof bytes, 0);
    early_writer.done = true;
    return 0;
}

int start_early_writer(connection& c, int)
{
    return start_helper(early_writer, c, write_when_connected, 1);
}

int early_writer_result(connection& c, int)
{
    return helper_result(early_writer, c, -EINPROGRESS);
}

// What the route to the peer remembers of the RTT, times 8, as an earlier connection would have left it.
int remember_rtt(connection&, int rtt)
{
    rt_cache_entry* route = nullptr;
    if (int error = ip_route_output(route, peer_address, local_address, 0, 0))
        return error;
    route->rtt = rtt;
    route->rttvar = 0;
    ref_release(*route);
    return 0;
}

int defer_accepting(connection& c, int seconds)
{
    return sys_setsockopt(c.listener, SOL_TCP, TCP_DEFER_ACCEPT, as_user_ptr(&seconds), sizeof seconds);
}

// ---- The scripts ----

// A connection that we open, with a receive buffer of `bytes` (0 for the usual one), answered by the
// peer's `syn_ack`.
#define CONNECTED_WITH_RECEIVE_BUFFER(bytes, syn_ack)                                                        \
    call(connect_to_peer, bytes, -EINPROGRESS), out(SYN, 0, any), syn_ack, out(ACK, 1, 1)
#define CONNECTED(syn_ack) CONNECTED_WITH_RECEIVE_BUFFER(0, syn_ack)

// A connection that the peer opens to our listener, accepted.
#define ACCEPTED                                                                                             \
    call(listen_for_peer, 5, 0), in(SYN, 0, 0), out(SYN | ACK, 0, 1), in(ACK, 1, 1), call(accept_peer, 0, 0)

// That connection, which we then close: our FIN goes.
#define CLOSED_BY_US ACCEPTED, call(close_socket, 0, 0), out(FIN | ACK, 1, 1)

void active_open_and_close()
{
    static constexpr step script[] = {
        call(connect_to_peer, 0, -EINPROGRESS),
        out(SYN, 0, any),
        state(TCP_SYN_SENT),
        in(SYN | ACK, 0, 1).with_mss(1460),
        out(ACK, 1, 1),
        state(TCP_ESTABLISHED),
        call(write_bytes, 100, 100),
        out(ACK, 1, 1, 100),
        in(ACK, 1, 101),
        quiet(10),
        call(close_socket, 0, 0),
        out(FIN | ACK, 101, 1),
        state(TCP_FIN_WAIT1),
        // Acknowledged, the orphan waits for the peer's FIN in a TIME-WAIT bucket.
        in(ACK, 1, 102),
        state(TCP_TIME_WAIT),
        quiet(10),
        in(FIN | ACK, 1, 102),
        out(ACK, 102, 2),
        state(TCP_TIME_WAIT),
        // The bucket answers a FIN sent again, and waits a minute from then on.
        pass(3000),
        in(FIN | ACK, 1, 102),
        out(ACK, 102, 2),
        pass(5000),
        state(TCP_TIME_WAIT),
        pass(1100),
        state(TCP_CLOSE),
        // With the bucket gone, the port has no connection: a segment is answered with a reset.
        in(ACK, 2, 102),
        out(RST, 102, any),
    };
    run_script("active open and close", {.local_port = 5001, .peer_port = 6001}, script);
}

void passive_open_and_close()
{
    static constexpr step script[] = {
        call(listen_for_peer, 5, 0),
        call(accept_peer, 0, -EAGAIN),
        in(SYN, 0, 0).with_mss(1460),
        out(SYN | ACK, 0, 1),
        call(accept_peer, 0, -EAGAIN),
        // The SYN again: our SYN-ACK was lost, and goes again.
        in(SYN, 0, 0).with_mss(1460),
        out(SYN | ACK, 0, 1),
        // An ACK of something else is answered with a reset, and the request waits on.
        in(ACK, 1, 9),
        out(RST, 9, any),
        call(accept_peer, 0, -EAGAIN),
        in(ACK, 1, 1),
        state(TCP_ESTABLISHED),
        call(accept_peer, 0, 0),
        in(ACK | PSH, 1, 1, 100),
        call(read_bytes, 512, 100),
        // The first data is acknowledged at once: quick ACKs while the connection starts.
        out(ACK, 1, 101),
        in(FIN | ACK, 101, 1),
        out(ACK, 1, 102),
        state(TCP_CLOSE_WAIT),
        call(read_bytes, 512, 0),
        call(close_socket, 0, 0),
        out(FIN | ACK, 1, 102),
        state(TCP_LAST_ACK),
        in(ACK, 102, 2),
        state(TCP_LISTEN),
    };
    run_script("passive open and close", {.local_port = 5002, .peer_port = 6002}, script);
}

void half_close()
{
    static constexpr step script[] = {
        CONNECTED(in(SYN | ACK, 0, 1)),
        // Our side is done sending, and still reads.
        call(shut_writing, 0, 0),
        out(FIN | ACK, 1, 1),
        in(ACK, 1, 2),
        state(TCP_FIN_WAIT2),
        in(ACK | PSH, 1, 2, 10),
        out(ACK, 2, 11),
        call(read_bytes, 512, 10),
        // The peer's FIN ends the sock, whose socket reads the end of the stream.
        in(FIN | ACK, 11, 2),
        out(ACK, 2, 12),
        state(TCP_TIME_WAIT),
        call(read_bytes, 512, 0),
    };
    run_script("half close", {.local_port = 5027, .peer_port = 6027}, script);
}

void write_while_connecting()
{
    // The SYN-ACK finds a writer waiting: its ACK rides on the data instead of going alone.
    static constexpr step script[] = {
        call(connect_to_peer, 0, -EINPROGRESS),
        out(SYN, 0, any),
        call(start_early_writer, 0, 0),
        in(SYN | ACK, 0, 1),
        pass(1),
        out(ACK, 1, 1, 10),
        call(early_writer_result, 0, 10),
    };
    run_script("a write while connecting", {.local_port = 5031, .peer_port = 6031}, script);
}

void simultaneous_open_and_close()
{
    static constexpr step script[] = {
        call(connect_to_peer, 0, -EINPROGRESS),
        out(SYN, 0, any),
        // The peer's SYN crosses ours, without options: our answer and all that follows carry none.
        in(SYN, 0, 0),
        out(SYN | ACK, 0, 1),
        state(TCP_SYN_RECV),
        in(ACK, 1, 1),
        state(TCP_ESTABLISHED),
        call(write_bytes, 10, 10),
        out(ACK, 1, 1, 10).with_header(20),
        in(ACK, 1, 11),
        // Both close at once: each FIN crosses the other.
        call(close_socket, 0, 0),
        out(FIN | ACK, 11, 1),
        in(FIN | ACK, 1, 11),
        out(ACK, 12, 2),
        state(TCP_CLOSING),
        in(ACK, 2, 12),
        state(TCP_TIME_WAIT),
    };
    run_script("simultaneous open and close", {.local_port = 5003, .peer_port = 6003}, script);
}

void resets()
{
    static constexpr step script[] = {
        call(connect_to_peer, 0, -EINPROGRESS),
        out(SYN, 0, any),
        // A SYN-ACK for something else is answered with a reset and changes nothing.
        in(SYN | ACK, 0, 7),
        out(RST, 7, any),
        state(TCP_SYN_SENT),
        in(SYN | ACK, 0, 1),
        out(ACK, 1, 1),
        // A reset outside the window may be forged: it is dropped, unanswered.
        in(RST, 100000, 0),
        quiet(5),
        state(TCP_ESTABLISHED),
        // A SYN with a new sequence means the peer lost the connection.
        in(SYN, 500, 0),
        out(RST | ACK, any, 501),
        state(TCP_CLOSE),
        call(read_bytes, 10, -ECONNRESET),
        call(read_bytes, 10, 0),
    };
    run_script("resets", {.local_port = 5004, .peer_port = 6004}, script);

    static constexpr step refused[] = {
        call(connect_to_peer, 0, -EINPROGRESS), out(SYN, 0, any), in(RST | ACK, 0, 1), state(TCP_CLOSE),
        call(read_bytes, 10, -ECONNREFUSED),
    };
    run_script("refused", {.local_port = 5005, .peer_port = 6005}, refused);
}

// An established connection with SACK and timestamps, both ways, and an MSS of 1000.
#define ESTABLISH_WITH_OPTIONS(tsval)                                                                        \
    CONNECTED(in(SYN | ACK, 0, 1).with_mss(1000).with_sack().with_ts(tsval)), state(TCP_ESTABLISHED)

void selective_acknowledgements()
{
    static constexpr step script[] = {
        ESTABLISH_WITH_OPTIONS(100),
        // 1000 bytes are missing; what came after them is reported, in one block once they join.
        in(ACK, 2001, 1, 1000).with_ts(101),
        out(ACK, 1, 1).with_block(2001, 3001).with_blocks(1),
        in(ACK, 1001, 1, 1000).with_ts(102),
        out(ACK, 1, 1).with_block(1001, 3001).with_blocks(1),
        // The newest range comes first; with timestamps there is room for three.
        in(ACK, 4001, 1, 500).with_ts(103),
        out(ACK, 1, 1).with_block(4001, 4501).with_blocks(2),
        in(ACK, 5001, 1, 500).with_ts(104),
        out(ACK, 1, 1).with_block(5001, 5501).with_blocks(3),
        in(ACK, 6001, 1, 500).with_ts(105),
        out(ACK, 1, 1).with_block(6001, 6501).with_blocks(3),
        // The holes fill, the oldest first.
        in(ACK, 1, 1, 1000).with_ts(106),
        out(ACK, 1, 3001).with_block(6001, 6501).with_blocks(3),
        in(ACK, 3001, 1, 1000).with_ts(107),
        out(ACK, 1, 4501).with_block(6001, 6501).with_blocks(2),
        in(ACK, 4501, 1, 500).with_ts(108),
        out(ACK, 1, 5501).with_block(6001, 6501).with_blocks(1),
        in(ACK, 5501, 1, 500).with_ts(109),
        out(ACK, 1, 6501).without_blocks(),
        call(read_bytes, 512, 512),
    };
    run_script("selective acknowledgements", {.local_port = 5006, .peer_port = 6006}, script);
}

void fast_retransmit()
{
    static constexpr step script[] = {
        CONNECTED(in(SYN | ACK, 0, 1).with_mss(100)),
        call(enable_nodelay, 0, 0),
        // Slow start: two segments, then each ACK lets two more go.
        call(write_bytes, 1000, 1000),
        out(ACK, 1, 1, 100),
        out(ACK, 101, 1, 100),
        in(ACK, 1, 101),
        out(ACK, 201, 1, 100),
        out(ACK, 301, 1, 100),
        in(ACK, 1, 201),
        out(ACK, 401, 1, 100),
        out(ACK, 501, 1, 100),
        // The segment at 201 is lost: three duplicates bring it again at once.
        in(ACK, 1, 201),
        in(ACK, 1, 201),
        quiet(1),
        in(ACK, 1, 201),
        out(ACK, 201, 1, 100),
        // The whole flight acknowledged ends the recovery; the rest follows.
        in(ACK, 1, 601),
        out(ACK, 601, 1, 100),
    };
    run_script("fast retransmit", {.local_port = 5007, .peer_port = 6007}, script);
}

void forward_acknowledgement()
{
    // With SACK and timestamps, segments of 100 - 12 bytes. Blocks that report more than three segments
    // received beyond a hole bring the hole again at the first duplicate ACK.
    static constexpr step script[] = {
        CONNECTED(in(SYN | ACK, 0, 1).with_mss(100).with_sack().with_ts(10)),
        call(enable_nodelay, 0, 0),
        call(write_bytes, 880, 880),
        out(ACK, 1, 1, 88),
        out(ACK, 89, 1, 88),
        in(ACK, 1, 89).with_ts(11),
        in(ACK, 1, 177).with_ts(12),
        forget(),
        in(ACK, 1, 177).with_ts(13).with_block(265, 529),
        out(ACK, 177, 1, 88).sooner_or_later(),
    };
    run_script("forward acknowledgement", {.local_port = 5023, .peer_port = 6023}, script);
}

void back_off()
{
    // Nobody answers: each SYN waits twice as long as the one before.
    static constexpr step script[] = {
        call(connect_to_peer, 0, -EINPROGRESS),
        out(SYN, 0, any),
        quiet(295),
        pass(10),
        out(SYN, 0, any),
        quiet(590),
        pass(15),
        out(SYN, 0, any),
        quiet(1180),
        pass(20),
        out(SYN, 0, any),
        in(RST | ACK, 0, 1),
        state(TCP_CLOSE),
    };
    run_script("back-off", {.local_port = 5008, .peer_port = 6008}, script);
}

void zero_window()
{
    static constexpr step script[] = {
        CONNECTED(in(SYN | ACK, 0, 1).with_mss(1000)),
        in(ACK, 1, 1).with_window(0),
        // Nothing may go into a closed window. Without timestamps the RTO is still the initial one, and
        // after it the probe timer asks the peer about the window, then twice as late.
        call(write_bytes, 100, 100),
        quiet(290),
        pass(20),
        out(ACK, 0, 1),
        quiet(580),
        pass(20),
        out(ACK, 0, 1),
        // The window opens: the data goes.
        in(ACK, 1, 1).with_window(4000),
        out(ACK, 1, 1, 100),
        in(ACK, 1, 101),
        state(TCP_ESTABLISHED),
    };
    run_script("zero window", {.local_port = 5009, .peer_port = 6009}, script);
}

void acknowledged_into_a_closed_window()
{
    // We write before we read, and the peer fills our window: its probes and its ACKs, which start
    // where its probes ended, all lie outside the closed window, but what they acknowledge counts.
    static constexpr step script[] = {
        CONNECTED_WITH_RECEIVE_BUFFER(1000, in(SYN | ACK, 0, 1).with_mss(1000)),
        call(enable_nodelay, 0, 0),
        call(write_bytes, 100, 100),
        out(ACK, 1, 1, 100),
        call(write_bytes, 100, 100),
        out(ACK, 101, 1, 100),
        in(ACK, 1, 1, 1000),
        out(ACK, 201, 1001),
        in(ACK, 1001, 101, 100).with_window(4000),
        out(ACK, 201, 1001),
        in(ACK, 1536, 201).with_window(4000),
        out(ACK, 201, 1001),
        // Nothing is left to retransmit.
        quiet(1000),
        state(TCP_ESTABLISHED),
    };
    run_script("acknowledged into a closed window", {.local_port = 5034, .peer_port = 6034}, script);
}

void receive_buffer_shrunk_below_the_mss()
{
    // Half the buffer left after it shrinks is less than the peer's MSS: once drained, that half is
    // offered, rather than a window rounded down to no MSS at all.
    static constexpr step script[] = {
        CONNECTED_WITH_RECEIVE_BUFFER(1000, in(SYN | ACK, 0, 1).with_mss(1460)),
        in(ACK, 1, 1, 1000),
        out(ACK, 1, 1001).offering(0),
        call(set_receive_buffer, 600, 0),
        call(read_bytes, 512, 512),
        call(read_bytes, 512, 488),
        out(ACK, 1, 1001).offering(600),
        in(ACK, 1001, 1, 600),
        pass(50),
        out(ACK, 1, 1601),
        call(read_bytes, 512, 512),
        call(read_bytes, 512, 88),
        state(TCP_ESTABLISHED),
    };
    run_script("receive buffer shrunk below the MSS", {.local_port = 5035, .peer_port = 6035}, script);
}

void our_fin_acknowledged_into_a_closed_window()
{
    // The peer fills our window and probes it with a byte that carries the ACK of our FIN: the close
    // moves on to wait for the peer's FIN, and nothing is sent again.
    static constexpr step script[] = {
        CONNECTED_WITH_RECEIVE_BUFFER(1000, in(SYN | ACK, 0, 1).with_mss(1000)),
        in(ACK, 1, 1, 1000),
        out(ACK, 1, 1001),
        call(shut_writing, 0, 0),
        out(FIN | ACK, 1, 1001),
        state(TCP_FIN_WAIT1),
        in(ACK, 1001, 2, 1),
        out(ACK, 2, 1001),
        state(TCP_FIN_WAIT2),
        quiet(1000),
        // The reader drains the buffer and the peer's data and FIN come; the orphan waits in TIME-WAIT.
        call(read_bytes, 512, 512),
        call(read_bytes, 512, 488),
        out(ACK, 2, 1001),
        in(FIN | ACK, 1001, 2, 100),
        out(ACK, 2, 1102).sooner_or_later(),
        state(TCP_TIME_WAIT),
        call(read_bytes, 512, 100),
        call(close_socket, 0, 0),
        state(TCP_TIME_WAIT),
    };
    run_script("our FIN acknowledged into a closed window", {.local_port = 5036, .peer_port = 6036}, script);
}

void last_ack_acknowledged_into_a_closed_window()
{
    // Data and FIN fill our window. Our ACK of the FIN is lost, so the peer's FIN comes again, before
    // the edge, with the ACK of ours: that ends the close at once.
    static constexpr step script[] = {
        CONNECTED_WITH_RECEIVE_BUFFER(1000, in(SYN | ACK, 0, 1).with_mss(1000)),
        in(FIN | ACK, 1, 1, 1000),
        out(ACK, 1, 1002).offering(0),
        state(TCP_CLOSE_WAIT),
        call(shut_writing, 0, 0),
        out(FIN | ACK, 1, 1002),
        state(TCP_LAST_ACK),
        in(FIN | ACK, 1001, 2),
        state(TCP_CLOSE),
        quiet(1000),
        call(read_bytes, 512, 512),
    };
    run_script("LAST-ACK acknowledged into a closed window", {.local_port = 5037, .peer_port = 6037}, script);
}

void paws()
{
    u32 rejected = tcp_ext_statistics.copies[1].PAWSEstab + tcp_ext_statistics.copies[0].PAWSEstab;
    static constexpr step script[] = {
        ESTABLISH_WITH_OPTIONS(1000),
        in(ACK, 1, 1, 100).with_ts(1001),
        out(ACK, 1, 101),
        // An older timestamp is an old duplicate: answered, not taken.
        in(ACK, 101, 1, 100).with_ts(900),
        out(ACK, 1, 101),
        // A segment damaged on the way leaves the kept timestamp alone, so the next good one counts.
        in(ACK, 101, 1, 100).with_ts(0x40000000).corrupted(),
        quiet(1),
        in(ACK, 101, 1, 100).with_ts(1002),
        out(ACK, 1, 201),
        call(read_bytes, 512, 200),
    };
    run_script("PAWS", {.local_port = 5010, .peer_port = 6010}, script);
    CHECK_EQ(tcp_ext_statistics.copies[1].PAWSEstab + tcp_ext_statistics.copies[0].PAWSEstab - rejected, 1u);
}

// The connection that we closed first, with the peer's FIN and the ACK of ours in one segment.
#define CLOSED_BY_US_FIRST CLOSED_BY_US, in(FIN | ACK, 1, 2), out(ACK, 2, 2), state(TCP_TIME_WAIT)

void time_wait_answers()
{
    static constexpr step reset[] = {
        CLOSED_BY_US_FIRST,
        // A reset in the window ends the wait at once.
        in(RST, 2, 0),
        quiet(5),
        state(TCP_LISTEN),
    };
    run_script("TIME-WAIT and a reset", {.local_port = 5011, .peer_port = 6011}, reset);

    static constexpr step reopened[] = {
        CLOSED_BY_US_FIRST,
        // A new SYN beyond the old connection reopens it, with a sequence past all that it sent.
        in(SYN, 100, 0),
        out(SYN | ACK, 4, 101),
        in(ACK, 101, 5),
        state(TCP_ESTABLISHED),
    };
    run_script("TIME-WAIT and a new SYN", {.local_port = 5012, .peer_port = 6012}, reopened);

    // With as many buckets as allowed, the next connection simply ends.
    int limit = exchange(sysctl_tcp_max_tw_buckets, tcp_tw_count);
    static constexpr step no_room[] = {
        CLOSED_BY_US,
        in(FIN | ACK, 1, 2),
        out(ACK, 2, 2),
        // No bucket keeps the connection: the listener alone is left.
        state(TCP_LISTEN),
    };
    run_script("no room for TIME-WAIT", {.local_port = 5028, .peer_port = 6028}, no_room);
    sysctl_tcp_max_tw_buckets = limit;
}

void urgent_data()
{
    static constexpr step script[] = {
        CONNECTED(in(SYN | ACK, 0, 1)),
        call(enable_oobinline, 0, 0),
        // The urgent byte is the fifth; a read stops short of it.
        in(ACK | URG, 1, 1, 5).with_urgent(5),
        call(read_bytes, 512, 4),
        // A new urgent pointer while the reader stands at the old mark: the byte there stays in the
        // stream, since it is read in line.
        in(ACK | URG, 6, 1, 5).with_urgent(5),
        call(read_bytes, 512, 5),
        call(read_bytes, 512, 1),
    };
    run_script("urgent data in line", {.local_port = 5013, .peer_port = 6013}, script);

    static constexpr step ahead[] = {
        CONNECTED(in(SYN | ACK, 0, 1)),
        // The pointer reaches beyond this segment: the byte is announced, not there.
        in(ACK | URG, 1, 1, 10).with_urgent(20),
        call(read_urgent, 0, -EAGAIN),
        // A later segment beyond the urgent byte does not hold it either.
        in(ACK, 31, 1, 10),
        call(read_urgent, 0, -EAGAIN),
        in(ACK, 11, 1, 20),
        call(read_urgent, 0, stream_byte(19)),
    };
    run_script("urgent byte ahead", {.local_port = 5014, .peer_port = 6014}, ahead);
}

void timestamps_after_the_handshake()
{
    static constexpr step time_wait[] = {
        call(listen_for_peer, 5, 0),
        in(SYN, 0, 0).with_ts(5000, 0),
        out(SYN | ACK, 0, 1),
        // The last ACK of the handshake with an older timestamp is an old duplicate.
        in(ACK, 1, 1).with_ts(4000),
        out(ACK, 1, 1),
        state(TCP_LISTEN),
        in(ACK, 1, 1).with_ts(5001),
        state(TCP_ESTABLISHED),
        call(accept_peer, 0, 0),
        call(close_socket, 0, 0),
        out(FIN | ACK, 1, 1),
        in(FIN | ACK, 1, 2).with_ts(5002),
        out(ACK, 2, 2),
        state(TCP_TIME_WAIT),
        // A SYN that would reopen the connection, but with an older timestamp, is only answered.
        in(SYN, 100, 0).with_ts(4500, 0),
        out(ACK, 2, 2),
        state(TCP_TIME_WAIT),
        in(SYN, 100, 0).with_ts(5003, 0),
        out(SYN | ACK, 4, 101),
    };
    run_script("PAWS of requests and TIME-WAIT", {.local_port = 5015, .peer_port = 6015}, time_wait);
}

void retransmission_timeout()
{
    // The SYN-ACK echoes the SYN's timestamp 10 ticks late: the RTT is 10 ticks, srtt 80, mdev 40, and
    // with a window of two segments the RTO is 50 + 12 + 25 = 87 ticks.
    static constexpr step script[] = {
        call(connect_to_peer, 0, -EINPROGRESS),
        out(SYN, 0, any),
        pass(10),
        in(SYN | ACK, 0, 1).with_ts(100),
        out(ACK, 1, 1),
        call(write_bytes, 100, 100),
        out(ACK, 1, 1, 100),
        quiet(85),
        pass(4),
        out(ACK, 1, 1, 100),
        // Each timeout doubles it.
        quiet(170),
        pass(8),
        out(ACK, 1, 1, 100),
        in(ACK, 1, 101).with_ts(101),
        quiet(400),
    };
    run_script("retransmission timeout", {.local_port = 5016, .peer_port = 6016}, script);
}

// Data sent on a child of a listener goes again `rto` ticks later, when the route remembers `rtt` (times 8).
template <int rtt, u32 rto>
void retransmitted_after(const char* name, connection c)
{
    static constexpr step script[] = {
        call(remember_rtt, rtt, 0),
        ACCEPTED,
        call(write_bytes, 100, 100),
        out(ACK, 1, 1, 100),
        // Unacknowledged, it goes again after the timeout, and not before.
        quiet(rto - 5),
        pass(10),
        out(ACK, 1, 1, 100),
    };
    run_script(name, c, script);
}

void remembered_rtt()
{
    // A child has taken no RTT sample of its own. A remembered RTT below the initial timeout is not
    // trusted, and the data waits the initial 300 ticks for its ACK.
    retransmitted_after<2000, 300>("a remembered RTT below the initial timeout",
                                   {.local_port = 5029, .peer_port = 6029});
    // 300 ticks is trusted: srtt 2400, mdev 300, so the RTO is 600 + 150 + 300.
    retransmitted_after<2400, 1050>("a remembered RTT of the initial timeout",
                                    {.local_port = 5030, .peer_port = 6030});
}

void orphans_and_strays()
{
    static constexpr step script[] = {
        call(listen_for_peer, 5, 0),
        // An ACK for a listener, with no request behind it, is answered with a reset.
        in(ACK, 1, 77),
        out(RST, 77, any),
        call(join_group, 0, 0),
        in(SYN, 0, 0),
        out(SYN | ACK, 0, 1),
        in(ACK, 1, 1),
        call(accept_peer, 0, 0),
        // A segment sent again after its ACK is acknowledged again at once.
        in(ACK, 1, 1, 50),
        out(ACK, 1, 51),
        in(ACK, 1, 1, 50),
        out(ACK, 1, 51),
        call(read_bytes, 512, 50),
        // Acknowledged, the orphan waits in a TIME-WAIT bucket; data then has nobody to go to.
        call(close_socket, 0, 0),
        out(FIN | ACK, 1, 51),
        in(ACK, 51, 2),
        state(TCP_TIME_WAIT),
        in(ACK, 51, 2, 10),
        out(RST, 2, any),
        state(TCP_LISTEN),
    };
    // Data that comes with the ACK of an orphan's FIN has nobody to go to either.
    static constexpr step late_data[] = {
        CLOSED_BY_US,
        // The ACK of our FIN, with data.
        in(ACK, 1, 2, 10),
        out(RST, 2, any),
        state(TCP_LISTEN),
    };
    run_script("data for an orphan in FIN-WAIT-1", {.local_port = 5032, .peer_port = 6032}, late_data);

    int groups = wire.dev->mc_count;
    run_script("strays and a child of a group member", {.local_port = 5017, .peer_port = 6017}, script);
    // The child left no group of its own: the listener's membership is dropped once, by the listener.
    CHECK_EQ(wire.dev->mc_count, groups);
}

void copy_fault_of_a_waiting_reader()
{
    static constexpr step script[] = {
        CONNECTED(in(SYN | ACK, 0, 1)),
        call(start_bad_reader, 0, 0),
        // The data cannot reach the reader's buffer: the read fails, and the data stays for a good one.
        in(ACK | PSH, 1, 1, 100),
        pass(2),
        call(bad_reader_result, 0, -EFAULT),
        call(read_bytes, 512, 100),
        call(read_bytes, 512, -EAGAIN),
    };
    run_script("a copy fault of a waiting reader", {.local_port = 5018, .peer_port = 6018}, script);

    // The same when the data also acknowledges ours, which takes it the longer way.
    static constexpr step acknowledging[] = {
        CONNECTED(in(SYN | ACK, 0, 1)),
        call(write_bytes, 10, 10),
        out(ACK, 1, 1, 10),
        call(start_bad_reader, 0, 0),
        // The peer's data acknowledges our ten bytes.
        in(ACK | PSH, 1, 11, 100),
        pass(2),
        call(bad_reader_result, 0, -EFAULT),
        call(read_bytes, 512, 100),
    };
    run_script("a copy fault of a waiting reader, with an ACK", {.local_port = 5024, .peer_port = 6024},
               acknowledging);
}

void deferred_and_refused_children()
{
    static constexpr step deferred[] = {
        call(listen_for_peer, 5, 0),
        call(defer_accepting, 10, 0),
        in(SYN, 0, 0),
        out(SYN | ACK, 0, 1),
        // The bare ACK makes no child; the first data does.
        in(ACK, 1, 1),
        quiet(5),
        call(accept_peer, 0, -EAGAIN),
        in(ACK | PSH, 1, 1, 20),
        state(TCP_ESTABLISHED),
        call(accept_peer, 0, 0),
        call(read_bytes, 512, 20),
    };
    run_script("deferred accept", {.local_port = 5019, .peer_port = 6019}, deferred);

    // A backlog of 0 lets one child wait for accept; the second handshake then waits in the SYN queue.
    static constexpr step full[] = {
        call(listen_for_peer, 0, 0),
        in(SYN, 0, 0),
        out(SYN | ACK, 0, 1),
        in(ACK, 1, 1),
        state(TCP_ESTABLISHED),
        in(SYN, 0, 0).on_second(),
        out(SYN | ACK, 0, 1).on_second(),
        in(ACK, 1, 1).on_second(),
        quiet(5),
        // Once the first is accepted, the ACK sent again makes the second.
        call(accept_peer, 0, 0),
        in(ACK, 1, 1).on_second(),
        quiet(5),
        call(accept_peer, 0, 0),
    };
    run_script("full accept queue", {.local_port = 5020, .peer_port = 6020}, full);

    sysctl_tcp_abort_on_overflow = 1;
    static constexpr step aborted[] = {
        call(listen_for_peer, 0, 0),
        in(SYN, 0, 0),
        out(SYN | ACK, 0, 1),
        in(ACK, 1, 1),
        in(SYN, 0, 0).on_second(),
        out(SYN | ACK, 0, 1).on_second(),
        // With no room, the handshake is reset instead of kept.
        in(ACK, 1, 1).on_second(),
        out(RST, 1, any).on_second(),
        in(ACK, 1, 1).on_second(),
        out(RST, 1, any).on_second(),
    };
    run_script("full accept queue, reset", {.local_port = 5021, .peer_port = 6022}, aborted);
    sysctl_tcp_abort_on_overflow = 0;
}

seeded::congruential sequence{0x2545f491};

void stream_through_a_bad_network()
{
    // The peer sends its stream in bursts from what the reader has not yet read, in a shuffled order,
    // losing one segment in ten and sending one in ten twice; the reader must read it all, in order.
    static constexpr step opening[] = {ESTABLISH_WITH_OPTIONS(1)};
    constexpr u32 total = 48 * 1024;
    constexpr u32 piece = 400;
    connection c = {.local_port = 5025, .peer_port = 6025};
    wire.read = wire.written;
    run_steps("a stream through a bad network", c,
              span<const step>(opening, sizeof opening / sizeof *opening));
    u32 tsval = 2;
    for (int round = 0; round < 3000 && c.read_offset < total; round++) {
        for (int i = 0; i < 8; i++) {
            u32 offset = (c.read_offset / piece + sequence.below(8)) * piece;
            if (offset >= total)
                continue;
            u32 chance = sequence.below(10);
            if (chance == 0)
                continue;
            step segment = in(ACK, 1 + offset, 1, min(piece, total - offset)).with_ts(tsval++);
            send_step(c, segment);
            if (chance == 1)
                send_step(c, segment);
        }
        kernel_access_guard kernel;
        int got;
        while ((got = read_bytes(c, 512)) > 0) {
        }
        if (!CHECK(got == -EAGAIN))
            break;
        if (round % 4 == 0)
            pass_ticks(1);
    }
    CHECK_EQ(c.read_offset, total);
    close_all(c);
}

// What the lossy receiver of `stream_to_a_lossy_peer` holds of our stream.
constexpr u32 lossy_total = 48 * 1024;
bool lossy_received[lossy_total];

// The first byte from `from` on that the receiver has, and the first after it that it lacks.
bool next_received_range(u32 from, u32& start, u32& end)
{
    for (start = from; start < lossy_total && !lossy_received[start]; start++) {
    }
    if (start == lossy_total)
        return false;
    for (end = start; end < lossy_total && lossy_received[end]; end++) {
    }
    return true;
}

void stream_to_a_lossy_peer()
{
    // The peer loses one segment of ours in eight and acknowledges what it holds, with a SACK block for
    // the first range beyond its hole; our side must get the whole stream across.
    static constexpr step opening[] = {ESTABLISH_WITH_OPTIONS(1)};
    connection c = {.local_port = 5026, .peer_port = 6026};
    wire.read = wire.written;
    run_steps("a stream to a lossy peer", c, span<const step>(opening, sizeof opening / sizeof *opening));
    u32 next = 0; // the first byte the peer lacks
    u32 retransmitted = tcp_statistics.copies[0].RetransSegs + tcp_statistics.copies[1].RetransSegs;
    u32 tsval = 2;
    int damaged = 0;
    for (int round = 0; round < 20000 && next < lossy_total; round++) {
        if (c.written < lossy_total) {
            kernel_access_guard kernel;
            write_bytes(c, int(min<u32>(4096, lossy_total - c.written)));
        }
        segment got;
        while (next_sent(c, got)) {
            if (!got.length || sequence.below(8) == 0)
                continue;
            // The sender's bytes are numbered from 1 on the wire and written as their own low byte.
            u32 first = got.seq - c.our_isn - 1;
            if (!got.consecutive || got.first_byte != u8(first))
                damaged++;
            for (u32 i = 0; i < got.length && first + i < lossy_total; i++)
                lossy_received[first + i] = true;
            while (next < lossy_total && lossy_received[next])
                next++;
            u32 start, end;
            step ack = in(ACK, 1, next + 1).with_ts(tsval++, got.tsval);
            if (next_received_range(next, start, end))
                ack = ack.with_block(start + 1, end + 1);
            send_step(c, ack);
        }
        pass_ticks(1);
    }
    CHECK_EQ(next, lossy_total);
    CHECK_EQ(damaged, 0);
    CHECK_GT(tcp_statistics.copies[0].RetransSegs + tcp_statistics.copies[1].RetransSegs, retransmitted);
    close_all(c);
}

void set_up_device()
{
    wire.dev = init_etherdev(nullptr, 0);
    memcpy(wire.dev->dev_addr, local_mac, ETH_ALEN);
    wire.dev->hard_start_xmit = capture;
    wire.dev->flags |= IFF_NOARP;
    {
        rtnl_guard locked;
        CHECK_EQ(dev_open(*wire.dev), 0);
    }
    kernel_access_guard kernel;
    ifreq request{};
    memcpy(request.ifr_name, wire.dev->name, IFNAMSIZ);
    auto& address = reinterpret_cast<sockaddr_in&>(request.ifr_addr);
    address = {.sin_addr = local_address};
    CHECK_EQ(devinet_ioctl(SIOCSIFADDR, as_user_ptr(&request)), 0);
    address = {.sin_addr = make_ip_address(255, 255, 255, 0)};
    CHECK_EQ(devinet_ioctl(SIOCSIFNETMASK, as_user_ptr(&request)), 0);
    settle();
}

void run_scripts()
{
    set_up_device();
    active_open_and_close();
    passive_open_and_close();
    half_close();
    write_while_connecting();
    simultaneous_open_and_close();
    resets();
    selective_acknowledgements();
    fast_retransmit();
    forward_acknowledgement();
    back_off();
    zero_window();
    acknowledged_into_a_closed_window();
    receive_buffer_shrunk_below_the_mss();
    our_fin_acknowledged_into_a_closed_window();
    last_ack_acknowledged_into_a_closed_window();
    paws();
    time_wait_answers();
    urgent_data();
    timestamps_after_the_handshake();
    retransmission_timeout();
    remembered_rtt();
    orphans_and_strays();
    copy_fault_of_a_waiting_reader();
    deferred_and_refused_children();
    stream_through_a_bad_network();
    stream_to_a_lossy_peer();
    checks_done();
}
INITCALL(run_scripts);

} // namespace
