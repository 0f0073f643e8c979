// The scenario's end of the Ethernet test device: it moves frames through the device's rings, answers
// ARP for the peer's address, and builds and takes apart the TCP segments that scenarios exchange with
// the system. The system is 10.0.0.1, the peer 10.0.0.2.
#pragma once

#include <support/scenario.h>
#include <tcp/wire.h>

#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wire {

using namespace board;
using bytes = std::string;

inline constexpr u32 system_address = 0x0a000001;
inline constexpr u32 peer_address = 0x0a000002;
inline constexpr u8 system_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
inline constexpr u8 peer_mac[6] = {0x02, 0, 0, 0, 0, 0x02};

namespace flag {
inline constexpr u8 fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10, urg = 0x20;
}

inline void put16(bytes& b, size_t at, u16 v)
{
    b[at] = char(v >> 8);
    b[at + 1] = char(v);
}

inline void put32(bytes& b, size_t at, u32 v)
{
    put16(b, at, u16(v >> 16));
    put16(b, at + 2, u16(v));
}

inline u16 get16(const bytes& b, size_t at)
{
    return u16(u8(b[at]) << 8 | u8(b[at + 1]));
}

inline u32 get32(const bytes& b, size_t at)
{
    return u32(get16(b, at)) << 16 | get16(b, at + 2);
}

inline u16 checksum(const bytes& b, size_t from, size_t length, u32 sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += get16(b, from + i);
    if (length & 1)
        sum += u32(u8(b[from + length - 1])) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}

// A TCP segment as the peer sends it or the system sent it.
struct segment {
    u32 source = peer_address;
    u32 destination = system_address;
    u16 sport = 0;
    u16 dport = 0;
    u32 seq = 0;
    u32 ack = 0;
    u8 flags = 0;
    u16 window = 0xffff;
    u16 urgent = 0;
    bytes options; // whole words, unless a scenario wants otherwise
    bytes payload;
    int data_offset = -1; // words; -1 for the length of header and options
    bool bad_checksum = false;

    bool has(u8 f) const { return flags & f; }
};

// A segment of the peer's, from its port `sport` to the system's `dport`.
inline segment peer_segment(u16 sport, u16 dport, u32 seq, u32 ack, u8 flags)
{
    segment s;
    s.sport = sport;
    s.dport = dport;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    return s;
}

// The option that offers an MSS of 1460 bytes.
inline bytes mss_1460()
{
    return bytes("\x02\x04\x05\xb4", 4);
}

// The peer's SYN to the system's port 80, offering an MSS of 1460.
inline segment syn_to_port_80(u16 port, u32 seq)
{
    segment syn = peer_segment(port, 80, seq, 0, flag::syn);
    syn.options = mss_1460();
    return syn;
}

// The peer's answer from `port` to the system's SYN, with its own sequence `seq` and an MSS of 1460.
inline segment syn_ack_to(const segment& syn, u16 port, u32 seq)
{
    segment synack = peer_segment(port, syn.sport, seq, syn.seq + 1, flag::syn | flag::ack);
    synack.options = mss_1460();
    return synack;
}

inline bytes ethernet(const u8* to, const u8* from, u16 type, const bytes& payload)
{
    bytes frame(14, '\0');
    std::memcpy(frame.data(), to, 6);
    std::memcpy(frame.data() + 6, from, 6);
    put16(frame, 12, type);
    return frame + payload;
}

// An ARP message of the peer's about its own address, to the system's.
inline bytes arp_from_peer(u16 operation)
{
    bytes arp(28, '\0');
    put16(arp, 0, 1);
    put16(arp, 2, 0x0800);
    arp[4] = 6;
    arp[5] = 4;
    put16(arp, 6, operation);
    std::memcpy(arp.data() + 8, peer_mac, 6);
    put32(arp, 14, peer_address);
    put32(arp, 24, system_address);
    return arp;
}

