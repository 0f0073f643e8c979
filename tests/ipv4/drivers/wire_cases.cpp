// Two Ethernet devices whose cables end in this driver: eth0 (10.0.2.15/16, with the router 10.0.2.2 in
// front of 10.7.0.0/16) and eth1 (10.5.0.1/16). The driver answers ARP for every other address of both
// links, feeds the receive path crafted frames and judges what the kernel sends back or on: bad headers
// and options, short ARP frames, redirects and reports of a smaller path MTU, forwarding between the
// two devices once the forwarding words are set, and floods that must stay within the reassembly,
// routing-cache and neighbour limits.

#include <asm/uaccess.h>
#include <kavro/abi/if.h>
#include <kavro/abi/route.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/net/ipv4/arp.h>
#include <kavro/net/ipv4/fib.h>
#include <kavro/net/ipv4/in_device.h>
#include <kavro/net/ipv4/ip.h>
#include <kavro/net/ipv4/route.h>
#include <kavro/net/ipv4/statistics.h>
#include <support/check.h>

#include "wire.h"

extern dst_cache_ops rt_dst_ops;

namespace {

constexpr u32 host_ip = 0x0a00020f;   // 10.0.2.15 on eth0
constexpr u32 router_ip = 0x0a000202; // 10.0.2.2
constexpr u32 other_router_ip = 0x0a000203;
constexpr u32 stranger_ip = 0x0a000204; // on the link, but not a router of ours
constexpr u32 remote_ip = 0x0a070009;   // 10.7.0.9, behind the router
constexpr u32 side_ip = 0x0a050001;     // 10.5.0.1 on eth1
constexpr u32 side_host_ip = 0x0a050009;
constexpr u32 link_mask = 0xffff0000;

constexpr u8 host_macs[2][ETH_ALEN] = {{0x02, 0x4b, 0x41, 0x56, 0x00, 0x01},
                                       {0x02, 0x4b, 0x41, 0x56, 0x00, 0x11}};

// Every far address has a hardware address made of its own last two bytes.
void far_mac(u32 ip, u8* mac)
{
    const u8 prefix[4] = {0x02, 0x46, 0x41, 0x52};
    memcpy(mac, prefix, 4);
    mac[4] = u8(ip >> 8);
    mac[5] = u8(ip);
}

netdevice* devices[2];

// Frames that the kernel sent, other than ARP, kept for the cases to look at.
struct heard_frame {
    u8 bytes[1600];
    size_t length;
};

struct {
    heard_frame frames[16];
    size_t count;
} heard[2];

// The IP packets heard on a device since the last look.
size_t heard_count(int device)
{
    return heard[device].count;
}

u8* heard_packet(int device, size_t index)
{
    return heard[device].frames[index].bytes + ETH_HLEN;
}

size_t heard_length(int device, size_t index)
{
    return heard[device].frames[index].length - ETH_HLEN;
}

void forget_heard()
{
    heard[0].count = heard[1].count = 0;
}

// The host's own address on a device.
u32 own_ip(int device)
{
    return device == 0 ? host_ip : side_ip;
}

// A frame from the far address `from` to the kernel's device, of type `type`.
void send_from(int device, u32 from, u16 type, const u8* payload, size_t length)
{
    u8 mac[ETH_ALEN];
    far_mac(from, mac);
    wire_send(*devices[device], u8(device), host_macs[device], mac, type, payload, length);
}

// An ARP request from the far address `asker` for the host's address on the device.
void far_arp_request(int device, u32 asker, u8* arp)
{
    u8 mac[ETH_ALEN];
    far_mac(asker, mac);
    wire_arp(arp, 1, mac, asker, nullptr, own_ip(device));
}

void answer_arp(int device, const u8* arp)
{
    u32 target = get32(arp + 24);
    if (get16(arp + 6) != 1 || target == own_ip(device))
        return;
    u8 mac[ETH_ALEN];
    far_mac(target, mac);
    u8 reply[wire_arp_length];
    wire_arp(reply, 2, mac, target, arp + 8, get32(arp + 14));
    wire_send(*devices[device], u8(device), arp + 8, mac, ETH_P_ARP, reply, sizeof reply);
}

template <int device>
int far_end_receives(skb_ref& skb, netdevice&)
{
    size_t length = min<size_t>(skb->len, sizeof(heard_frame::bytes));
    const u8* frame = skb->data;
    wire_capture(u8(device), false, frame, length);
    if (length >= ETH_HLEN + 28 && get16(frame + 12) == ETH_P_ARP)
        answer_arp(device, frame + ETH_HLEN);
    else if (heard[device].count < 16) {
        heard_frame& kept = heard[device].frames[heard[device].count++];
        memcpy(kept.bytes, frame, length);
        kept.length = length;
    }
    skb.reset();
    return 0;
}

void settle(int ticks = 2)
{
    current->state = task_state::uninterruptible;
    schedule_timeout(ticks);
}

struct packet_fields {
    u32 source = router_ip;
    u32 destination = host_ip;
    u8 ttl = 64;
    u8 tos = 0;
    u16 id = 0x1234;
    u16 frag = 0; // the flags and offset word
    u8 protocol = 1;
    const u8* options = nullptr;
    size_t options_length = 0;
    const u8* payload = nullptr;
    size_t payload_length = 0;
};

// Lays the packet out in `into`; returns its length.
size_t build_packet(const packet_fields& fields, u8* into)
{
    size_t header = 20 + ((fields.options_length + 3) & ~size_t(3));
    memset(into, 0, header);
    into[0] = u8(0x40 | header / 4);
    into[1] = fields.tos;
    put16(into + 2, u16(header + fields.payload_length));
    put16(into + 4, fields.id);
    put16(into + 6, fields.frag);
    into[8] = fields.ttl;
    into[9] = fields.protocol;
    put32(into + 12, fields.source);
    put32(into + 16, fields.destination);
    if (fields.options_length)
        memcpy(into + 20, fields.options, fields.options_length);
    put16(into + 10, wire_checksum(into, header));
    if (fields.payload_length)
        memcpy(into + header, fields.payload, fields.payload_length);
    return header + fields.payload_length;
}

void send_packet(int device, const packet_fields& fields, u32 link_source = router_ip)
{
    static u8 packet[1600];
    size_t length = build_packet(fields, packet);
    send_from(device, link_source, ETH_P_IP, packet, length);
}

// An ICMP echo request of `data` bytes, summed.
size_t echo_request(u8* into, size_t data, u16 sequence)
{
    memset(into, 0, 8);
    into[0] = 8;
    put16(into + 4, 0x77);
    put16(into + 6, sequence);
    for (size_t i = 0; i < data; i++)
        into[8 + i] = u8(i);
    put16(into + 2, wire_checksum(into, 8 + data));
    return 8 + data;
}

long ip_counter(u32 ip_counters::* field)
{
    return long(ip_statistics.copies[0].*field) + ip_statistics.copies[1].*field;
}

long icmp_counter(u32 icmp_counters::* field)
{
    return long(icmp_statistics.copies[0].*field) + icmp_statistics.copies[1].*field;
}

int request_of(unsigned command, const char* name, u32 address)
{
    ifreq r{};
    strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    auto& in = reinterpret_cast<sockaddr_in&>(r.ifr_addr);
    in = sockaddr_in{.sin_addr = address};
    kernel_access_guard kernel;
    return devinet_ioctl(command, as_user_ptr(&r));
}

int bring_up(const char* name)
{
    ifreq r{};
    strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    kernel_access_guard kernel;
    if (int error = dev_ioctl(SIOCGIFFLAGS, as_user_ptr(&r)))
        return error;
    r.ifr_flags |= IFF_UP;
    return dev_ioctl(SIOCSIFFLAGS, as_user_ptr(&r));
}

int set_mtu(const char* name, int mtu)
{
    ifreq r{};
    strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    r.ifr_mtu = mtu;
    kernel_access_guard kernel;
    return dev_ioctl(SIOCSIFMTU, as_user_ptr(&r));
}

bool configure_links()
{
    devices[0] = wire_device(host_macs[0], far_end_receives<0>);
    devices[1] = wire_device(host_macs[1], far_end_receives<1>);
    if (!CHECK(devices[0] && devices[1]))
        return false;
    CHECK_EQ(request_of(SIOCSIFADDR, "eth0", host_ip), 0);
    CHECK_EQ(request_of(SIOCSIFNETMASK, "eth0", link_mask), 0);
    CHECK_EQ(request_of(SIOCSIFADDR, "eth1", side_ip), 0);
    CHECK_EQ(request_of(SIOCSIFNETMASK, "eth1", link_mask), 0);
    CHECK_EQ(bring_up("eth0"), 0);
    CHECK_EQ(bring_up("eth1"), 0);
    rtentry route = {};
    route.rt_dst = sockaddr_in{};
    route.rt_genmask = sockaddr_in{};
    route.rt_gateway = sockaddr_in{.sin_addr = router_ip};
    route.rt_flags = RTF_UP | RTF_GATEWAY;
    kernel_access_guard kernel;
    CHECK_EQ(ip_rt_ioctl(SIOCADDRT, as_user_ptr(&route)), 0);
    return true;
}

// The heard packet that is an ICMP message of this type, or null.
const u8* heard_icmp(int device, u8 type)
{
    for (size_t i = 0; i < heard_count(device); i++) {
        const u8* packet = heard_packet(device, i);
        size_t header = (packet[0] & 15) * 4;
        if (packet[9] == 1 && heard_length(device, i) >= header + 8 && packet[header] == type)
            return packet;
    }
    return nullptr;
}

// Each crafted packet of options to this host: the answer it gets, and how the header errors grow.
struct crafted_case {
    const char* what;
    u8 options[12];
    size_t options_length;
    u8 answer; // the type of ICMP message
    long header_errors;
};

void crafted_packets()
{
    const crafted_case cases[] = {
        {"no options", {}, 0, 0, 0},
        {"record route with room", {7, 7, 4}, 7, 0, 0},
        {"record route whose pointer is below its data", {7, 7, 3}, 7, 12, 1},
        {"an option whose length byte is missing", {1, 1, 1, 7}, 4, 12, 1},
        {"an option longer than the options", {7, 12, 4}, 4, 12, 1},
        {"an option length below two", {7, 1, 4, 0}, 4, 12, 1},
        {"timestamps only", {68, 12, 5, 0}, 12, 0, 0},
        {"timestamps with addresses", {68, 12, 5, 1}, 12, 0, 0},
        {"timestamps that overflow their count", {68, 4, 5, 0xf0}, 4, 12, 1},
        {"a router alert", {148, 4, 0, 0}, 4, 0, 0},
        {"an unknown option", {0x99, 4, 0, 0}, 4, 0, 0},
        {"the end of the list, then junk", {0, 0x55, 0x55, 0x55}, 4, 0, 0},
    };
    for (const crafted_case& c : cases) {
        forget_heard();
        u8 request[16];
        size_t request_length = echo_request(request, 8, 1);
        packet_fields fields = {.options = c.options,
                                .options_length = c.options_length,
                                .payload = request,
                                .payload_length = request_length};
        static u8 packet[128];
        size_t length = build_packet(fields, packet);
        long errors = ip_counter(&ip_counters::InHdrErrors);
        send_from(0, router_ip, ETH_P_IP, packet, length);
        // Errors to one host are limited in rate; each case waits out the limit.
        settle(HZ);
        if (!CHECK_EQ(ip_counter(&ip_counters::InHdrErrors) - errors, c.header_errors))
            NOTE(c.what);
        const u8* answer = heard_icmp(0, c.answer);
        if (!CHECK(answer)) {
            NOTE(c.what);
            continue;
        }
        size_t header = (answer[0] & 15) * 4;
        CHECK_EQ(wire_sum(answer, header), 0xffff);
        CHECK_EQ(get32(answer + 16), router_ip);
        if (c.answer == 12) {
            // The problem points into the options, and the whole bad header is quoted.
            CHECK_GE(answer[header + 4], 20);
            CHECK_EQ(memcmp(answer + header + 8, packet, 20), 0);
        }
        if (c.answer == 0 && c.options[0] == 7) {
            // The reply records its own way back.
            CHECK_EQ(header, 28u);
            CHECK_EQ(answer[20], 7);
            CHECK_EQ(get32(answer + 23), host_ip);
        }
    }
}

// An echo answers timestamps whose slots name their hosts: it stamps its own slot, the last one too,
// and leaves another host's alone.
void prespecified_timestamps()
{
    struct {
        const char* what;
        u32 slots[3];
        size_t count;
        u8 pointer; // of the answer
    } cases[] = {
        {"this host in the last slot", {host_ip, host_ip}, 2, 21},
        {"another host next", {host_ip, router_ip, host_ip}, 3, 13},
    };
    for (auto& c : cases) {
        forget_heard();
        u8 options[28] = {68, u8(4 + 8 * c.count), 5, 3};
        for (size_t i = 0; i < c.count; i++)
            put32(options + 4 + 8 * i, c.slots[i]);
        u8 request[16];
        size_t request_length = echo_request(request, 8, 2);
        send_packet(0, {.options = options,
                        .options_length = 4 + 8 * c.count,
                        .payload = request,
                        .payload_length = request_length});
        settle(HZ);
        const u8* answer = heard_icmp(0, 0);
        if (!CHECK(answer)) {
            NOTE(c.what);
            continue;
        }
        CHECK_EQ(answer[20], 68);
        if (!CHECK_EQ(answer[22], c.pointer))
            NOTE(c.what);
        CHECK_EQ(wire_sum(answer, (answer[0] & 15) * 4), 0xffff);
    }
}

// ARP frames cut short of the addresses that their header announces are dropped unread.
void short_arp_frames()
{
    struct {
        const char* what;
        u8 hardware_length;
        size_t length;
        bool answered;
    } cases[] = {
        {"whole", 6, 28, true},
        {"one byte short", 6, 27, false},
        {"long addresses in a short frame", 16, 28, false},
        {"only the fixed part", 6, 8, false},
    };
    u32 asker = 0x0a000a01;
    for (auto& c : cases) {
        forget_heard();
        u8 arp[46] = {};
        far_arp_request(0, asker, arp);
        arp[4] = c.hardware_length;
        // The frame itself is no longer than the packet, so nothing behind it can be read.
        static u8 frame[ETH_HLEN + 46];
        memcpy(frame, host_macs[0], ETH_ALEN);
        far_mac(asker, frame + 6);
        put16(frame + 12, ETH_P_ARP);
        memcpy(frame + ETH_HLEN, arp, c.length);
        wire_deliver(*devices[0], 0, frame, ETH_HLEN + c.length);
        settle();
        bool replied = false;
        for (size_t i = 0; i < wire_capture_count; i++) {
            const wire_capture_record& record = wire_capture_records[i];
            const u8* sent = wire_capture_bytes + record.offset;
            replied |= !record.to_kernel && get16(sent + 12) == ETH_P_ARP &&
                       get16(sent + ETH_HLEN + 6) == 2 && get32(sent + ETH_HLEN + 24) == asker;
        }
        if (!CHECK_EQ(replied, c.answered))
            NOTE(c.what);
        ip_address key = asker;
        ref<neighbour> n = neigh_lookup(arp_tbl, &key, *devices[0]);
        if (!CHECK_EQ(bool(n), c.answered))
            NOTE(c.what);
        asker++;
    }
}

rt_cache_entry* route_to(u32 destination)
{
    rt_cache_entry* route = nullptr;
    CHECK_EQ(ip_route_output(route, destination, 0, 0, 0), 0);
    return route;
}

u32 gateway_to(u32 destination)
{
    rt_cache_entry* route = route_to(destination);
    if (!route)
        return 0;
    u32 gateway = route->rt_gateway;
    ref_release(*route);
    return gateway;
}

u32 path_mtu_to(u32 destination)
{
    rt_cache_entry* route = route_to(destination);
    if (!route)
        return 0;
    u32 mtu = route->pmtu;
    ref_release(*route);
    return mtu;
}

// An ICMP error from `from` on the device that quotes a UDP packet this host sent to `destination`,
// of `quoted_length` bytes in all.
void send_error(u32 from, u8 type, u8 code, u32 word, u32 destination, int device = 0,
                u16 quoted_length = 1400)
{
    u8 quoted_payload[8] = {0x12, 0x34, 0x00, 0x07, 0, 16, 0, 0};
    u8 quoted[28];
    build_packet({.source = own_ip(device),
                  .destination = destination,
                  .frag = IP_DF,
                  .protocol = 17,
                  .payload = quoted_payload,
                  .payload_length = 8},
                 quoted);
    // The quoted header tells the length of the whole packet that was refused.
    put16(quoted + 2, quoted_length);
    put16(quoted + 10, 0);
    put16(quoted + 10, wire_checksum(quoted, 20));
    u8 icmp[8 + 28] = {type, code};
    put32(icmp + 4, word);
    memcpy(icmp + 8, quoted, sizeof quoted);
    put16(icmp + 2, wire_checksum(icmp, sizeof icmp));
    send_packet(
        device,
        {.source = from, .destination = own_ip(device), .payload = icmp, .payload_length = sizeof icmp},
        from);
    settle();
}

void redirects()
{
    CHECK_EQ(gateway_to(remote_ip), router_ip);
    long heard_redirects = icmp_counter(&icmp_counters::InRedirects);
    // The new gateway is taken only once its hardware address is known.
    u8 arp[wire_arp_length];
    far_arp_request(0, other_router_ip, arp);
    send_from(0, other_router_ip, ETH_P_ARP, arp, sizeof arp);
    settle();
    // From a host that is not the route's gateway, and to a multicast gateway: both ignored.
    send_error(stranger_ip, 5, 1, other_router_ip, remote_ip);
    CHECK_EQ(gateway_to(remote_ip), router_ip);
    send_error(router_ip, 5, 1, 0xe0000005, remote_ip);
    CHECK_EQ(gateway_to(remote_ip), router_ip);
    // From the gateway itself, to another router on the link: taken.
    send_error(router_ip, 5, 1, other_router_ip, remote_ip);
    CHECK_EQ(gateway_to(remote_ip), other_router_ip);
    CHECK_EQ(icmp_counter(&icmp_counters::InRedirects) - heard_redirects, 3);
    // Other destinations keep the old gateway.
    CHECK_EQ(gateway_to(remote_ip + 1), router_ip);
}

void path_mtu_reports()
{
    u32 far = remote_ip + 2;
    CHECK_EQ(path_mtu_to(far), 1500u);
    send_error(router_ip, 3, 4, 1000, far);
    CHECK_EQ(path_mtu_to(far), 1000u);
    // Below the least that every path carries, the report is taken as that least, and locked.
    send_error(router_ip, 3, 4, 296, far);
    CHECK_EQ(path_mtu_to(far), 552u);
    send_error(router_ip, 3, 4, 1200, far);
    CHECK_EQ(path_mtu_to(far), 552u);

    // On a link that is already smaller than that least, a report never raises the path's MTU.
    CHECK_EQ(set_mtu("eth1", 296), 0);
    rt_cache_schedule_flush(0);
    CHECK_EQ(path_mtu_to(side_host_ip), 296u);
    send_error(side_host_ip, 3, 4, 200, side_host_ip, 1, 296);
    CHECK_EQ(path_mtu_to(side_host_ip), 296u);
    CHECK_EQ(set_mtu("eth1", 1500), 0);
    rt_cache_schedule_flush(0);
}

void set_forwarding(int on)
{
    inet_conf_global.forward = on;
    for (netdevice* dev : devices) {
        if (ref<in_device> in_dev = in_dev_get(*dev))
            in_dev->config.forward = on;
    }
    rt_cache_schedule_flush(0);
}

// A datagram of `length` bytes of UDP, counted, for forwarding.
size_t udp_payload(u8* into, size_t length)
{
    put16(into, 1000);
    put16(into + 2, 2000);
    put16(into + 4, u16(length));
    put16(into + 6, 0);
    for (size_t i = 8; i < length; i++)
        into[i] = u8(i * 3);
    return length;
}

// Whether the kernel's device answered an ARP request for `target` on behalf of `asker`.
bool answered_for(u32 target, u32 asker)
{
    for (size_t i = 0; i < wire_capture_count; i++) {
        const wire_capture_record& record = wire_capture_records[i];
        const u8* sent = wire_capture_bytes + record.offset;
        if (!record.to_kernel && record.device == 0 && get16(sent + 12) == ETH_P_ARP &&
            get16(sent + ETH_HLEN + 6) == 2 && get32(sent + ETH_HLEN + 14) == target &&
            get32(sent + ETH_HLEN + 24) == asker && memcmp(sent + ETH_HLEN + 8, host_macs[0], ETH_ALEN) == 0)
            return true;
    }
    return false;
}

// A broadcast request for a host behind the other device is answered for it after a delay, and the
// device's record is not held once the answer has gone.
void proxy_arp()
{
    ref<in_device> in_dev = in_dev_get(*devices[0]);
    if (!CHECK(in_dev))
        return;
    in_dev->config.proxy_arp_on = 1;
    int references = in_dev->refcnt.value();
    u32 asker = 0x0a000232;
    u8 frame[60] = {};
    memset(frame, 0xff, ETH_ALEN);
    far_mac(asker, frame + 6);
    put16(frame + 12, ETH_P_ARP);
    u8* arp = frame + ETH_HLEN;
    put16(arp, 1);
    put16(arp + 2, ETH_P_IP);
    arp[4] = 6;
    arp[5] = 4;
    put16(arp + 6, 1);
    far_mac(asker, arp + 8);
    put32(arp + 14, asker);
    put32(arp + 24, side_host_ip);
    wire_deliver(*devices[0], 0, frame, sizeof frame);
    settle(2 * HZ);
    CHECK(answered_for(side_host_ip, asker));
    CHECK_EQ(in_dev->refcnt.value(), references);
    in_dev->config.proxy_arp_on = 0;
}

void forwarding()
{
    set_forwarding(1);
    static u8 data[1480];

    // Passed on with one hop less and a header sum that still holds.
    forget_heard();
    long forwarded = ip_counter(&ip_counters::ForwDatagrams);
    size_t length = udp_payload(data, 100);
    send_packet(0, {.source = remote_ip,
                    .destination = side_host_ip,
                    .ttl = 9,
                    .protocol = 17,
                    .payload = data,
                    .payload_length = length});
    settle();
    CHECK_EQ(ip_counter(&ip_counters::ForwDatagrams) - forwarded, 1);
    if (CHECK_EQ(heard_count(1), 1u)) {
        const u8* out = heard_packet(1, 0);
        CHECK_EQ(out[8], 8);
        CHECK_EQ(wire_sum(out, 20), 0xffff);
        CHECK_EQ(get32(out + 12), remote_ip);
        CHECK_EQ(memcmp(out + 20, data, length), 0);
        u8 expected_mac[ETH_ALEN];
        far_mac(side_host_ip, expected_mac);
        CHECK_EQ(memcmp(heard[1].frames[0].bytes, expected_mac, ETH_ALEN), 0);
    }

    // The last hop: time exceeded goes back to the sender, quoting the header.
    forget_heard();
    long exceeded = icmp_counter(&icmp_counters::OutTimeExcds);
    send_packet(0, {.source = remote_ip,
                    .destination = side_host_ip,
                    .ttl = 1,
                    .protocol = 17,
                    .payload = data,
                    .payload_length = length});
    settle();
    CHECK_EQ(heard_count(1), 0u);
    CHECK_EQ(icmp_counter(&icmp_counters::OutTimeExcds) - exceeded, 1);
    if (const u8* answer = heard_icmp(0, 11); CHECK(answer)) {
        CHECK_EQ(answer[21], 0);
        CHECK_EQ(get32(answer + 16), remote_ip);
        CHECK_EQ(get32(answer + 28 + 16), side_host_ip);
        CHECK_EQ(wire_sum(answer + 20, get16(answer + 2) - 20), 0xffff);
    }

    // No error answers an ICMP error, nor an ICMP packet too short to tell its type.
    struct {
        const char* what;
        u8 payload[8];
        size_t length;
        bool answered;
    } quoted_icmp[] = {
        {"an echo request", {8, 0, 0xf7, 0xff, 0, 0, 0, 0}, 8, true},
        {"an error", {3, 1, 0xfc, 0xfe, 0, 0, 0, 0}, 8, false},
        {"a type beyond the known", {40, 0, 0xd7, 0xff, 0, 0, 0, 0}, 8, false},
        {"no type byte at all", {}, 0, false},
    };
    for (auto& c : quoted_icmp) {
        forget_heard();
        send_packet(0, {.source = remote_ip,
                        .destination = side_host_ip,
                        .ttl = 1,
                        .protocol = 1,
                        .payload = c.payload,
                        .payload_length = c.length});
        settle(HZ);
        if (!CHECK_EQ(heard_icmp(0, 11) != nullptr, c.answered))
            NOTE(c.what);
    }

    // A bad header sum is dropped before anything else looks at it.
    forget_heard();
    long header_errors = ip_counter(&ip_counters::InHdrErrors);
    static u8 packet[1600];
    size_t packet_length = build_packet({.source = remote_ip,
                                         .destination = side_host_ip,
                                         .protocol = 17,
                                         .payload = data,
                                         .payload_length = length},
                                        packet);
    packet[10] ^= 1;
    send_from(0, router_ip, ETH_P_IP, packet, packet_length);
    settle();
    CHECK_EQ(ip_counter(&ip_counters::InHdrErrors) - header_errors, 1);
    CHECK_EQ(heard_count(0) + heard_count(1), 0u);

    // A frame for another station's hardware address is not routed.
    forget_heard();
    packet[10] ^= 1;
    {
        static u8 frame[ETH_HLEN + 1600];
        far_mac(0x0a000299, frame);
        far_mac(router_ip, frame + 6);
        put16(frame + 12, ETH_P_IP);
        memcpy(frame + ETH_HLEN, packet, packet_length);
        wire_deliver(*devices[0], 0, frame, ETH_HLEN + packet_length);
        settle();
    }
    CHECK_EQ(heard_count(1), 0u);

    // Too big for the next link: refused with DF, cut in pieces without.
    CHECK_EQ(set_mtu("eth1", 1000), 0);
    forget_heard();
    long failed = ip_counter(&ip_counters::FragFails);
    length = udp_payload(data, 1400);
    send_packet(0, {.source = remote_ip,
                    .destination = side_host_ip,
                    .frag = IP_DF,
                    .protocol = 17,
                    .payload = data,
                    .payload_length = length});
    settle();
    CHECK_EQ(heard_count(1), 0u);
    CHECK_EQ(ip_counter(&ip_counters::FragFails) - failed, 1);
    if (const u8* answer = heard_icmp(0, 3); CHECK(answer)) {
        CHECK_EQ(answer[21], 4);
        // The next hop's MTU lies in the last two bytes of the second word.
        CHECK_EQ(get16(answer + 24), 0);
        CHECK_EQ(get16(answer + 26), 1000);
    }

    forget_heard();
    long created = ip_counter(&ip_counters::FragCreates);
    send_packet(0, {.source = remote_ip,
                    .destination = side_host_ip,
                    .protocol = 17,
                    .payload = data,
                    .payload_length = length});
    settle();
    CHECK_EQ(ip_counter(&ip_counters::FragCreates) - created, 2);
    if (CHECK_EQ(heard_count(1), 2u)) {
        static u8 whole[1480];
        size_t covered = 0;
        for (size_t i = 0; i < 2; i++) {
            const u8* piece = heard_packet(1, i);
            size_t total = get16(piece + 2);
            CHECK_LE(total, 1000u);
            CHECK_EQ(wire_sum(piece, 20), 0xffff);
            CHECK_EQ(piece[8], 63);
            u16 field = get16(piece + 6);
            size_t offset = (field & IP_OFFSET) * 8;
            if (field & IP_MF)
                CHECK_EQ((total - 20) % 8, 0u);
            if (CHECK_LE(offset + total - 20, sizeof whole))
                memcpy(whole + offset, piece + 20, total - 20);
            covered += total - 20;
        }
        CHECK_EQ(covered, length);
        CHECK_EQ(memcmp(whole, data, length), 0);
    }
    CHECK_EQ(set_mtu("eth1", 1500), 0);

    // Record route takes the address of the way out.
    forget_heard();
    const u8 record[] = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    length = udp_payload(data, 40);
    send_packet(0, {.source = remote_ip,
                    .destination = side_host_ip,
                    .protocol = 17,
                    .options = record,
                    .options_length = sizeof record,
                    .payload = data,
                    .payload_length = length});
    settle();
    if (CHECK_EQ(heard_count(1), 1u)) {
        const u8* out = heard_packet(1, 0);
        CHECK_EQ(out[0], 0x48);
        CHECK_EQ(out[22], 8);
        CHECK_EQ(get32(out + 23), side_ip);
        CHECK_EQ(get32(out + 27), 0u);
        CHECK_EQ(wire_sum(out, 32), 0xffff);
    }
    proxy_arp();
    set_forwarding(0);
}

// More unfinished datagrams than reassembly may hold: the oldest go, the newest can still finish.
void reassembly_flood()
{
    static u8 datagram[8 + 2 * 1480];
    constexpr size_t data = 2 * 1480 - 8;
    constexpr u16 count = 400;
    long asked = ip_counter(&ip_counters::ReasmReqds);
    for (u16 id = 1; id <= count; id++) {
        echo_request(datagram, data, id);
        send_packet(0, {.id = u16(0x4000 + id), .frag = IP_MF, .payload = datagram, .payload_length = 1480});
        if (id % 16 == 0)
            settle(1);
    }
    settle();
    CHECK_EQ(ip_counter(&ip_counters::ReasmReqds) - asked, count);

    forget_heard();
    long whole = ip_counter(&ip_counters::ReasmOKs);
    echo_request(datagram, data, count);
    send_packet(
        0, {.id = u16(0x4000 + count), .frag = 1480 / 8, .payload = datagram + 1480, .payload_length = 1480});
    settle();
    CHECK_EQ(ip_counter(&ip_counters::ReasmOKs) - whole, 1);
    CHECK(heard_icmp(0, 0));
    // The oldest was pushed out to make room.
    echo_request(datagram, data, 1);
    send_packet(0, {.id = 0x4001, .frag = 1480 / 8, .payload = datagram + 1480, .payload_length = 1480});
    settle();
    CHECK_EQ(ip_counter(&ip_counters::ReasmOKs) - whole, 1);
}

// Askers from more on-link addresses than the neighbour table may hold.
void neighbour_flood()
{
    for (u32 i = 0; i < 1500; i++) {
        u32 asker = 0x0a001000 + i;
        u8 arp[wire_arp_length];
        far_arp_request(0, asker, arp);
        send_from(0, asker, ETH_P_ARP, arp, sizeof arp);
        if (i % 16 == 0)
            settle(1);
    }
    settle();
    CHECK_LE(arp_tbl.entries, arp_tbl.gc_thresh3);
    CHECK_GT(arp_tbl.entries, arp_tbl.gc_thresh2);
}

// Senders from more addresses than the routing cache may hold.
void route_cache_flood()
{
    u8 datagram[16];
    udp_payload(datagram, 16);
    put16(datagram + 2, 9); // nobody listens there
    for (u32 i = 0; i < 10000; i++) {
        send_packet(0, {.source = 0x0a400000 + i, .protocol = 17, .payload = datagram, .payload_length = 16});
        if (i % 16 == 0)
            settle(1);
    }
    settle();
    CHECK_LE(rt_dst_ops.entries.value(), int(16 * rt_dst_ops.gc_thresh));
    CHECK_GT(rt_dst_ops.entries.value(), int(rt_dst_ops.gc_thresh));
}

void run_wire_cases()
{
    if (configure_links()) {
        crafted_packets();
        prespecified_timestamps();
        short_arp_frames();
        redirects();
        path_mtu_reports();
        forwarding();
        reassembly_flood();
        neighbour_flood();
        route_cache_flood();
    }
    checks_done();
}
INITCALL(run_wire_cases);

} // namespace
