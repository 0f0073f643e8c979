// The system on an Ethernet whose far end is a small host of a test driver's own: the network tools set
// the interface up and ping through it, a guest program exchanges datagrams of sizes around the MTU, and
// a packet decoder reads the capture of the cable and finds every checksum good.
#include "capture.h"

namespace {

class ethernet_peer : public scenario {
protected:
    void run_script(const std::string& script)
    {
        ext2_volume root = shell_root(script);
        root.add_program("/exec/udp_echo", guest_program("ipv4", "udp_echo"));
        root.add_program("/exec/peer_errors", guest_program("ipv4", "peer_errors"));
        root.add_program("/exec/option_race", guest_program("ipv4", "option_race"));
        use_disk(drive_slot::hdc, root);
        boot(driver_image("ipv4", "ether_peer"));
        ASSERT_EQ(run_to_end(120s), ending::powered_off) << report();
    }

    bool printed(std::string_view text) const { return output().find(text) != std::string::npos; }

    u32 peer_count(size_t field) { return view().read<u32>(view().address_of("peer_counts") + 4 * field); }
};

enum peer_field {
    arp_requests_answered,
    arp_replies_heard,
    echoes_answered,
    datagrams_echoed,
    unreachables_sent,
    fragments_heard,
    datagrams_reassembled,
    bad_ip_checksums,
    bad_transport_checksums,
    frames_dropped,
    mtu_reports_sent,
};

TEST_F(ethernet_peer, resolves_pings_and_echoes_datagrams_around_the_mtu)
{
    run_script("ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up && route add default gw 10.0.2.2 && "
               "ifconfig eth0 && route && "
               "ping -c 2 10.0.2.2 && ping -c 1 -s 1472 10.0.2.2 && ping -c 1 -s 1473 10.0.2.2 && "
               "ping -c 1 -s 4000 10.0.2.2; ping -c 1 -W 1 10.0.3.9; echo unreachable said $?; "
               "/exec/udp_echo; cat /proc/net/arp");
    EXPECT_TRUE(printed("eth0      link ether 02:4b:41:56:00:01\r\n"
                        "          inet 10.0.2.15  netmask 255.255.255.0  broadcast 10.0.2.255\r\n"
                        "          UP BROADCAST RUNNING MULTICAST  mtu 1500\r\n"))
        << output();
    EXPECT_TRUE(printed("0.0.0.0         10.0.2.2        0.0.0.0         UG    0      40    eth0\r\n"))
        << output();
    EXPECT_TRUE(printed("64 bytes from 10.0.2.2: icmp_seq=2 ttl=64 time=")) << output();
    EXPECT_TRUE(printed("1480 bytes from 10.0.2.2: icmp_seq=1 ttl=64")) << output();
    EXPECT_TRUE(printed("1481 bytes from 10.0.2.2: icmp_seq=1 ttl=64")) << output();
    EXPECT_TRUE(printed("4008 bytes from 10.0.2.2: icmp_seq=1 ttl=64")) << output();
    EXPECT_TRUE(printed("From 10.0.2.2 icmp_seq=1 Destination unreachable\r\n")) << output();
    EXPECT_TRUE(printed("unreachable said 1\r\n")) << output();
    EXPECT_TRUE(printed("10.0.2.2         0x1         0x2         02:50:45:45:52:02")) << output();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 50u);

    EXPECT_GE(peer_count(arp_requests_answered), 1u);
    EXPECT_GE(peer_count(arp_replies_heard), 1u);
    EXPECT_EQ(peer_count(echoes_answered), 5u);
    EXPECT_EQ(peer_count(datagrams_echoed), 10u);
    EXPECT_EQ(peer_count(unreachables_sent), 1u);
    EXPECT_GT(peer_count(datagrams_reassembled), 0u);
    EXPECT_EQ(peer_count(bad_ip_checksums), 0u);
    EXPECT_EQ(peer_count(bad_transport_checksums), 0u);
    EXPECT_EQ(peer_count(frames_dropped), 0u);
    EXPECT_EQ(view().read<u32>("wire_capture_lost"), 0u);

    fs::path capture = folder() / "eth0.pcap";
    write_capture(view(), capture, [](const capture_record&) { return true; });
    checksum_verdict verdict = judge_checksums(capture);
    EXPECT_GT(verdict.packets, 30u);
    EXPECT_TRUE(verdict.bad.empty()) << verdict.bad.front();
    EXPECT_GE(verdict.udp_good, 20u);
    EXPECT_GE(verdict.icmp_good, 10u);
}

TEST_F(ethernet_peer, reports_the_errors_that_come_back)
{
    run_script("ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up && route add default gw 10.0.2.2 && "
               "/exec/peer_errors");
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 30u);
    EXPECT_EQ(peer_count(unreachables_sent), 3u);
    EXPECT_EQ(peer_count(mtu_reports_sent), 1u);
    EXPECT_EQ(peer_count(bad_ip_checksums) + peer_count(bad_transport_checksums), 0u);
}

// A send asleep for buffer space keeps the options it began with, while another process changes them.
TEST_F(ethernet_peer, a_sleeping_send_keeps_its_options)
{
    run_script("ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up && /exec/option_race");
    EXPECT_TRUE(checks().failures().empty()) << report();
    u32 at = view().address_of("peer_discards");
    std::string types = view().read_bytes(at, 64);
    u32 count = view().read<u32>(at + 64);
    s32 blocked = view().read<s32>(at + 68);
    EXPECT_EQ(count, 8u);
    ASSERT_GT(blocked, 0);
    ASSERT_LT(blocked, 8);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(int(u8(types[i])), i <= blocked ? 7 : 148) << "datagram " << i;
}

} // namespace