// A broadcast ARP reply that tells the system where the peer is, so that it need not ask.
inline bytes arp_announcement()
{
    static const u8 everyone[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return ethernet(everyone, peer_mac, 0x0806, arp_from_peer(1));
}

inline bytes ipv4(u32 source, u32 destination, u8 protocol, const bytes& payload)
{
    static u16 id = 1;
    bytes ip(20, '\0');
    ip[0] = 0x45;
    put16(ip, 2, u16(20 + payload.size()));
    put16(ip, 4, id++);
    ip[8] = 64;
    ip[9] = char(protocol);
    put32(ip, 12, source);
    put32(ip, 16, destination);
    put16(ip, 10, checksum(ip, 0, 20));
    return ip + payload;
}

inline bytes tcp_bytes(const segment& s)
{
    size_t header = 20 + s.options.size();
    bytes t(20, '\0');
    put16(t, 0, s.sport);
    put16(t, 2, s.dport);
    put32(t, 4, s.seq);
    put32(t, 8, s.ack);
    int offset = s.data_offset >= 0 ? s.data_offset : int(header / 4);
    t[12] = char((offset & 15) << 4);
    t[13] = char(s.flags);
    put16(t, 14, s.window);
    put16(t, 18, s.urgent);
    t += s.options + s.payload;
    bytes pseudo(12, '\0');
    put32(pseudo, 0, s.source);
    put32(pseudo, 4, s.destination);
    pseudo[9] = 6;
    put16(pseudo, 10, u16(t.size()));
    bytes whole = pseudo + t;
    u16 sum = checksum(whole, 0, whole.size());
    put16(t, 16, s.bad_checksum ? u16(sum ^ 0x5a5a) : sum);
    return t;
}

inline bytes frame_of(const segment& s)
{
    return ethernet(system_mac, peer_mac, 0x0800, ipv4(s.source, s.destination, 6, tcp_bytes(s)));
}

// The segment in a frame that the system sent, if it is one.
inline std::optional<segment> parse(const bytes& frame)
{
    if (frame.size() < 14 + 20 + 20 || get16(frame, 12) != 0x0800 || u8(frame[14 + 9]) != 6)
        return std::nullopt;
    size_t ip = 14;
    size_t ihl = (u8(frame[ip]) & 15) * 4;
    size_t total = get16(frame, ip + 2);
    size_t t = ip + ihl;
    if (total > frame.size() - ip || total < ihl + 20)
        return std::nullopt;
    segment s;
    s.source = get32(frame, ip + 12);
    s.destination = get32(frame, ip + 16);
    s.sport = get16(frame, t);
    s.dport = get16(frame, t + 2);
    s.seq = get32(frame, t + 4);
    s.ack = get32(frame, t + 8);
    s.data_offset = u8(frame[t + 12]) >> 4;
    s.flags = u8(frame[t + 13]);
    s.window = get16(frame, t + 14);
    s.urgent = get16(frame, t + 18);
    size_t header = size_t(s.data_offset) * 4;
    s.options = frame.substr(t + 20, header - 20);
    s.payload = frame.substr(t + header, total - ihl - header);
    // The system's checksums must hold.
    bytes pseudo(12, '\0');
    put32(pseudo, 0, s.source);
    put32(pseudo, 4, s.destination);
    pseudo[9] = 6;
    put16(pseudo, 10, u16(total - ihl));
    bytes whole = pseudo + frame.substr(t, total - ihl);
    s.bad_checksum = checksum(whole, 0, whole.size()) != 0;
    return s;
}

// The value of the MSS option, or 0.
inline u16 mss_option(const segment& s)
{
    for (size_t i = 0; i + 1 < s.options.size();) {
        u8 kind = u8(s.options[i]);
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        u8 length = u8(s.options[i + 1]);
        if (length < 2)
            break;
        if (kind == 2 && length == 4 && i + 4 <= s.options.size())
            return get16(s.options, i + 2);
        i += length;
    }
    return 0;
}

// Moves frames both ways through the device's rings, and answers ARP for the peer unless told not to.
class link {
public:
    explicit link(harness::scenario& s) : s_(s) {}

    std::function<void(const bytes& frame)> on_frame;
    std::vector<segment> seen; // every TCP segment the system sent, when no handler takes frames
    bool answers_arp = true;   // for the peer's address; off when the far end asks and answers itself
    u64 frames_out = 0;

    void send(const bytes& frame) { pending_.push_back(frame); }
    void send(const segment& s) { send(frame_of(s)); }

    static void write_word(const board::kernel_view& view, u32 address, u32 value)
    {
        view.write_bytes(address, {reinterpret_cast<const char*>(&value), sizeof value});
    }

    void pump()
    {
        const board::kernel_view& view = s_.view();
        if (!out_) {
            out_ = view.address_of("tcp_wire_to_host");
            in_ = view.address_of("tcp_wire_from_host");
        }
        unsigned head = view.read<u32>(out_ + offsetof(tcp_wire::ring, head));
        unsigned tail = view.read<u32>(out_ + offsetof(tcp_wire::ring, tail));
        if (head - tail > tcp_wire::slots)
            return; // not set up yet

        for (; tail != head; tail++) {
            unsigned slot = tail % tcp_wire::slots;
            u32 length = view.read<u32>(out_ + offsetof(tcp_wire::ring, lengths) + 4 * slot);
            if (length > tcp_wire::frame_size)
                continue;
            bytes frame = view.read_bytes(
                out_ + offsetof(tcp_wire::ring, frames) + slot * tcp_wire::frame_size, length);
            frames_out++;
            take(frame);
        }
        write_word(view, out_ + offsetof(tcp_wire::ring, tail), tail);

        unsigned in_head = view.read<u32>(in_ + offsetof(tcp_wire::ring, head));
        unsigned in_tail = view.read<u32>(in_ + offsetof(tcp_wire::ring, tail));
        while (!pending_.empty() && in_head - in_tail < tcp_wire::slots) {
            const bytes& frame = pending_.front();
            unsigned slot = in_head % tcp_wire::slots;
            view.write_bytes(in_ + offsetof(tcp_wire::ring, frames) + slot * tcp_wire::frame_size, frame);
            write_word(view, in_ + offsetof(tcp_wire::ring, lengths) + 4 * slot, u32(frame.size()));
            in_head++;
            pending_.pop_front();
        }
        write_word(view, in_ + offsetof(tcp_wire::ring, head), in_head);
    }

    // Runs, pumping every millisecond of simulated time, until the condition holds.
    bool run_until(const std::function<bool()>& condition, board::duration limit)
    {
        return s_.run_until(
            [&] {
                pump();
                return condition();
            },
            limit);
    }

    void run_for(board::duration span)
    {
        board::duration end = s_.now() + span;
        run_until([&] { return s_.now() >= end; }, span + std::chrono::seconds(1));
    }

private:
    void take(const bytes& frame)
    {
        if (answers_arp && frame.size() >= 42 && get16(frame, 12) == 0x0806 && get16(frame, 20) == 1 &&
            get32(frame, 38) == peer_address) {
            bytes arp = arp_from_peer(2);
            arp.replace(18, 10, frame.substr(22, 10));
            send(ethernet(system_mac, peer_mac, 0x0806, arp));
            return;
        }
        if (on_frame) {
            on_frame(frame);
            return;
        }
        if (std::optional<segment> s = parse(frame))
            seen.push_back(*s);
    }

    harness::scenario& s_;
    u32 out_ = 0;
    u32 in_ = 0;
    std::deque<bytes> pending_;
};

// Scenarios that boot the image with the Ethernet test device and run one guest program of this folder as
// the system's only command, with the peer at the far end of the device.
class wire_root : public harness::scenario {
protected:
    wire::link peer{*this};

    void boot_guest(std::string_view name)
    {
        use_disk(harness::drive_slot::hdc, harness::guest_root("tcp", name));
        boot(harness::driver_image("tcp", "ether_wire"));
    }

    bool until_output(std::string_view text, board::duration limit)
    {
        return peer.run_until([&] { return output().find(text) != std::string::npos; }, limit);
    }

    // The guest's checks are over and held, and the system ends cleanly.
    void finish(board::duration limit)
    {
        ASSERT_TRUE(peer.run_until([this] { return checks().done().has_value(); }, limit)) << report();
        EXPECT_GT(checks().passed(), 0u);
        EXPECT_TRUE(checks().failures().empty()) << report();
        EXPECT_EQ(run_to_end(std::chrono::seconds(30)), board::ending::powered_off) << report();
        EXPECT_FALSE(log().contains("assertion")) << report();
    }
};

} // namespace wire
