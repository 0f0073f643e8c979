// A megabyte each way, on a connection the system opens and on one it accepts, with an independent TCP/IP
// stack at the far end of the Ethernet test device: on a clean link, and on one that loses, duplicates and
// reorders frames as the seed says. The stack runs in this program, on the scenario's simulated clock and
// only when the scenario pumps the link, so a run repeats like any other.
#include <tcp/independent_stack.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

extern "C" {
#include <lwip/tcp.h>
}

namespace {

using namespace wire;

inline constexpr long transfer_size = 1 << 20;
inline constexpr u16 stack_port = 9000;

u8 pattern_byte(long at, u8 seed)
{
    return u8(at * 7 + (at >> 11) + seed);
}

// One connection as the far end sees it: it sends its megabyte while it takes the system's. The stack's
// callbacks only take note; sending happens on the scenario's ticks, outside them.
struct flow {
    tcp_pcb* pcb = nullptr;
    long sent = 0;
    long received = 0;
    long wrong = 0;
    bool fin = false;
    bool closed = false;
    bool failed = false;

    void send_more()
    {
        if (!pcb)
            return;
        // The stack refers to the data until it is acknowledged, so they stay put.
        static const std::vector<char> data = [] {
            std::vector<char> bytes(transfer_size);
            for (long i = 0; i < transfer_size; i++)
                bytes[i] = char(pattern_byte(i, 1));
            return bytes;
        }();
        while (sent < transfer_size) {
            long room = tcp_sndbuf(pcb);
            long n = std::min({room, transfer_size - sent, 1460L});
            if (n <= 0)
                break;
            if (tcp_write(pcb, data.data() + sent, u16_t(n), 0) != ERR_OK)
                break;
            sent += n;
        }
        tcp_output(pcb);
        if (fin && sent == transfer_size && !closed && tcp_close(pcb) == ERR_OK)
            closed = true;
    }

    void attach(tcp_pcb* to)
    {
        pcb = to;
        tcp_arg(pcb, this);
        tcp_recv(pcb, [](void* arg, tcp_pcb* p, pbuf* data, err_t) -> err_t {
            flow& f = *static_cast<flow*>(arg);
            if (!data) {
                f.fin = true;
                return ERR_OK;
            }
            for (pbuf* q = data; q; q = q->next) {
                const u8* bytes = static_cast<const u8*>(q->payload);
                for (u16_t i = 0; i < q->len; i++)
                    f.wrong += bytes[i] != pattern_byte(f.received + i, 0);
                f.received += q->len;
            }
            tcp_recved(p, data->tot_len);
            pbuf_free(data);
            return ERR_OK;
        });
        tcp_err(pcb, [](void* arg, err_t) {
            flow& f = *static_cast<flow*>(arg);
            f.failed = true;
            f.pcb = nullptr;
        });
    }
};

// What the link does to frames: it may lose one, send it twice, or hold it back behind the next.
struct impairment {
    double loss = 0;
    double duplication = 0;
    double reordering = 0;
    std::mt19937_64* random = nullptr;
    std::deque<bytes> held;
    int lost = 0, duplicated = 0, reordered = 0;

    template <typename Deliver>
    void pass(const bytes& frame, Deliver deliver)
    {
        double r = random ? std::uniform_real_distribution<double>(0, 1)(*random) : 1;
        if (r < loss) {
            lost++;
            return;
        }
        if (r < loss + reordering) {
            reordered++;
            held.push_back(frame);
            return;
        }
        deliver(frame);
        if (r < loss + reordering + duplication) {
            duplicated++;
            deliver(frame);
        }
        release(deliver);
    }

    template <typename Deliver>
    void release(Deliver deliver)
    {
        while (!held.empty()) {
            deliver(held.front());
            held.pop_front();
        }
    }
};

class independent_stack : public wire_root {
protected:
    stack_interface stack;
    flow accepted;   // on the connection the system opened
    flow connecting; // on the one the stack opened
    tcp_pcb* listener = nullptr;
    impairment to_stack, to_system;

    void start_stack()
    {
        stack.output = [this](const bytes& frame) {
            to_system.pass(frame, [this](const bytes& f) { peer.send(f); });
        };
        stack.start();

        listener = tcp_new();
        ASSERT_EQ(tcp_bind(listener, IP_ADDR_ANY, stack_port), ERR_OK);
        listener = tcp_listen(listener);
        tcp_arg(listener, this);
        tcp_accept(listener, [](void* arg, tcp_pcb* pcb, err_t) -> err_t {
            auto& self = *static_cast<independent_stack*>(arg);
            self.accepted.attach(pcb);
            return ERR_OK;
        });

        peer.on_frame = [this](const bytes& frame) {
            to_stack.pass(frame, [this](const bytes& f) { stack.deliver(f); });
        };
    }

    // Every millisecond of the run: the stack's timers, and whatever its windows now allow.
    bool tick()
    {
        stack.set_clock(now());
        to_stack.release([this](const bytes& f) { stack.deliver(f); });
        sys_check_timeouts();
        accepted.send_more();
        connecting.send_more();
        to_system.release([this](const bytes& f) { peer.send(f); });
        return false;
    }

    void connect_from_stack()
    {
        tcp_pcb* pcb = tcp_new();
        connecting.attach(pcb);
        ip_addr_t system;
        IP_ADDR4(&system, 10, 0, 0, 1);
        tcp_connect(pcb, &system, 80, [](void*, tcp_pcb*, err_t) -> err_t { return ERR_OK; });
    }

    void expect_whole(const flow& f, const char* which)
    {
        EXPECT_FALSE(f.failed) << which;
        EXPECT_EQ(f.sent, transfer_size) << which;
        EXPECT_EQ(f.received, transfer_size) << which;
        EXPECT_EQ(f.wrong, 0) << which;
        EXPECT_TRUE(f.fin) << which;
    }

    void transfer_both_ways()
    {
        boot_guest("independent_peer");
        start_stack();
        auto pumped_until = [&](std::string_view text, board::duration limit) {
            return peer.run_until([&] { return tick() || output().find(text) != std::string::npos; }, limit);
        };
        ASSERT_TRUE(pumped_until("active done", 600s)) << report();
        expect_whole(accepted, "connection the system opened");
        ASSERT_TRUE(pumped_until("listening", 60s)) << report();
        connect_from_stack();
        ASSERT_TRUE(pumped_until("passive done", 600s)) << report();
        expect_whole(connecting, "connection the system accepted");
        ASSERT_TRUE(peer.run_until([&] { return tick() || checks().done().has_value(); }, 120s)) << report();
        finish(10s);
        std::printf("%u checks passed; at %.1f s\n", checks().passed(),
                    std::chrono::duration<double>(now()).count());
        tcp_close(listener);
        stack.stop();
    }
};

TEST_F(independent_stack, a_megabyte_each_way_on_a_clean_link)
{
    transfer_both_ways();
}

TEST_F(independent_stack, a_megabyte_each_way_through_loss_duplication_and_reordering)
{
    for (impairment* way : {&to_stack, &to_system}) {
        way->loss = 0.02;
        way->duplication = 0.02;
        way->reordering = 0.03;
        way->random = &random();
    }
    transfer_both_ways();
    EXPECT_GT(to_stack.lost + to_system.lost, 0);
    EXPECT_GT(to_stack.duplicated + to_system.duplicated, 0);
    EXPECT_GT(to_stack.reordered + to_system.reordered, 0);
}

} // namespace
