// Ethernet test devices whose cable ends in this test driver, and a capture of every frame that crosses
// them, in both directions, which the scenario turns into a file for a packet decoder.
//
// The capture lies in plain C symbols, so that the scenario can find it by name.
#pragma once

#include <kavro/core/timer.h>
#include <kavro/lib/string.h>
#include <kavro/net/ethernet.h>
#include <kavro/net/softnet.h>

struct wire_capture_record {
    u32 ticks;
    u32 offset; // in wire_capture_bytes
    u16 length;
    u8 device; // the index of the test device
    u8 to_kernel;
};

inline constexpr size_t wire_capture_slots = 4096;
inline constexpr size_t wire_capture_size = 1 << 20;

extern "C" {
// Frames beyond the capture's room are counted but not kept.
inline wire_capture_record wire_capture_records[wire_capture_slots];
inline u8 wire_capture_bytes[wire_capture_size];
inline u32 wire_capture_count;
inline u32 wire_capture_used;
inline u32 wire_capture_lost;
}

inline void wire_capture(u8 device, bool to_kernel, const u8* frame, size_t length)
{
    if (wire_capture_count == wire_capture_slots || wire_capture_used + length > wire_capture_size) {
        wire_capture_lost++;
        return;
    }
    wire_capture_records[wire_capture_count++] = {jiffies, wire_capture_used, u16(length), device, to_kernel};
    memcpy(wire_capture_bytes + wire_capture_used, frame, length);
    wire_capture_used += u32(length);
}

// Byte access in network order, without the kernel's header records.
inline u16 get16(const u8* at)
{
    return u16(at[0] << 8 | at[1]);
}

inline u32 get32(const u8* at)
{
    return u32(at[0]) << 24 | u32(at[1]) << 16 | u32(at[2]) << 8 | at[3];
}

inline void put16(u8* at, u16 value)
{
    at[0] = u8(value >> 8);
    at[1] = u8(value);
}

inline void put32(u8* at, u32 value)
{
    put16(at, u16(value >> 16));
    put16(at + 2, u16(value));
}

// The one's complement sum, folded, of `length` bytes taken as big-endian words, on top of `sum`.
inline u16 wire_sum(const u8* bytes, size_t length, u32 sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += get16(bytes + i);
    if (length & 1)
        sum += u32(bytes[length - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

// What belongs in a checksum field: the complement of the sum with that field at zero.
inline u16 wire_checksum(const u8* bytes, size_t length, u32 sum = 0)
{
    return u16(~wire_sum(bytes, length, sum));
}

// The pseudo-header's part of a UDP or TCP sum.
inline u32 wire_pseudo_sum(const u8* ip_header, size_t transport_length)
{
    return u32(get16(ip_header + 12)) + get16(ip_header + 14) + get16(ip_header + 16) +
           get16(ip_header + 18) + ip_header[9] + u32(transport_length);
}

// Hands a whole frame to the kernel as the device's hardware would.
inline void wire_deliver(netdevice& dev, u8 device, const u8* frame, size_t length)
{
    wire_capture(device, true, frame, length);
    skb_ref skb = alloc_skb(length + 2, MEM_ATOMIC);
    if (!skb)
        return;
    skb_reserve(*skb, 2);
    memcpy(skb_put(*skb, length), frame, length);
    skb->dev = &dev;
    skb->protocol = eth_type_trans(*skb, dev);
    netif_rx(move(skb));
}

inline constexpr size_t wire_least_frame = 60; // what Ethernet carries at the least, padded
inline constexpr size_t wire_largest_payload = 1600;

// A frame from `from` to `to`, padded to the least that Ethernet carries, handed to the kernel.
inline void wire_send(netdevice& dev, u8 device, const u8* to, const u8* from, u16 type, const u8* payload,
                      size_t length)
{
    static u8 frame[ETH_HLEN + wire_largest_payload];
    memcpy(frame, to, ETH_ALEN);
    memcpy(frame + ETH_ALEN, from, ETH_ALEN);
    put16(frame + 2 * ETH_ALEN, type);
    memcpy(frame + ETH_HLEN, payload, length);
    size_t frame_length = ETH_HLEN + length;
    if (frame_length < wire_least_frame) {
        memset(frame + frame_length, 0, wire_least_frame - frame_length);
        frame_length = wire_least_frame;
    }
    wire_deliver(dev, device, frame, frame_length);
}

inline constexpr size_t wire_arp_length = 28; // for IPv4 over Ethernet

// Lays out an ARP message for IPv4 over Ethernet; a null `target_mac` is all zeros.
inline void wire_arp(u8* arp, u16 operation, const u8* sender_mac, u32 sender_ip, const u8* target_mac,
                     u32 target_ip)
{
    put16(arp, 1);
    put16(arp + 2, ETH_P_IP);
    arp[4] = ETH_ALEN;
    arp[5] = 4;
    put16(arp + 6, operation);
    memcpy(arp + 8, sender_mac, ETH_ALEN);
    put32(arp + 14, sender_ip);
    if (target_mac)
        memcpy(arp + 18, target_mac, ETH_ALEN);
    else
        memset(arp + 18, 0, ETH_ALEN);
    put32(arp + 24, target_ip);
}

// Registers and opens an Ethernet device whose frames go to `transmit`.
inline netdevice* wire_device(const u8* address, int (*transmit)(skb_ref& skb, netdevice& dev))
{
    netdevice* dev = init_etherdev(nullptr, 0);
    if (!dev)
        return nullptr;
    memcpy(dev->dev_addr, address, ETH_ALEN);
    dev->hard_start_xmit = transmit;
    return dev;
}
