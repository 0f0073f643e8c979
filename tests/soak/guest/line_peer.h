// The host at the far end of the PPP line: it answers what the unit sends, as a host would, and opens TCP
// connections of its own to a listener on the unit's address, which the guest accepts on the unit's side.
// Both ends of each connection exchange bytes all the while, and every byte that arrives is checked.
//
// The bytes of a stream are a function of their place in it. So a damaged segment that is sent into a
// connection carries, at whatever sequence number it claims, just what the stream holds there, and the
// stream stays checkable whatever the damage made the receiver take. Damage may still reset or end a
// connection; the peer then opens another. A connection that has carried its share is closed, the unit's
// end first, and lingers a while as the closing states go by, damage still falling into it.
#pragma once

#include "campaign.h"
#include "ppp_line.h"

#include <kavro/abi/fcntl.h>
#include <kavro/abi/ppp.h>
#include <kavro/abi/socket.h>

namespace soak {

namespace tcp_flag {
constexpr u8 fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10;
}

namespace tcp_option {
constexpr u8 end = 0, nop = 1, mss = 2, window_scale = 3, sack_permitted = 4, sack = 5, timestamps = 8;
constexpr size_t timestamps_length = 10, room = 40;
} // namespace tcp_option

constexpr size_t tcp_header = 20;
constexpr u16 peer_mss = 1000;
constexpr u32 peer_window = 8192;
constexpr u8 peer_window_shift = 2;
constexpr u32 peer_flight = 4 * peer_mss; // what the peer sends before it waits for an acknowledgement

// Rounds are what the guest calls serve() for, some tens of milliseconds apart.
constexpr int rounds_before_syn_again = 25;
constexpr int rounds_before_resend = 15;
constexpr int rounds_before_stalled = 250;
constexpr int rounds_closing = 100;
constexpr int rounds_reading_at_end = 10;
constexpr u32 rounds_between_shut_windows = 200;
constexpr u16 first_port = 20000, last_port = 60000;

inline bool seq_before(u32 a, u32 b)
{
    return static_cast<s32>(a - b) < 0;
}

inline bool seq_after(u32 a, u32 b)
{
    return seq_before(b, a);
}

// The two directions of a connection draw on different salts.
inline u8 stream_byte(u32 salt, u32 offset)
{
    return static_cast<u8>(offset * 7 + (offset >> 9) + salt);
}

inline void fill_stream(u8* into, size_t length, u32 salt, u32 offset)
{
    for (size_t i = 0; i < length; i++)
        into[i] = stream_byte(salt, offset + static_cast<u32>(i));
}

// How many of the bytes differ from the stream's.
inline size_t stream_mismatches(const u8* bytes, size_t length, u32 salt, u32 offset)
{
    size_t wrong = 0;
    for (size_t i = 0; i < length; i++)
        wrong += bytes[i] != stream_byte(salt, offset + static_cast<u32>(i));
    return wrong;
}

// The options of a segment, one at a time, as a receiver walks them.
template <typename Visit>
void walk_options(const u8* options, size_t length, Visit&& visit)
{
    for (size_t at = 0; at < length;) {
        u8 kind = options[at];
        if (kind == tcp_option::end)
            return;
        if (kind == tcp_option::nop) {
            at++;
            continue;
        }
        if (at + 1 >= length || options[at + 1] < 2 || at + options[at + 1] > length)
            return;
        visit(kind, options + at, options[at + 1]);
        at += options[at + 1];
    }
}

struct peer_connection {
    enum class phase { closed, opening, established, closing };
    phase state = phase::closed;
    bool wanted = false; // reopened when it closes
    int fd = -1;         // the unit's end, once accepted
    u16 port = 0;        // the peer's
    // The peer's sending side, and what the unit offers it.
    u32 isn = 0, snd_una = 0, snd_nxt = 0, snd_max = 0, window = 0;
    // What the peer has taken from the unit, in order.
    u32 their_isn = 0, rcv_nxt = 0;
    // What the SYN offered, and what both ends agreed to.
    bool offer_timestamps = false, offer_sack = false, offer_scale = false;
    bool timestamps = false, sack = false;
    u8 unit_shift = 0, peer_shift = 0;
    u32 unit_clock = 0; // the last timestamp that the unit sent
    // The unit's end: bytes written to it, and bytes read from it and checked; once it has written its
    // share, both ends fall quiet and it closes.
    u32 written = 0, taken = 0, share = 0;
    bool quiet = false;
    bool lazy = false;  // the unit's end reads one round in a few
    bool plain = false; // no small buffers, lazy reads or shut windows: the check that the stack serves
    bool unit_finished = false, fin_sent = false;
    bool owe_ack = false;
    bool failed = false; // reset, ended or stalled: to be closed
    // Damage to a handshake may replace the unit's half of it with another, as the protocol allows: a
    // reset ends what the unit had begun, and a damaged SYN begins anew with numbers of its own. The
    // unit then answers the peer's numbers with acknowledgements of its own until its half times out.
    bool damaged_opening = false;
    int rounds_opening = 0, rounds_idle = 0, rounds_unacknowledged = 0, rounds_closed = 0;
    int rounds_shut = 0;   // while the peer offers no window and takes nothing
    int rounds_at_end = 0; // that the unit's end has read the end of the stream
    u32 progress = 0;

