// A listener's SYN queue filled by peers that never finish the handshake, and an idle connection whose
// keepalive probes go unanswered: both in simulated time, against a peer at the far end of the Ethernet
// test device.
#include <tcp/wire_peer.h>

#include <map>

namespace {

using namespace wire;

// Over an hour, the retries of a back-off that doubles up to two minutes: from the one numbered `settled`
// on, each comes two minutes after the one before, at most `latest` after it.
void expect_at_the_ceiling(const std::vector<board::duration>& sent, size_t settled, board::duration latest,
                           const char* what)
{
    ASSERT_GE(sent.size(), 30u);
    EXPECT_LE(sent.size(), 45u);
    for (size_t i = settled; i < sent.size(); i++) {
        board::duration gap = sent[i] - sent[i - 1];
        EXPECT_GE(gap, 119s) << what << " " << i;
        EXPECT_LE(gap, latest) << what << " " << i;
    }
}

TEST_F(wire_root, a_full_syn_queue_refuses_the_rest_and_drains_by_its_retry_limit)
{
    boot_guest("syn_target");
    ASSERT_TRUE(until_output("listening", 60s)) << report();
    int log = 6;
    while ((1 << log) < view().read<s32>("sysctl_tcp_max_syn_backlog"))
        log++;
    const int capacity = 1 << log;
    ASSERT_EQ(capacity, 128) << "the guest expects this queue";

    // The system learns the peer's address first, so that no SYN-ACK waits for ARP.
    peer.send(arp_announcement());
    peer.run_for(50ms);
    std::map<u16, int> synacks;
    std::map<u16, u32> isn_of;
    peer.on_frame = [&](const bytes& frame) {
        std::optional<segment> s = parse(frame);
        if (!s || !s->has(flag::syn) || !s->has(flag::ack))
            return;
        EXPECT_FALSE(s->bad_checksum);
        synacks[s->dport]++;
        if (!isn_of.count(s->dport))
            isn_of[s->dport] = s->seq;
        EXPECT_EQ(isn_of[s->dport], s->seq) << "a retransmitted SYN-ACK keeps its sequence";
    };
    for (int i = 0; i < capacity + 72; i++)
        peer.send(syn_to_port_80(u16(10000 + i), 1000u * i));
    ASSERT_TRUE(until_output("queue full", 60s)) << report();
    EXPECT_EQ(int(synacks.size()), capacity);

    // The first retransmission makes every request old. While the queue is at least half full and the
    // old crowd out the young, a request is given up after its second retransmission; below half, after
    // the fifth.
    ASSERT_TRUE(until_output("drained", 300s)) << report();
    int given_up_early = 0, given_up_late = 0;
    for (auto [port, count] : synacks) {
        given_up_early += count == 3;
        given_up_late += count == 6;
    }
    EXPECT_EQ(given_up_early + given_up_late, capacity);
    EXPECT_GE(given_up_early, capacity / 2);
    EXPECT_GT(given_up_late, 0);

    // A peer that completes the handshake is accepted.
    peer.on_frame = nullptr;
    peer.seen.clear();
    peer.send(syn_to_port_80(20000, 5000));
    ASSERT_TRUE(peer.run_until([&] { return !peer.seen.empty(); }, 5s)) << report();
    segment synack = peer.seen.back();
    ASSERT_TRUE(synack.has(flag::syn) && synack.has(flag::ack));
    EXPECT_EQ(synack.ack, 5001u);
    EXPECT_EQ(mss_option(synack), 1460);
    segment ack = peer_segment(20000, 80, 5001, synack.seq + 1, flag::ack | flag::psh);
    ack.payload = "hello";
    peer.send(ack);
    finish(60s);
}

} // namespace

