// The system and an independent TCP/IP stack on the two ends of the Ethernet test device: each finds the
// other's hardware address only by asking, each pings the other, and datagrams of sizes around the MTU,
// and beyond it in fragments, go both ways and arrive intact. A packet decoder reads the capture of the
// cable and finds every checksum good.
#include "capture.h"

#include <tcp/independent_stack.h>

#include <cstdio>

extern "C" {
#include <lwip/inet_chksum.h>
#include <lwip/raw.h>
#include <lwip/udp.h>
}

namespace {

using namespace wire;

// These two ports must match echo_port and own_port in the guest program, which is built
// separately.
inline constexpr u16 echo_port = 7;
inline constexpr u16 system_port = 4000;
inline constexpr u16 ping_identifier = 0x5a17;
// With the 8 bytes of ICMP header, 1472 just fills the 1480 bytes that one frame has for IP
// payload, and 1473 needs a second fragment. The first size fits one packet, so the ping that has
// to wait for the ARP answer is not a fragmented one.
inline constexpr size_t ping_sizes[] = {56, 1472, 1473, 2000, 8000};

// As the guest program makes them, and checks them.
u8 pattern_byte(size_t at, size_t size, u8 seed)
{
    // Seed 0 marks the guest's datagrams, 1 the stack's answers and 2 the stack's pings, so data
    // merely sent back unchanged does not pass for an answer. Byte 0 of 1472 is 192 with seed 0
    // and 37 with seed 1. A fragment put 1480 bytes out of place shifts the values by 40 and so
    // shows.
    return u8(at * 13 + size + seed * 101);
}

// A pbuf may be a chain, as after reassembly, so this copies by tot_len and not from the first
// piece alone. The caller still has to free `p`.
bytes bytes_of(const pbuf* p)
{
    bytes whole(p->tot_len, '\0');
    pbuf_copy_partial(p, whole.data(), p->tot_len, 0);
    return whole;
}

// Null when the allocation fails. The caller owns the result and frees it even after sending.
// `layer` reserves room in front for the headers that the stack adds.
pbuf* pbuf_of(pbuf_layer layer, const bytes& contents)
{
    pbuf* p = pbuf_alloc(layer, u16_t(contents.size()), PBUF_RAM);
    if (p)
        pbuf_take(p, contents.data(), u16_t(contents.size()));
    return p;
}

struct captured_frame {
    u64 microseconds;
    bytes frame;
};

struct arrival {
    size_t size;
    // In `replies` a bad ICMP checksum counts as one more, and -1 marks a sequence number still
    // without a reply.
    long wrong; // bytes not in the pattern
};

class independent_stack : public wire_root {
protected:
    stack_interface stack;
    // Both directions in one list, in the order in which the frames passed; the ARP, fragment and
    // checksum checks all read it after the run.
    std::vector<captured_frame> cable;
    udp_pcb* echo = nullptr;
    raw_pcb* pinger = nullptr;
    std::vector<arrival> datagrams; // as the stack received them
    std::vector<arrival> replies;   // to the stack's pings, by sequence number

    void record(const bytes& frame)
    {
        u64 at = u64(std::chrono::duration_cast<std::chrono::microseconds>(now()).count());
        cable.push_back({at, frame});
    }

    void boot_script(const std::string& script)
    {
        ext2_volume root = harness::shell_root(script);
        root.add_program("/exec/stack_datagrams", harness::guest_program("ipv4", "stack_datagrams"));
        use_disk(harness::drive_slot::hdc, root);
        boot(harness::driver_image("tcp", "ether_wire"));
    }