    u32 peer_salt() const { return port; }
    u32 unit_salt() const { return ~u32{port}; }
    u32 received_by_peer() const { return rcv_nxt - their_isn - 1; }
};

// The timestamps option, aligned as senders align it; gives its length.
constexpr size_t timestamps_room = 12;

inline size_t put_timestamps(u8* at, u32 value, u32 echo)
{
    at[0] = at[1] = tcp_option::nop;
    at[2] = tcp_option::timestamps;
    at[3] = tcp_option::timestamps_length;
    put32(at + 4, value);
    put32(at + 8, echo);
    return timestamps_room;
}

struct peer_totals {
    long opened = 0;
    long ended = 0;  // by a reset, a FIN or an error on the unit's end
    long closed = 0; // when they had carried their share
    // Acknowledgements of bytes that damaged segments had carried, in order or beyond a gap.
    long taken_ahead = 0, held_ahead = 0;
    long stalled = 0; // given up without progress
    long wrong_bytes = 0;
    u64 checked_bytes = 0;
};

class line_peer {
public:
    static constexpr int slots = 3;

    line_peer(int master, int listener, ip_address self, ip_address unit, u16 unit_port, generator& random)
        : master_(master), listener_(listener), self_(self), unit_(unit), unit_port_(unit_port),
          random_(random)
    {}

    peer_totals totals;
    u16 last_echo_identifier = 0; // of the last echo reply that the unit sent

    u32 clock() const { return clock_; }

    u16 unit_port() const { return unit_port_; }
    ip_address self() const { return self_; }
    ip_address unit() const { return unit_; }

    // A connection for damage to fall into, opening, established or closing, or none. One that is
    // opening knows nothing of the unit's numbers yet.
    const peer_connection* target()
    {
        int first = static_cast<int>(random_.below(slots));
        for (int i = 0; i < slots; i++) {
            peer_connection& c = connections_[(first + i) % slots];
            if (c.state != peer_connection::phase::closed && !c.failed) {
                c.damaged_opening |= c.state == peer_connection::phase::opening;
                return &c;
            }
        }
        return nullptr;
    }

    // Sends a datagram on the line, in a frame.
    void send(const u8* ip, size_t length, bool spoilt = false)
    {
        static u8 body[largest_frame], wire[wire_room(largest_frame)];
        if (length > sizeof body - 4)
            return;
        body[0] = ppp_allstations;
        body[1] = ppp_ui;
        put16(body + 2, PPP_IP);
        memcpy(body + 4, ip, length);
        write(master_, wire, frame(body, 4 + length, wire, spoilt));
    }

    void send_frame(const u8* body, size_t length, bool spoilt)
    {
        static u8 wire[wire_room(largest_frame)];
        if (length <= largest_frame)
            write(master_, wire, frame(body, length, wire, spoilt));
    }

    // All that the unit has sent, taken in.
    void take_line()
    {
        static u8 bytes[4096];
        for (long n; (n = read(master_, bytes, sizeof bytes)) > 0;)
            unframer_.feed(bytes, static_cast<size_t>(n),
                           [this](const u8* body, size_t length) { take_frame(body, length); });
    }

