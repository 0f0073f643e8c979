// An Ethernet device eth0 whose far end is a small host of this driver's own, 10.0.2.2: it answers ARP,
// asks for the address of whoever it must answer, echoes ICMP echo requests and UDP datagrams to port 7,
// reassembles and fragments datagrams larger than the link, and answers for any other address behind it
// with "host unreachable". It checks every checksum that it receives, and counts what it did in
// `peer_counts`, which the scenario reads along with the capture.
//
// It shares no code with the kernel's IPv4: every header is read and written byte by byte.

#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/core/initcall.h>
#include <kavro/net/ipv4/ip.h>

#include "wire.h"

struct peer_counters {
    u32 arp_requests_answered; // asked by the kernel
    u32 arp_replies_heard;     // answers to the peer's own requests
    u32 echoes_answered;
    u32 datagrams_echoed;
    u32 unreachables_sent;
    u32 fragments_heard;
    u32 datagrams_reassembled;
    u32 bad_ip_checksums;
    u32 bad_transport_checksums;
    u32 frames_dropped; // that it could not make sense of
    u32 mtu_reports_sent;
};

// What reached the discard port: the first option type of each datagram, by the index in its first byte,
// and the index that its last datagram names.
struct discard_record {
    u8 option_types[64];
    u32 count;
    int named;
};

extern "C" {
inline peer_counters peer_counts;
inline discard_record peer_discards = {.option_types = {}, .count = 0, .named = -1};
}

