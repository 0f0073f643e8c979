// The handheld's serial line joined to an independent PPP peer on a host pseudo terminal: LCP and IPCP
// come to agreement, bulk TCP data cross the peer to a server on the host's loopback and back intact, and
// every frame that crossed the line has a good check sequence.
#include <board/host/serial_peer.h>
#include <support/scenario.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
    bool vj = true;
};

class slirp_link : public scenario, public ::testing::WithParamInterface<dial_case> {
protected:
    // Boots the guest program with pppd, the options and the report it should give, and runs it with the
    // peer on the serial line until its checks are done.
    void dial(
        std::string_view program, duration limit,
        const std::function<void(ext2_volume&)>& add_files = [](ext2_volume&) {})
    {
        ext2_volume root = bare_root();
        root.add_file("/etc/pppd.options", std::string(GetParam().options) + "\n" + GetParam().report + "\n");
        root.add_program("/sbin/init", guest_program("ppp", program));
        root.add_program("/bin/pppd", build_folder() / "root/bin/pppd");
        add_files(root);
        use_disk(drive_slot::hdc, root);
        boot();
        // The peer keeps the host's time, so this waits on the host's clock too.
        board::serial_peer peer({"slirp-fullbolt", "ppp"}, capture());
        handheld().serial.on_transmit = [&](u8 byte) {
            if (!damaged())
                peer.from_handheld(byte, now());
        };
        auto started = std::chrono::steady_clock::now();
        bool done = run_until(
            [&] {
                // Simulated time may not run ahead of the peer's.
                auto host = std::chrono::steady_clock::now() - started;
                if (now() > host)
                    std::this_thread::sleep_for(now() - host);
                std::string bytes = peer.to_handheld(now());
                std::string kept;
                for (char c : bytes)
                    if (!damaged())
                        kept += c;
                    else if (random()() & 1)
                        kept += char(c ^ (1 << (random()() & 7)));
                handheld().serial.send(kept);
                return checks().done().has_value();
            },
            limit);
        ASSERT_TRUE(done) << report();
        EXPECT_EQ(checks().done(), 0) << report();
        EXPECT_EQ(handheld().serial.baud(), GetParam().baud);
    }

    fs::path capture() { return folder() / "line.pcap"; }

    // One byte in this many is dropped or has a bit flipped, either way; 0 leaves the line clean.
    u32 noise = 0;
    bool damaged() { return noise && random()() % noise == 0; }

    // Every frame of the capture has a good check sequence, and some carried the protocol.
    void expect_good_frames(std::string_view protocol)
    {
        std::string path = capture().string();
        std::string statuses = tool_lines("tshark -r " + path +
                                          " -o ppp.fcs_type:16-Bit -T fields -e ppp.fcs.status 2>/dev/null");
        std::string protocols =
            tool_lines("tshark -r " + path + " -o ppp.fcs_type:16-Bit -T fields -e ppp.protocol 2>/dev/null");
        EXPECT_NE(statuses.find('1'), std::string::npos) << statuses;
        EXPECT_EQ(statuses.find('0'), std::string::npos) << statuses;
        EXPECT_NE(protocols.find(protocol), std::string::npos) << protocols;
    }
};

class negotiation : public slirp_link {};

TEST_P(negotiation, with_an_independent_peer)
{
    dial("dial", 60s);
    expect_good_frames("0x8021");
}

// The bytes that each end sends the other, the same on both: no repeat within a segment.
u8 pattern_at(u32 offset, u32 seed)
{
    u32 x = (offset / 4 + seed) * 2654435761u;
    return u8(x >> (8 * (offset % 4)));
}

// A TCP server on the host's loopback, which the peer reaches as 10.0.2.2: it takes what the handheld
// sends until the handheld shuts its side, then sends its own bytes and closes.
class bulk_server {
public:
    explicit bulk_server(u32 down) : down_(down)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            throw std::runtime_error("no listening socket on the host's loopback");
        port_ = ntohs(at.sin_port);
        if (::pipe(stop_) != 0)
            throw std::runtime_error("no pipe");
        serving_ = std::thread([this] { serve(); });
    }
    ~bulk_server()
    {
        ::close(stop_[1]);
        serving_.join();
        ::close(stop_[0]);
        ::close(listener_);
    }

    u16 port() const { return port_; }
    u32 received() const { return received_; }
    u32 wrong() const { return wrong_; }
    bool answered() const { return answered_; }