    // One round of work for every connection: what the line brought, the unit's end, and the peer's side.
    void serve()
    {
        clock_++;
        take_line();
        adopt_accepted();
        for (peer_connection& c : connections_)
            serve(c);
    }

    // Keeps a connection open in each slot but the last, which is for fresh_connection_carries.
    void keep_connections()
    {
        for (int i = 0; i + 1 < slots; i++)
            connections_[i].wanted = true;
    }

    // Whether a new connection, with the others served meanwhile, carries so many bytes each way.
    bool fresh_connection_carries(u32 bytes)
    {
        peer_connection& c = connections_[slots - 1];
        retire(c);
        open(c);
        c.wanted = false;
        c.share = ~0u;
        c.plain = true;
        for (int round = 0; round < rounds_before_stalled; round++) {
            timespec moment = {0, 20'000'000};
            nanosleep(&moment, nullptr);
            serve();
            if (c.state == peer_connection::phase::closed)
                return false;
            if (c.fd >= 0 && c.taken >= bytes && c.received_by_peer() >= bytes) {
                retire(c);
                return true;
            }
        }
        retire(c);
        return false;
    }

    // Closes every connection and lets none open again.
    void close_all()
    {
        for (peer_connection& c : connections_) {
            c.wanted = false;
            retire(c);
        }
    }

private:
    void take_frame(const u8* body, size_t length)
    {
        if (length >= 2 && body[0] == ppp_allstations && body[1] == ppp_ui) {
            body += 2;
            length -= 2;
        }
        size_t protocol_length = length && body[0] & 1 ? 1 : 2;
        if (length < protocol_length)
            return;
        u16 protocol = protocol_length == 1 ? body[0] : get16(body);
        if (protocol == PPP_IP)
            take_datagram(body + protocol_length, length - protocol_length);
    }

    void take_datagram(const u8* ip, size_t length)
    {
        if (length < ip_header || ip[0] >> 4 != 4)
            return;
        size_t header = (ip[0] & 15) * 4u, total = get16(ip + 2);
        if (header < ip_header || total < header || total > length)
            return;
        const u8* inner = ip + header;
        size_t left = total - header;
        if (ip[9] == IPPROTO_ICMP && left >= 8 && inner[0] == 0)
            last_echo_identifier = get16(inner + 4);
        if (ip[9] == IPPROTO_TCP && left >= tcp_header)
            take_segment(inner, left);
    }

    peer_connection* connection_for(u16 port)
    {
        for (peer_connection& c : connections_)
            if (c.state != peer_connection::phase::closed && c.port == port)
                return &c;
        return nullptr;
    }