namespace {

constexpr u8 device_index = 0;
constexpr u8 peer_mac[ETH_ALEN] = {0x02, 0x50, 0x45, 0x45, 0x52, 0x02};
constexpr u8 kernel_mac[ETH_ALEN] = {0x02, 0x4b, 0x41, 0x56, 0x00, 0x01};
constexpr u8 broadcast_mac[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr u32 peer_ip = 0x0a000202;        // 10.0.2.2
constexpr u32 behind_network = 0x0a000300; // 10.0.3.0/24: reached through the peer, but nobody is there
constexpr u32 narrow_host = 0x0a00034d;    // 10.0.3.77, behind a link of a smaller MTU
constexpr size_t narrow_mtu = 1200;
constexpr size_t link_mtu = 1500;
constexpr size_t largest_datagram = 9216;

netdevice* eth0;

struct datagram {
    size_t length = 0;
    u8 bytes[largest_datagram] = {};
};

// Datagrams that wait for the kernel's hardware address.
struct {
    u8 mac[ETH_ALEN] = {};
    bool known = false;
    datagram waiting[8];
    size_t waiting_count = 0;
} kernel_host;

// One datagram at a time is put back together.
struct {
    bool busy = false;
    u32 source = 0;
    u16 id = 0;
    u8 protocol = 0;
    size_t total = 0; // known once the last fragment came
    size_t have = 0;  // bytes received, each unit of eight once
    bool units[largest_datagram / 8] = {};
    u8 payload[largest_datagram] = {};
    u8 header[60] = {};
} reassembly;

u16 next_id = 1;

void send_frame(const u8* to, u16 type, const u8* payload, size_t length)
{
    wire_send(*eth0, device_index, to, peer_mac, type, payload, length);
}

void send_arp(u16 operation, const u8* target_mac, u32 target_ip, const u8* to)
{
    u8 arp[wire_arp_length];
    wire_arp(arp, operation, peer_mac, peer_ip, target_mac, target_ip);
    send_frame(to, ETH_P_ARP, arp, sizeof arp);
}

// Sends a whole datagram in pieces that fit the link, first to last.
void send_fragments(const u8* datagram, size_t length)
{
    size_t header = (datagram[0] & 15) * 4;
    size_t room = (link_mtu - header) & ~size_t(7);
    static u8 piece[link_mtu];
    for (size_t offset = 0; offset < length - header; offset += room) {
        size_t count = min(room, length - header - offset);
        bool more = offset + count < length - header;
        memcpy(piece, datagram, header);
        memcpy(piece + header, datagram + header + offset, count);
        put16(piece + 2, u16(header + count));
        put16(piece + 6, u16((more ? IP_MF : 0) | offset / 8));
        put16(piece + 10, 0);
        put16(piece + 10, wire_checksum(piece, header));
        send_frame(kernel_host.mac, ETH_P_IP, piece, header + count);
    }
}

void send_datagram(const u8* datagram, size_t length)
{
    if (!kernel_host.known) {
        if (kernel_host.waiting_count == 8) {
            peer_counts.frames_dropped++;
            return;
        }
        auto& slot = kernel_host.waiting[kernel_host.waiting_count++];
        memcpy(slot.bytes, datagram, length);
        slot.length = length;
        if (kernel_host.waiting_count == 1) {
            static const u8 unknown[ETH_ALEN] = {};
            send_arp(1, unknown, get32(datagram + 16), broadcast_mac);
        }
        return;
    }
    if (length <= link_mtu)
        send_frame(kernel_host.mac, ETH_P_IP, datagram, length);
    else
        send_fragments(datagram, length);
}

// Builds a datagram from the peer's address with a header of its own around `payload`.
void reply(u32 to, u8 protocol, const u8* payload, size_t length)
{
    static u8 datagram[largest_datagram];
    if (20 + length > sizeof datagram)
        return;
    memset(datagram, 0, 20);
    datagram[0] = 0x45;
    put16(datagram + 2, u16(20 + length));
    put16(datagram + 4, next_id++);
    datagram[8] = 64;
    datagram[9] = protocol;
    put32(datagram + 12, peer_ip);
    put32(datagram + 16, to);
    put16(datagram + 10, wire_checksum(datagram, 20));
    memcpy(datagram + 20, payload, length);
    if (protocol == IPPROTO_UDP) {
        put16(datagram + 26, 0);
        u16 sum = wire_checksum(datagram + 20, length, wire_pseudo_sum(datagram, length));
        put16(datagram + 26, sum ? sum : 0xffff);
    }
    send_datagram(datagram, 20 + length);
}

void answer_echo(u32 from, u8* icmp, size_t length)
{
    if (length < 8 || wire_sum(icmp, length) != 0xffff) {
        peer_counts.bad_transport_checksums++;
        return;
    }
    if (icmp[0] != 8)
        return;
    icmp[0] = 0;
    put16(icmp + 2, 0);
    put16(icmp + 2, wire_checksum(icmp, length));
    peer_counts.echoes_answered++;
    reply(from, IPPROTO_ICMP, icmp, length);
}

// A datagram that says "stall" stops the cable for half a second: frames wait in the kernel's queue,
// and with them the buffer space of their sender.
bool stalled = false;
struct stall_timer {
    kernel_timer timer;
} stall;

void end_stall(stall_timer&)
{
    stalled = false;
    netif_wake_queue(*eth0);
}

void discard(const u8* header, const u8* data, size_t length)
{
    if (length == 5 && !memcmp(data, "stall", 5)) {
        stalled = true;
        timer_init<end_stall>(stall.timer, stall);
        stall.timer.expires = jiffies + HZ / 2;
        add_timer(stall.timer);
        return;
    }
    if (length == 5 && !memcmp(data, "named", 4)) {
        peer_discards.named = data[4];
        return;
    }
    if (length == 0 || data[0] >= sizeof peer_discards.option_types)
        return;
    peer_discards.option_types[data[0]] = (header[0] & 15) > 5 ? header[20] : 0;
    peer_discards.count++;
}

void echo_datagram(const u8* header, u8* udp, size_t length)
{
    if (length < 8 || get16(udp + 4) != length) {
        peer_counts.frames_dropped++;
        return;
    }
    if (get16(udp + 6) && wire_sum(udp, length, wire_pseudo_sum(header, length)) != 0xffff) {
        peer_counts.bad_transport_checksums++;
        return;
    }
    if (get16(udp + 2) == 9)
        discard(header, udp + 8, length - 8);
    if (get16(udp + 2) != 7)
        return;
    u16 port = get16(udp);
    put16(udp, 7);
    put16(udp + 2, port);
    peer_counts.datagrams_echoed++;
    reply(get32(header + 12), IPPROTO_UDP, udp, length);
}

void deliver_locally(const u8* header, u8* payload, size_t length)
{
    if (header[9] == IPPROTO_ICMP)
        answer_echo(get32(header + 12), payload, length);
    else if (header[9] == IPPROTO_UDP)
        echo_datagram(header, payload, length);
}

// The peer answers as the gateway with the packet's header and eight bytes of its data.
void send_error(const u8* packet, size_t length, u8 type, u8 code, u16 mtu)
{
    size_t header = (packet[0] & 15) * 4;
    size_t quoted = min(length, header + 8);
    u8 icmp[8 + 68] = {type, code};
    put16(icmp + 6, mtu);
    memcpy(icmp + 8, packet, quoted);
    put16(icmp + 2, wire_checksum(icmp, 8 + quoted));
    reply(get32(packet + 12), IPPROTO_ICMP, icmp, 8 + quoted);
}

// Nobody is at that address, except one host, whose link is too narrow for larger packets with DF.
void unreachable(const u8* packet, size_t length)
{
    if (get32(packet + 16) == narrow_host) {
        if (length > narrow_mtu && get16(packet + 6) & IP_DF) {
            peer_counts.mtu_reports_sent++;
            send_error(packet, length, 3, 4, narrow_mtu);
        }
        return;
    }
    peer_counts.unreachables_sent++;
    send_error(packet, length, 3, 1, 0);
}

void take_fragment(const u8* packet, size_t header, size_t data_length)
{
    peer_counts.fragments_heard++;
    u16 id = get16(packet + 4);
    u32 source = get32(packet + 12);
    if (!reassembly.busy || reassembly.id != id || reassembly.source != source) {
        // A new datagram pushes out an unfinished one.
        memset(reassembly.units, 0, sizeof reassembly.units);
        reassembly.busy = true;
        reassembly.id = id;
        reassembly.source = source;
        reassembly.total = 0;
        reassembly.have = 0;
    }
    u16 field = get16(packet + 6);
    size_t offset = (field & IP_OFFSET) * 8;
    bool more = field & IP_MF;
    if (offset + data_length > largest_datagram || (more && data_length % 8)) {
        peer_counts.frames_dropped++;
        return;
    }
    if (offset == 0)
        memcpy(reassembly.header, packet, header);
    if (!more)
        reassembly.total = offset + data_length;
    memcpy(reassembly.payload + offset, packet + header, data_length);
    for (size_t unit = offset / 8; unit * 8 < offset + data_length; unit++) {
        if (!reassembly.units[unit])
            reassembly.have += min<size_t>(8, offset + data_length - unit * 8);
        reassembly.units[unit] = true;
    }
    if (!reassembly.total || reassembly.have < reassembly.total || !reassembly.units[0])
        return;
    reassembly.busy = false;
    peer_counts.datagrams_reassembled++;
    deliver_locally(reassembly.header, reassembly.payload, reassembly.total);
}

void take_ip(u8* packet, size_t length)
{
    if (length < 20 || (packet[0] >> 4) != 4) {
        peer_counts.frames_dropped++;
        return;
    }
    size_t header = (packet[0] & 15) * 4;
    size_t total = get16(packet + 2);
    if (header < 20 || total < header || total > length) {
        peer_counts.frames_dropped++;
        return;
    }
    if (wire_sum(packet, header) != 0xffff) {
        peer_counts.bad_ip_checksums++;
        return;
    }
    u32 destination = get32(packet + 16);
    if ((destination & 0xffffff00) == behind_network) {
        unreachable(packet, total);
        return;
    }
    if (destination != peer_ip)
        return;
    if (get16(packet + 6) & 0x3fff)
        take_fragment(packet, header, total - header);
    else
        deliver_locally(packet, packet + header, total - header);
}

void take_arp(const u8* arp, size_t length)
{
    if (length < 28 || get16(arp) != 1 || get16(arp + 2) != ETH_P_IP || arp[4] != 6 || arp[5] != 4) {
        peer_counts.frames_dropped++;
        return;
    }
    u16 operation = get16(arp + 6);
    if (operation == 1 && get32(arp + 24) == peer_ip) {
        // The asker's address is not taken from its request: the peer learns it by asking itself.
        peer_counts.arp_requests_answered++;
        send_arp(2, arp + 8, get32(arp + 14), arp + 8);
    } else if (operation == 2 && get32(arp + 24) == peer_ip) {
        peer_counts.arp_replies_heard++;
        memcpy(kernel_host.mac, arp + 8, ETH_ALEN);
        kernel_host.known = true;
        size_t count = kernel_host.waiting_count;
        kernel_host.waiting_count = 0;
        for (size_t i = 0; i < count; i++)
            send_datagram(kernel_host.waiting[i].bytes, kernel_host.waiting[i].length);
    }
}

int peer_receives(skb_ref& skb, netdevice& dev)
{
    if (stalled) {
        netif_stop_queue(dev);
        return 1;
    }
    static u8 frame[ETH_HLEN + 2 * link_mtu];
    size_t length = min<size_t>(skb->len, sizeof frame);
    memcpy(frame, skb->data, length);
    skb.reset();
    wire_capture(device_index, false, frame, length);
    if (length < ETH_HLEN) {
        peer_counts.frames_dropped++;
        return 0;
    }
    u16 type = get16(frame + 12);
    if (type == ETH_P_ARP)
        take_arp(frame + ETH_HLEN, length - ETH_HLEN);
    else if (type == ETH_P_IP)
        take_ip(frame + ETH_HLEN, length - ETH_HLEN);
    return 0;
}

void join_the_peer()
{
    eth0 = wire_device(kernel_mac, peer_receives);
    if (!eth0)
        printk("ether_peer: no device\n");
}
INITCALL(join_the_peer);

} // namespace