private:
    void serve()
    {
        // The handheld connects, or the scenario ends without it.
        pollfd waiting[] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 1 || !(waiting[0].revents & POLLIN))
            return;
        int peer = ::accept(listener_, nullptr, nullptr);
        if (peer < 0)
            return;
        u8 block[4096];
        for (ssize_t n; (n = ::read(peer, block, sizeof block)) > 0;) {
            for (ssize_t i = 0; i < n; i++)
                wrong_ += block[i] != pattern_at(received_ + u32(i), 1);
            received_ += u32(n);
        }
        for (u32 sent = 0; sent < down_;) {
            u32 count = std::min<u32>(sizeof block, down_ - sent);
            for (u32 i = 0; i < count; i++)
                block[i] = pattern_at(sent + i, 2);
            ssize_t n = ::write(peer, block, count);
            if (n <= 0)
                break;
            sent += u32(n);
        }
        answered_ = true;
        ::close(peer);
    }

    u32 down_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    u16 port_ = 0;
    std::atomic<u32> received_ = 0;
    std::atomic<u32> wrong_ = 0;
    std::atomic<bool> answered_ = false;
    std::thread serving_;
};

class bulk_transfer : public slirp_link {
protected:
    void transfer(u32 up, u32 down)
    {
        bulk_server server(down);
        dial("bulk", 120s, [&](ext2_volume& root) {
            root.add_file("/etc/bulk", std::to_string(server.port()) + " " + std::to_string(up) + " " +
                                           std::to_string(down) + "\n");
        });
        EXPECT_EQ(server.received(), up);
        EXPECT_EQ(server.wrong(), 0u);
        EXPECT_TRUE(server.answered());
    }

    long noted(std::string_view text)
    {
        for (const std::string& note : checks().notes())
            if (note.starts_with(text))
                return std::stol(note.substr(text.size()));
        return -1;
    }
};

TEST_P(bulk_transfer, each_way_arrives_intact)
{
    transfer(48 * 1024, 48 * 1024);
    expect_good_frames(GetParam().vj ? "0x002d" : "0x0021");

    // The payload's rate in simulated time, for the table of costs.
    auto rate = [&](std::string_view way) { return noted(way); };
    std::string name = GetParam().name;
    RecordProperty(name + "_up", std::to_string(rate("up bytes a second ")));
    RecordProperty(name + "_down", std::to_string(rate("down bytes a second ")));
    std::printf("TCP payload over %s: %ld bytes a second up, %ld down\n", GetParam().name,
                rate("up bytes a second "), rate("down bytes a second "));
}

// Damaged frames are counted and dropped, the compressed headers after them tossed until the peer sends a
// whole one again, and what TCP sends again arrives intact.
TEST_P(bulk_transfer, survives_a_noisy_line)
{
    noise = 20000;
    transfer(24 * 1024, 24 * 1024);
    EXPECT_GT(noted("receive errors "), 0) << report();
    if (GetParam().vj)
        EXPECT_GT(noted("compressed headers tossed "), 0) << report();
}

INSTANTIATE_TEST_SUITE_P(
    ppp, bulk_transfer,
    ::testing::Values(dial_case{"vj", "-speed 115200", "pppd: ppp0 up, local 10.0.2.15, peer 10.0.2.2, VJ on",
                                115200, true},
                      dial_case{"no_vj", "-speed 115200 -novj",
                                "pppd: ppp0 up, local 10.0.2.15, peer 10.0.2.2, VJ off", 115200, false}),
    [](const ::testing::TestParamInfo<dial_case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ppp, negotiation,
    ::testing::Values(dial_case{"vj_at_115200", "-speed 115200",
                                "pppd: ppp0 up, local 10.0.2.15, peer 10.0.2.2, VJ on", 115200},
                      dial_case{"no_vj_at_9600", "-novj",
                                "pppd: ppp0 up, local 10.0.2.15, peer 10.0.2.2, VJ off", 9600, false}),
    [](const ::testing::TestParamInfo<dial_case>& info) { return std::string(info.param.name); });

} // namespace