    void take_segment(const u8* tcp, size_t length)
    {
        u16 from = get16(tcp), to = get16(tcp + 2);
        u32 seq = get32(tcp + 4), ack = get32(tcp + 8);
        u8 flags = tcp[13];
        size_t offset = (tcp[12] >> 4) * 4u;
        if (offset < tcp_header || offset > length)
            return;
        u32 data = static_cast<u32>(length - offset);
        peer_connection* c = from == unit_port_ ? connection_for(to) : nullptr;
        if (!c) {
            // Nothing listens here: the answer of a host to whatever damaged segments opened.
            if (!(flags & tcp_flag::rst))
                answer_with_reset(from, to, seq, ack, flags, data);
            return;
        }
        if (flags & tcp_flag::rst) {
            c->failed = true;
            return;
        }
        if (c->state == peer_connection::phase::opening) {
            constexpr u8 syn_ack = tcp_flag::syn | tcp_flag::ack;
            if ((flags & syn_ack) == syn_ack && ack == c->isn + 1) {
                c->their_isn = seq;
                c->rcv_nxt = seq + 1;
                c->snd_una = c->snd_nxt = c->snd_max = ack;
                agree_options(*c, tcp + tcp_header, offset - tcp_header);
                c->window = get16(tcp + 14); // never scaled in a SYN
                c->state = peer_connection::phase::established;
                c->owe_ack = true;
            }
            return;
        }
        if (flags & tcp_flag::syn) {
            c->owe_ack = true; // the unit did not hear the handshake's end
            return;
        }
        bool held_ahead = false;
        walk_options(tcp + tcp_header, offset - tcp_header, [&](u8 kind, const u8* option, size_t size) {
            if (kind == tcp_option::timestamps && size == tcp_option::timestamps_length && c->timestamps &&
                !seq_before(get32(option + 2), c->unit_clock))
                c->unit_clock = get32(option + 2);
            // The peer sends in order, so what the unit holds beyond a gap is mostly what damage gave it.
            if (kind == tcp_option::sack && c->sack)
                for (size_t block = 2; block + 8 <= size; block += 8)
                    held_ahead |= seq_after(get32(option + block), ack);
        });
        totals.held_ahead += held_ahead;
        if (flags & tcp_flag::ack) {
            // The unit acknowledges what damaged segments gave it as well: they carried the stream's bytes.
            if (seq_after(ack, c->snd_una)) {
                c->snd_una = ack;
                if (seq_after(ack, c->snd_nxt))
                    c->snd_nxt = ack;
                if (seq_after(ack, c->snd_max)) {
                    c->snd_max = ack;
                    totals.taken_ahead++;
                }
            }
            c->window = u32{get16(tcp + 14)} << c->unit_shift;
        }
        if (data || flags & tcp_flag::fin) {
            take_data(*c, seq, tcp + offset, data);
            if (flags & tcp_flag::fin && seq + data == c->rcv_nxt && !c->unit_finished) {
                c->rcv_nxt++;
                c->unit_finished = true;
                // Only damage makes the unit's end close before the peer has closed it.
                if (c->state != peer_connection::phase::closing)
                    c->failed = true;
            }
            c->owe_ack = true;
        }
    }

    // What arrives in order is checked and kept; the rest the unit sends again.
    void take_data(peer_connection& c, u32 seq, const u8* data, u32 length)
    {
        if (c.rounds_shut || seq_after(seq, c.rcv_nxt) || !seq_after(seq + length, c.rcv_nxt))
            return;
        u32 skip = c.rcv_nxt - seq;
        size_t wrong = stream_mismatches(data + skip, length - skip, c.unit_salt(), c.received_by_peer());
        CHECK_EQ(wrong, 0u);
        totals.wrong_bytes += static_cast<long>(wrong);
        totals.checked_bytes += length - skip;
        c.rcv_nxt = seq + length;
    }

    void agree_options(peer_connection& c, const u8* options, size_t length)
    {
        bool scales = false;
        walk_options(options, length, [&](u8 kind, const u8* option, size_t size) {
            if (kind == tcp_option::window_scale && size == 3 && c.offer_scale) {
                scales = true;
                c.unit_shift = option[2] < 14 ? option[2] : 14;
            } else if (kind == tcp_option::sack_permitted && c.offer_sack) {
                c.sack = true;
            } else if (kind == tcp_option::timestamps && size == tcp_option::timestamps_length &&
                       c.offer_timestamps) {
                c.timestamps = true;
                c.unit_clock = get32(option + 2);
            }
        });
        if (scales)
            c.peer_shift = peer_window_shift;
        else
            c.unit_shift = 0;
    }

    // A segment of the connection from the peer, with its timestamps if it has them; gives the header's
    // end.
    size_t segment(u8* p, const peer_connection& c, u32 seq, u8 flags)
    {
        size_t header = segment(p, c.port, unit_port_, seq, c.rcv_nxt, flags,
                                static_cast<u16>(c.rounds_shut ? 0 : peer_window >> c.peer_shift));
        size_t options = c.timestamps ? put_timestamps(p + header, clock_, c.unit_clock) : 0;
        p[ip_header + 12] = static_cast<u8>((tcp_header + options) / 4 << 4);
        return header + options;
    }

    size_t segment(u8* p, u16 from, u16 to, u32 seq, u32 ack, u8 flags, u16 window)
    {
        u8* tcp = p + ip_header;
        memset(tcp, 0, tcp_header);
        put16(tcp, from);
        put16(tcp + 2, to);
        put32(tcp + 4, seq);
        put32(tcp + 8, ack);
        tcp[12] = (tcp_header / 4) << 4;
        tcp[13] = flags;
        put16(tcp + 14, window);
        return ip_header + tcp_header;
    }