    void start_stack()
    {
        // Only the independent stack may answer ARP here, or the test would not show that it can.
        peer.answers_arp = false;
        peer.on_frame = [this](const bytes& frame) {
            // Recorded before delivery, so that an answer sent from within deliver comes after its
            // cause in the capture.
            record(frame);
            stack.deliver(frame);
        };
        stack.output = [this](const bytes& frame) {
            record(frame);
            peer.send(frame);
        };
        stack.start();

        // Each datagram to the echo port is answered by one of the same size in the stack's own pattern.
        echo = udp_new();
        ASSERT_EQ(udp_bind(echo, IP_ADDR_ANY, echo_port), ERR_OK);
        udp_recv(
            echo,
            [](void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* from, u16_t port) {
                auto& self = *static_cast<independent_stack*>(arg);
                bytes got = bytes_of(p);
                // A UDP receive callback owns its pbuf and must free it.
                pbuf_free(p);
                long wrong = 0;
                for (size_t i = 0; i < got.size(); i++)
                    wrong += u8(got[i]) != pattern_byte(i, got.size(), 0);
                self.datagrams.push_back({got.size(), wrong});
                bytes answer(got.size(), '\0');
                for (size_t i = 0; i < answer.size(); i++)
                    answer[i] = char(pattern_byte(i, answer.size(), 1));
                if (pbuf* reply = pbuf_of(PBUF_TRANSPORT, answer)) {
                    udp_sendto(pcb, reply, from, port);
                    pbuf_free(reply);
                }
            },
            this);

        // Echo replies to the stack's own pings; everything else goes on to the stack's ICMP.
        pinger = raw_new(IP_PROTO_ICMP);
        raw_recv(
            pinger,
            [](void* arg, raw_pcb*, pbuf* p, const ip_addr_t*) -> u8_t {
                auto& self = *static_cast<independent_stack*>(arg);
                bytes packet = bytes_of(p);
                // A raw callback sees the IP header too. Its length is the low four bits of the
                // first byte in 32-bit words: 0x45 gives 20 bytes.
                size_t header = (u8(packet[0]) & 15) * 4;
                // Returning 0 leaves the pbuf, unfreed, to the stack, which can then answer the
                // system's own echo requests. Returning 1 claims it, so that path must free it
                // first.
                if (packet.size() < header + 8 || u8(packet[header]) != 0 ||
                    get16(packet, header + 4) != ping_identifier)
                    return 0;
                size_t sequence = get16(packet, header + 6);
                bytes data = packet.substr(header + 8);
                // A sum over the whole ICMP message, its checksum field included, is 0 when it is
                // good.
                long wrong = checksum(packet, header, packet.size() - header) != 0;
                for (size_t i = 0; i < data.size(); i++)
                    wrong += u8(data[i]) != pattern_byte(i, data.size(), 2);
                // A reply that overtakes an earlier one leaves a gap of size 0, which the waiting
                // test reads as not yet answered.
                if (self.replies.size() <= sequence)
                    self.replies.resize(sequence + 1, {0, -1});
                self.replies[sequence] = {data.size(), wrong};
                pbuf_free(p);
                return 1;
            },
            this);
    }

    bool tick()
    {
        // The clock goes first, as the timeouts are judged by it. The result is false so that
        // pumped_until goes on to its own condition each time.
        stack.set_clock(now());
        sys_check_timeouts();
        return false;
    }

    bool pumped_until(const std::function<bool()>& condition, board::duration limit)
    {
        return peer.run_until([&] { return tick() || condition(); }, limit);
    }

