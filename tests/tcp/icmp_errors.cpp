// ICMP errors about segments the system sent, from a peer on the Ethernet test device: one that quotes a
// SYN-ACK ends its open request, even with only twelve bytes of the TCP header; one that needs
// fragmentation lowers the MSS of a connection and resends its data at once.
#include <tcp/wire_peer.h>

namespace {

using namespace wire;

// An ICMP error from the peer that quotes the first `quoted` bytes of a datagram the system sent.
bytes icmp_error(u8 type, u8 code, u16 mtu, const bytes& sent_frame, size_t quoted)
{
    bytes icmp(8, '\0');
    icmp[0] = char(type);
    icmp[1] = char(code);
    put16(icmp, 6, mtu);
    icmp += sent_frame.substr(14, quoted);
    put16(icmp, 2, checksum(icmp, 0, icmp.size()));
    return ethernet(system_mac, peer_mac, 0x0800, ipv4(peer_address, system_address, 1, icmp));
}

TEST_F(wire_root, icmp_errors_end_an_open_request_and_lower_the_mss)
{
    boot_guest("icmp_target");
    ASSERT_TRUE(until_output("listening", 60s)) << report();
    peer.send(arp_announcement());
    peer.run_for(50ms);

    // The error names the peer as the quoted destination, and the SYN-ACK's sequence.
    std::vector<bytes> frames;
    peer.on_frame = [&](const bytes& frame) { frames.push_back(frame); };
    segment syn = syn_to_port_80(21000, 100);
    peer.send(syn);
    ASSERT_TRUE(until_output("queued", 30s)) << report();
    ASSERT_EQ(frames.size(), 1u);
    peer.send(icmp_error(3, 1, 0, frames[0], 20 + 12));
    ASSERT_TRUE(until_output("request gone", 30s)) << report();
    frames.clear();
    peer.run_for(5s);
    EXPECT_TRUE(frames.empty()) << "no SYN-ACK is resent for a request that is gone";

    // A connection whose first segments need a smaller path.
    syn = syn_to_port_80(21001, 500);
    peer.send(syn);
    ASSERT_TRUE(peer.run_until([&] { return !frames.empty(); }, 5s)) << report();
    std::optional<segment> synack = parse(frames.back());
    ASSERT_TRUE(synack && synack->has(flag::syn));
    u32 first = synack->seq + 1;
    frames.clear();
    peer.send(peer_segment(21001, 80, 501, first, flag::ack));
    ASSERT_TRUE(until_output("written", 30s)) << report();
    ASSERT_TRUE(peer.run_until([&] { return !frames.empty(); }, 5s)) << report();
    bytes first_data = frames.front();
    std::optional<segment> big = parse(first_data);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->seq, first);
    EXPECT_EQ(big->payload.size(), 1460u);
    EXPECT_TRUE(u8(first_data[14 + 6]) & 0x40) << "the system asks for path MTU discovery";

    // Only the IP header and eight bytes of the segment are quoted. The data in flight go again at once,
    // in pieces that fit the path.
    frames.clear();
    peer.send(icmp_error(3, 4, 576, first_data, 28));
    ASSERT_TRUE(peer.run_until([&] { return !frames.empty(); }, 100ms)) << report();
    std::optional<segment> resent = parse(frames.front());
    ASSERT_TRUE(resent);
    EXPECT_EQ(resent->seq, first);
    EXPECT_EQ(resent->payload.size(), 536u);

    // The peer takes it all from here, and answers.
    u32 acknowledged = first;
    auto take_all = [&](const bytes& frame) {
        std::optional<segment> s = parse(frame);
        if (!s || s->payload.empty())
            return;
        EXPECT_LE(s->payload.size(), 536u);
        u32 end = s->seq + u32(s->payload.size());
        if (s->seq == acknowledged)
            acknowledged = end;
        peer.send(peer_segment(21001, 80, 501, acknowledged, flag::ack));
    };
    for (const bytes& frame : frames)
        take_all(frame);
    peer.on_frame = take_all;
    ASSERT_TRUE(peer.run_until([&] { return acknowledged == first + 4000; }, 30s)) << report();
    segment answer = peer_segment(21001, 80, 501, acknowledged, flag::ack | flag::psh | flag::fin);
    answer.payload = "ok";
    peer.send(answer);
    finish(30s);
}

} // namespace