    void send_segment(u8* p, size_t length)
    {
        memset(p, 0, ip_header);
        p[0] = 0x45;
        put16(p + 2, static_cast<u16>(length));
        put16(p + 4, static_cast<u16>(random_.next()));
        p[8] = 64;
        p[9] = IPPROTO_TCP;
        memcpy(p + 12, &self_, 4);
        memcpy(p + 16, &unit_, 4);
        seal_ip_header(p);
        seal_tcp(p, p + ip_header, length - ip_header);
        send(p, length);
    }

    void answer_with_reset(u16 from, u16 to, u32 seq, u32 ack, u8 flags, u32 data)
    {
        u8 p[ip_header + tcp_header];
        if (flags & tcp_flag::ack) {
            segment(p, to, from, ack, 0, tcp_flag::rst, 0);
        } else {
            u32 length = data + (flags & tcp_flag::syn ? 1 : 0) + (flags & tcp_flag::fin ? 1 : 0);
            segment(p, to, from, 0, seq + length, tcp_flag::rst | tcp_flag::ack, 0);
        }
        send_segment(p, sizeof p);
    }

    void send_syn(peer_connection& c)
    {
        u8 p[ip_header + tcp_header + tcp_option::room];
        size_t header = segment(p, c.port, unit_port_, c.isn, 0, tcp_flag::syn, peer_window);
        u8* options = p + header;
        size_t at = 0;
        options[at++] = tcp_option::mss;
        options[at++] = 4;
        put16(options + at, peer_mss);
        at += 2;
        if (c.offer_scale) {
            options[at++] = tcp_option::nop;
            options[at++] = tcp_option::window_scale;
            options[at++] = 3;
            options[at++] = peer_window_shift;
        }
        if (c.offer_sack) {
            options[at++] = tcp_option::nop;
            options[at++] = tcp_option::nop;
            options[at++] = tcp_option::sack_permitted;
            options[at++] = 2;
        }
        if (c.offer_timestamps)
            at += put_timestamps(options + at, clock_, 0);
        p[ip_header + 12] = static_cast<u8>((tcp_header + at) / 4 << 4);
        send_segment(p, header + at);
    }

    void open(peer_connection& c)
    {
        c = {};
        c.wanted = true;
        // A port that the unit may still remember is not used again soon.
        c.port = next_port_;
        next_port_ = next_port_ == last_port ? first_port : static_cast<u16>(next_port_ + 1);
        c.state = peer_connection::phase::opening;
        c.isn = random_.next();
        c.offer_timestamps = random_.one_in(2);
        c.offer_sack = random_.one_in(2);
        c.offer_scale = random_.one_in(2);
        c.share = 4 * 1024 + random_.below(60 * 1024);
        c.snd_una = c.isn;
        c.snd_nxt = c.snd_max = c.isn + 1;
        send_syn(c);
        totals.opened++;
    }

    // The connections that the listener took: each to its peer connection, the rest closed.
    void adopt_accepted()
    {
        for (long fd; (fd = kernel_call(call_number::accept, listener_, 0, 0)) >= 0;) {
            sockaddr_in who = {};
            int length = sizeof who;
            peer_connection* c = nullptr;
            if (kernel_call(call_number::getpeername, fd, reinterpret_cast<long>(&who),
                            reinterpret_cast<long>(&length)) == 0)
                c = connection_for(who.sin_port.value());
            if (!c || c->fd >= 0 || c->state != peer_connection::phase::established) {
                close(static_cast<int>(fd));
                continue;
            }
            c->fd = static_cast<int>(fd);
            fcntl(c->fd, F_SETFL, O_NONBLOCK);
            int inline_urgent = 1; // an urgent byte from damage stays in the stream, where it is checked
            CHECK_EQ(setsockopt(c->fd, SOL_SOCKET, SO_OOBINLINE, &inline_urgent, sizeof inline_urgent), 0);
            // Some ends keep small buffers, or read only now and then, so that queues fill and are pruned
            // with damaged bytes in them.
            constexpr int buffer_sizes[] = {256, 1024, 2048, 4096};
            constexpr int buffers[] = {SO_RCVBUF, SO_SNDBUF};
            for (int option : buffers) {
                int size = random_.pick(buffer_sizes);
                if (!c->plain && random_.one_in(3))
                    CHECK_EQ(setsockopt(c->fd, SOL_SOCKET, option, &size, sizeof size), 0);
            }
            c->lazy = !c->plain && random_.one_in(3);
        }
    }

