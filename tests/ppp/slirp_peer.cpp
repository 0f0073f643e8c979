// The handheld's serial line joined to an independent PPP peer on a host pseudo terminal: LCP and IPCP
// come to agreement, and every frame that crossed the line has a good check sequence.
#include <board/host/serial_peer.h>
#include <support/scenario.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

std::string tool_lines(const std::string& command)
{
    std::string text;
    FILE* tool = popen(command.c_str(), "r");
    char line[256];
    while (tool && fgets(line, sizeof line, tool))
        text += line;
    if (tool)
        pclose(tool);
    return text;
}

struct dial_case {
    const char* name;
    const char* options;
    const char* report;
    u32 baud; // of the line once the link is up
};

class negotiation : public scenario, public ::testing::WithParamInterface<dial_case> {};

TEST_P(negotiation, with_an_independent_peer)
{
    ext2_volume root = bare_root();
    root.add_file("/etc/pppd.options", std::string(GetParam().options) + "\n" + GetParam().report + "\n");
    root.add_program("/sbin/init", guest_program("ppp", "dial"));
    root.add_program("/bin/pppd", build_folder() / "root/bin/pppd");
    use_disk(drive_slot::hdc, root);
    boot();
    fs::path capture = folder() / "line.pcap";
    // The peer keeps the host's time, so this waits on the host's clock too.
    board::serial_peer peer({"slirp-fullbolt", "ppp"}, capture);
    handheld().serial.on_transmit = [&](u8 byte) { peer.from_handheld(byte, now()); };
    auto started = std::chrono::steady_clock::now();
    bool done = run_until(
        [&] {
            // Simulated time may not run ahead of the peer's.
            auto host = std::chrono::steady_clock::now() - started;
            if (now() > host)
                std::this_thread::sleep_for(now() - host);
            handheld().serial.send(peer.to_handheld(now()));
            return checks().done().has_value();
        },
        60s);
    ASSERT_TRUE(done) << report();
    EXPECT_EQ(checks().done(), 0) << report();
    EXPECT_EQ(handheld().serial.baud(), GetParam().baud);

    std::string statuses = tool_lines("tshark -r " + capture.string() +
                                      " -o ppp.fcs_type:16-Bit -T fields -e ppp.fcs.status 2>/dev/null");
    std::string protocols = tool_lines("tshark -r " + capture.string() +
                                       " -o ppp.fcs_type:16-Bit -T fields -e ppp.protocol 2>/dev/null");
    EXPECT_NE(statuses.find('1'), std::string::npos) << statuses;
    EXPECT_EQ(statuses.find('0'), std::string::npos) << statuses;
    EXPECT_NE(protocols.find("0x8021"), std::string::npos) << protocols;
}

INSTANTIATE_TEST_SUITE_P(
    ppp, negotiation,
    ::testing::Values(dial_case{"vj_at_115200", "-speed 115200",
                                "pppd: ppp0 up, local 10.0.2.15, peer 10.0.2.2, VJ on", 115200},
                      dial_case{"no_vj_at_9600", "-novj",
                                "pppd: ppp0 up, local 10.0.2.15, peer 10.0.2.2, VJ off", 9600}),
    [](const ::testing::TestParamInfo<dial_case>& info) { return std::string(info.param.name); });

} // namespace