    void ping_from_stack(u16 sequence, size_t size)
    {
        bytes request(8 + size, '\0');
        request[0] = 8;
        put16(request, 4, ping_identifier);
        put16(request, 6, sequence);
        for (size_t i = 0; i < size; i++)
            request[8 + i] = char(pattern_byte(i, size, 2));
        // Summed while the checksum field is still zero. inet_chksum gives its result in network
        // order, so it is copied without a swap. The stack does not fill in an ICMP checksum for a
        // raw send.
        u16_t sum = inet_chksum(request.data(), u16_t(request.size()));
        std::memcpy(request.data() + 2, &sum, 2);
        ip_addr_t system;
        IP_ADDR4(&system, 10, 0, 0, 1);
        pbuf* p = pbuf_of(PBUF_IP, request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(raw_sendto(pinger, p, &system), ERR_OK);
        pbuf_free(p);
    }

    bool stack_knows_system()
    {
        ip4_addr_t system;
        IP4_ADDR(&system, 10, 0, 0, 1);
        eth_addr* hardware = nullptr;
        const ip4_addr_t* address = nullptr;
        // `hardware` is set only when an entry is found, so the index must be tested before the
        // comparison.
        return etharp_find_addr(&stack.interface, &system, &hardware, &address) >= 0 &&
               std::memcmp(hardware->addr, system_mac, 6) == 0;
    }

    void send_done()
    {
        ip_addr_t system;
        IP_ADDR4(&system, 10, 0, 0, 1);
        pbuf* p = pbuf_of(PBUF_TRANSPORT, "pings done");
        ASSERT_NE(p, nullptr);
        // Sent from the echo socket, so it comes from port 7. The guest expects exactly these 10
        // bytes and waits up to 120 seconds for them.
        EXPECT_EQ(udp_sendto(echo, p, &system, system_port), ERR_OK);
        pbuf_free(p);
    }

    // ARP frames on the cable: requests from `asker` for `wanted`, and the answers to them.
    struct resolution {
        int requests = 0;
        int replies = 0;
    };

    resolution resolutions(const u8* asker, u32 wanted)
    {
        resolution seen;
        for (const captured_frame& each : cable) {
            const bytes& f = each.frame;
            // 14 bytes of Ethernet header and 28 of ARP make 42. From there the operation is at
            // 20, the sender's addresses at 22 and 28, and the target's at 32 and 38.
            if (f.size() < 42 || get16(f, 12) != 0x0806)
                continue;
            bool from_asker = std::memcmp(f.data() + 22, asker, 6) == 0;
            if (get16(f, 20) == 1 && from_asker && get32(f, 38) == wanted)
                seen.requests++;
            if (get16(f, 20) == 2 && !from_asker && get32(f, 28) == wanted &&
                std::memcmp(f.data() + 32, asker, 6) == 0)
                seen.replies++;
        }
        return seen;
    }

    // IPv4 frames that are fragments, sent by the one whose hardware address is `sender`.
    size_t fragments_from(const u8* sender)
    {
        size_t count = 0;
        for (const captured_frame& each : cable) {
            const bytes& f = each.frame;
            // The mask keeps the more-fragments bit and the offset but drops don't-fragment. A
            // first fragment gives 0x2000, and a last one at byte 1480 gives 185, the offset in
            // units of 8.
            if (f.size() >= 34 && get16(f, 12) == 0x0800 && std::memcmp(f.data() + 6, sender, 6) == 0)
                count += (get16(f, 20) & 0x3fff) != 0;
        }
        return count;
    }

    bool printed(std::string_view text) const { return output().find(text) != std::string::npos; }
};

TEST_F(independent_stack, resolve_ping_and_exchange_datagrams_around_the_mtu)
{
    // Each command runs only if the one before succeeded, so "datagrams done" also means that the
    // system's pings went through.
    boot_script("ifconfig eth0 10.0.0.1 netmask 255.255.255.0 up && "
                "ping -c 2 10.0.0.2 && ping -c 1 -s 1472 10.0.0.2 && ping -c 1 -s 1473 10.0.0.2 && "
                "ping -c 1 -s 2000 10.0.0.2 && ping -c 1 -s 8000 10.0.0.2 && "
                "/exec/stack_datagrams && cat /proc/net/arp");
    start_stack();
    ASSERT_TRUE(pumped_until([&] { return printed("datagrams done"); }, 120s)) << report();

    // The stack learnt the system's address from its question; forgotten, the stack must ask in turn.
    EXPECT_TRUE(stack_knows_system());
    etharp_cleanup_netif(&stack.interface);
    EXPECT_FALSE(stack_knows_system());
    for (size_t sequence = 0; sequence < std::size(ping_sizes); sequence++) {
        ping_from_stack(u16(sequence), ping_sizes[sequence]);
        // The size of the list is tested first, as the entry does not exist until a reply has
        // come.
        EXPECT_TRUE(pumped_until([&] { return replies.size() > sequence && replies[sequence].size; }, 10s))
            << "ping of " << ping_sizes[sequence] << " bytes\n"
            << report();
    }
    EXPECT_TRUE(stack_knows_system());
    send_done();
    finish(30s);
    // Both callbacks hold a pointer to this fixture, so they are removed before it goes away.
    raw_remove(pinger);
    udp_remove(echo);
    stack.stop();

    EXPECT_TRUE(printed("64 bytes from 10.0.0.2: icmp_seq=2 ttl=")) << output();
    // ping counts the ICMP header in what it prints: 1472 bytes of data come back as 1480.
    for (size_t size : {1472, 1473, 2000, 8000})
        EXPECT_TRUE(printed(std::to_string(size + 8) + " bytes from 10.0.0.2: icmp_seq=1 ttl=")) << output();
    EXPECT_FALSE(printed("bad checksum")) << output();
    EXPECT_TRUE(printed("10.0.0.2         0x1         0x2         02:00:00:00:00:02")) << output();

    std::vector<size_t> sizes;
    for (const arrival& each : datagrams) {
        sizes.push_back(each.size);
        EXPECT_EQ(each.wrong, 0) << "datagram of " << each.size << " bytes";
    }
    // Comparing the whole list also catches a datagram that is lost, repeated or out of order.
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 1472, 1473, 2000, 8000}));
    // Fatal, because the loop below indexes ping_sizes by the length of `replies`.
    ASSERT_EQ(replies.size(), std::size(ping_sizes));
    for (size_t i = 0; i < replies.size(); i++) {
        EXPECT_EQ(replies[i].size, ping_sizes[i]) << "reply " << i;
        EXPECT_EQ(replies[i].wrong, 0) << "reply " << i;
    }

    for (auto [asker, wanted] : {std::pair{system_mac, peer_address}, std::pair{peer_mac, system_address}}) {
        resolution seen = resolutions(asker, wanted);
        EXPECT_GE(seen.requests, 1) << std::hex << wanted;
        EXPECT_GE(seen.replies, 1) << std::hex << wanted;
    }
    EXPECT_GT(fragments_from(system_mac), 0u);
    EXPECT_GT(fragments_from(peer_mac), 0u);

    fs::path capture = folder() / "eth0.pcap";
    {
        pcap_file out(capture);
        for (const captured_frame& each : cable)
            out.add(each.microseconds, each.frame.data(), u32(each.frame.size()));
    }
    checksum_verdict verdict = judge_checksums(capture);
    EXPECT_GT(verdict.packets, 40u);
    // The message is evaluated only on failure, when `bad` has a first element.
    EXPECT_TRUE(verdict.bad.empty()) << verdict.bad.front();
    // Five datagrams and their five answers make 10. The system's six pings with their replies
    // make 12, before the stack's own are counted.
    EXPECT_GE(verdict.udp_good, 10u);
    EXPECT_GE(verdict.icmp_good, 12u);
    std::printf("%u checks passed; %zu frames, %zu IPv4 packets decoded; at %.1f s\n", checks().passed(),
                cable.size(), verdict.packets, std::chrono::duration<double>(now()).count());
}

} // namespace