    // The unit's end writes the next of its stream and checks what it reads.
    void exchange_at_unit(peer_connection& c)
    {
        static u8 buffer[2048];
        if (!c.quiet) {
            size_t length = 1 + random_.below(1500);
            fill_stream(buffer, length, c.unit_salt(), c.written);
            // Now and then the last byte is urgent; it stays in the stream all the same.
            unsigned flags = random_.one_in(20) ? MSG_OOB : 0;
            long n = kernel_call(call_number::send, c.fd, reinterpret_cast<long>(buffer),
                                 static_cast<long>(length), flags);
            if (n > 0)
                c.written += static_cast<u32>(n);
            else if (n != -EAGAIN)
                c.failed = true;
        }
        if (c.lazy && !c.quiet && !random_.one_in(4))
            return;
        if (read_at_unit(c) != -EAGAIN)
            c.failed = true; // a damaged FIN or reset reached it
    }

    // Reads and checks all that waits at the unit's end; gives 0 at the stream's end, or the error that
    // stopped the reading.
    long read_at_unit(peer_connection& c)
    {
        static u8 buffer[2048];
        long n;
        while ((n = kernel_call(call_number::read, c.fd, reinterpret_cast<long>(buffer), sizeof buffer)) >
               0) {
            size_t wrong = stream_mismatches(buffer, static_cast<size_t>(n), c.peer_salt(), c.taken);
            CHECK_EQ(wrong, 0u);
            totals.wrong_bytes += static_cast<long>(wrong);
            totals.checked_bytes += static_cast<u64>(n);
            c.taken += static_cast<u32>(n);
        }
        return n;
    }

    // The peer sends what its window allows, again from the last acknowledgement when nothing moved.
    void send_from_peer(peer_connection& c)
    {
        static u8 p[ip_header + tcp_header + tcp_option::room + peer_mss];
        u32 mss = c.timestamps ? peer_mss - timestamps_room : peer_mss;
        u32 in_flight = c.snd_nxt - c.snd_una;
        if (in_flight == 0)
            c.rounds_unacknowledged = 0;
        else if (++c.rounds_unacknowledged >= rounds_before_resend) {
            c.snd_nxt = c.snd_una;
            c.rounds_unacknowledged = 0;
            in_flight = 0;
        }
        // A closed window is probed with one byte. A quiet peer sends nothing new.
        u32 limit = c.window < peer_flight ? (c.window ? c.window : in_flight ? 0 : 1) : peer_flight;
        if (c.quiet && limit > c.snd_max - c.snd_una)
            limit = c.snd_max - c.snd_una;
        while (in_flight < limit) {
            u32 length = limit - in_flight < mss ? limit - in_flight : mss;
            size_t header = segment(p, c, c.snd_nxt, tcp_flag::ack | tcp_flag::psh);
            fill_stream(p + header, length, c.peer_salt(), c.snd_nxt - c.isn - 1);
            send_segment(p, header + length);
            c.snd_nxt += length;
            if (seq_after(c.snd_nxt, c.snd_max))
                c.snd_max = c.snd_nxt;
            in_flight += length;
            c.owe_ack = false;
        }
        if (c.owe_ack) {
            send_segment(p, segment(p, c, c.snd_nxt, tcp_flag::ack));
            c.owe_ack = false;
        }
    }