namespace {

using namespace wire;

TEST_F(wire_root, unanswered_keepalive_probes_end_an_idle_connection)
{
    boot_guest("keepalive_client");
    struct timed {
        board::duration when;
        segment s;
    };
    std::vector<timed> after_handshake;
    board::duration established{};
    peer.on_frame = [&](const bytes& frame) {
        std::optional<segment> s = parse(frame);
        if (!s)
            return;
        if (s->has(flag::syn)) {
            peer.send(syn_ack_to(*s, 7, 7000));
            return;
        }
        if (established == board::duration{})
            established = now();
        else
            after_handshake.push_back({now(), *s});
    };
    finish(120s);

    // Probes carry an old sequence, so that the peer must answer; then a reset ends it all.
    ASSERT_EQ(after_handshake.size(), 4u);
    const board::duration expected[] = {20s, 25s, 30s, 35s};
    for (size_t i = 0; i < 4; i++) {
        board::duration late = after_handshake[i].when - established - expected[i];
        EXPECT_LT(std::chrono::abs(late), 100ms) << "segment " << i;
    }
    for (size_t i = 0; i < 3; i++) {
        const segment& probe = after_handshake[i].s;
        EXPECT_EQ(probe.flags, flag::ack);
        EXPECT_TRUE(probe.payload.empty());
        EXPECT_EQ(probe.ack, 7001u);
    }
    EXPECT_TRUE(after_handshake[3].s.has(flag::rst));
    EXPECT_EQ(after_handshake[0].s.seq + 1, after_handshake[3].s.seq);
}

} // namespace

namespace {

using namespace wire;

TEST_F(wire_root, window_probes_of_an_hour_long_zero_window_back_off_to_the_ceiling)
{
    boot_guest("zero_window_client");
    std::vector<board::duration> probes;
    u32 peer_seq = 9001;
    u16 port = 0;
    bool reset_seen = false;
    peer.on_frame = [&](const bytes& frame) {
        std::optional<segment> s = parse(frame);
        if (!s)
            return;
        if (s->has(flag::syn)) {
            port = s->sport;
            segment synack = syn_ack_to(*s, 8, 9000);
            synack.window = 0;
            peer.send(synack);
            return;
        }
        reset_seen |= s->has(flag::rst);
        // A probe carries no data, or at most the byte the window may hide; answer it with the window shut.
        if (s->payload.size() <= 1 && s->ack == peer_seq && output().find("written") != std::string::npos) {
            probes.push_back(now());
            segment answer =
                peer_segment(8, port, peer_seq, s->payload.empty() ? s->seq + 1 : s->seq, flag::ack);
            answer.window = 0;
            peer.send(answer);
        }
    };
    ASSERT_TRUE(until_output("written", 60s)) << report();
    peer.run_for(std::chrono::minutes(60));
    EXPECT_FALSE(reset_seen) << "a peer that answers is never given up";

    // The back-off doubles up to the ceiling of two minutes, and stays there however long it lasts.
    ASSERT_NO_FATAL_FAILURE(expect_at_the_ceiling(probes, 12, 121s, "probe"));

    peer.send(peer_segment(8, port, peer_seq, 0, flag::rst));
    finish(30s);
}

} // namespace

namespace {

using namespace wire;

TEST_F(wire_root, syn_ack_retries_of_an_hour_back_off_to_the_ceiling)
{
    boot_guest("synack_target");
    ASSERT_TRUE(until_output("listening", 60s)) << report();
    std::vector<board::duration> synacks;
    u32 isn = 0;
    peer.on_frame = [&](const bytes& frame) {
        std::optional<segment> s = parse(frame);
        if (s && s->has(flag::syn) && s->has(flag::ack)) {
            synacks.push_back(now());
            isn = s->seq;
        }
    };
    peer.send(syn_to_port_80(22000, 300));
    peer.run_for(std::chrono::minutes(65));

    // The wait doubles from three seconds up to two minutes, and stays there; the SYN-ACK timer looks at
    // each request once in 1.6 seconds.
    ASSERT_NO_FATAL_FAILURE(expect_at_the_ceiling(synacks, 8, 123s, "SYN-ACK"));

    peer.send(peer_segment(22000, 80, 301, isn + 1, flag::ack));
    finish(30s);
}

} // namespace

namespace {

using namespace wire;

TEST_F(wire_root, a_route_with_a_tiny_mtu_leaves_the_first_window_unrounded)
{
    boot_guest("small_mss_client");
    std::optional<segment> syn;
    peer.on_frame = [&](const bytes& frame) {
        std::optional<segment> s = parse(frame);
        if (!s || !s->has(flag::syn) || syn)
            return;
        syn = s;
        peer.send(syn_ack_to(*s, 9, 100));
    };
    finish(60s);
    ASSERT_TRUE(syn) << report();
    // MTU 52 announces an MSS of 12, which the timestamps take whole: nothing to round the window by.
    EXPECT_EQ(mss_option(*syn), 12);
    EXPECT_EQ(syn->window, 16383);
}

} // namespace