    void serve(peer_connection& c)
    {
        using phase = peer_connection::phase;
        if (c.failed) {
            // Damage that ends a closing connection only hastens its end.
            if (c.state != phase::closing)
                totals.ended++;
            retire(c);
        }
        if (c.state == phase::closed) {
            if (c.wanted)
                open(c);
            return;
        }
        if (c.state == phase::opening) {
            if (++c.rounds_opening % rounds_before_syn_again == 0)
                send_syn(c);
            if (c.rounds_opening >= rounds_before_stalled) {
                totals.stalled++;
                retire(c);
            }
            return;
        }
        if (c.state == phase::closing) {
            serve_closing(c);
            return;
        }
        // Now and then the peer stops taking bytes for a while, and the unit has to probe its window.
        if (c.rounds_shut) {
            c.rounds_shut--;
            c.owe_ack |= c.rounds_shut == 0; // the window opens again
        } else if (!c.plain && random_.one_in(rounds_between_shut_windows)) {
            c.rounds_shut = 10 + static_cast<int>(random_.below(40));
        }
        if (c.fd >= 0)
            exchange_at_unit(c);
        if (c.fd >= 0 && c.written >= c.share)
            c.quiet = true;
        // Once all that the peer sent has reached the unit's end and been read, one end closes first:
        // the unit's, or the peer's with a FIN while the unit's end reads on to the stream's end.
        if (c.quiet && c.fd >= 0 && c.snd_una == c.snd_max && !c.failed) {
            c.state = phase::closing;
            if (random_.one_in(2)) {
                close(c.fd);
                c.fd = -1;
            } else {
                send_fin(c);
            }
            return;
        }
        send_from_peer(c);
        u32 progress = c.snd_una + c.rcv_nxt + c.taken;
        c.rounds_idle = progress == c.progress ? c.rounds_idle + 1 : 0;
        c.progress = progress;
        if (c.rounds_idle >= rounds_before_stalled) {
            if (c.fd < 0 && c.damaged_opening)
                totals.ended++;
            else
                totals.stalled++;
            retire(c);
        }
    }

    // The peer takes what the unit still sends, answers its FIN with its own, and after a while lets the
    // connection go, in whatever state the unit's end has reached.
    void send_fin(peer_connection& c)
    {
        u8 p[ip_header + tcp_header + tcp_option::room];
        send_segment(p, segment(p, c, c.snd_max, tcp_flag::fin | tcp_flag::ack));
        c.snd_nxt = ++c.snd_max;
        c.fin_sent = true;
        c.owe_ack = false;
    }

    void serve_closing(peer_connection& c)
    {
        u8 p[ip_header + tcp_header + tcp_option::room];
        if (c.fd >= 0) {
            // The peer closed first: its end of the stream reaches the reader, which closes a little later.
            long n = read_at_unit(c);
            if (n == 0 && ++c.rounds_at_end >= rounds_reading_at_end) {
                close(c.fd);
                c.fd = -1;
            } else if (n != 0 && n != -EAGAIN) {
                c.failed = true;
            }
        }
        if (c.unit_finished && !c.fin_sent) {
            send_fin(c);
        } else if (c.fin_sent && c.snd_una != c.snd_max &&
                   ++c.rounds_unacknowledged % rounds_before_resend == 0) {
            send_segment(p, segment(p, c, c.snd_max - 1, tcp_flag::fin | tcp_flag::ack));
            c.owe_ack = false;
        }
        if (c.owe_ack) {
            send_segment(p, segment(p, c, c.snd_max, tcp_flag::ack));
            c.owe_ack = false;
        }
        if (++c.rounds_closed >= rounds_closing) {
            totals.closed++;
            forget(c);
        }
    }

    void forget(peer_connection& c)
    {
        bool wanted = c.wanted;
        c = {};
        c.wanted = wanted;
    }

    // Closes both ends; the peer's with a reset, so that the unit keeps nothing of it.
    void retire(peer_connection& c)
    {
        if (c.fd >= 0)
            close(c.fd);
        if (c.state == peer_connection::phase::established) {
            u8 p[ip_header + tcp_header];
            segment(p, c.port, unit_port_, c.snd_nxt, c.rcv_nxt, tcp_flag::rst | tcp_flag::ack, 0);
            send_segment(p, sizeof p);
        }
        forget(c);
    }

    int master_;
    int listener_;
    ip_address self_, unit_;
    u16 unit_port_;
    generator& random_;
    unframer unframer_;
    peer_connection connections_[slots];
    u32 clock_ = 1; // the peer's timestamps: one tick a round
    u16 next_port_ = first_port;
};

} // namespace soak
