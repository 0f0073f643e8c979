// Mutated headers and options, sent by a peer on the Ethernet test device to a connection, to a listener
// and to a closed port: none of them harms the system, those whose data offset does not fit are counted as
// bad, and a connection made afterwards works.
#include <tcp/wire_peer.h>

namespace {

using namespace wire;

class hostile_peer : public wire_root {
protected:
    u32 random_below(u32 bound) { return u32(random()() % bound); }

    // The counter of segments that were not well formed, in both of its copies.
    u32 bad_segments()
    {
        u32 record = view().address_of("tcp_statistics");
        constexpr u32 per_copy = 14 * 4, in_errs = 12 * 4;
        return view().read<u32>(record + in_errs) + view().read<u32>(record + per_copy + in_errs);
    }

    // Opens a connection from `port`; gives the system's next sequence, or nothing.
    std::optional<u32> handshake(u16 port, u32 isn, const bytes& options)
    {
        peer.seen.clear();
        segment syn = peer_segment(port, 80, isn, 0, flag::syn);
        syn.options = options;
        peer.send(syn);
        if (!peer.run_until([&] { return !peer.seen.empty(); }, 5s))
            return std::nullopt;
        segment synack = peer.seen.back();
        if (!synack.has(flag::syn) || synack.ack != isn + 1)
            return std::nullopt;
        peer.send(peer_segment(port, 80, isn + 1, synack.seq + 1, flag::ack));
        return synack.seq + 1;
    }

    bytes random_bytes(size_t length)
    {
        bytes b(length, '\0');
        for (char& c : b)
            c = char(random_below(256));
        return b;
    }

    // Options that are mostly well formed, with lengths and values that are often not.
    bytes random_options()
    {
        static const u8 kinds[] = {0, 1, 2, 3, 4, 5, 8, 19, 254};
        bytes options;
        size_t room = random_below(41);
        while (options.size() < room) {
            u8 kind = kinds[random_below(sizeof kinds)];
            options += char(kind);
            if (kind <= 1)
                continue;
            static const u8 lengths[] = {0, 1, 2, 3, 4, 10, 18, 40, 255};
            // The right length of each kind; the timestamps' 10 serves the unknown kinds too.
            u8 length = random_below(4) ? u8(kind == 2   ? 4
                                             : kind == 3 ? 3
                                             : kind == 4 ? 2
                                                         : 10)
                                        : lengths[random_below(sizeof lengths)];
            options += char(length);
            options += random_bytes(length > 2 ? length - 2 : 0);
        }
        return options.substr(0, room);
    }
};

TEST_F(hostile_peer, mutated_segments_never_harm_the_system)
{
    boot_guest("hostile_target");
    ASSERT_TRUE(until_output("listening", 60s)) << report();
    peer.send(arp_announcement());
    peer.run_for(50ms);

    const bytes rich_options(
        "\x02\x04\x05\xb4\x04\x02\x08\x0a\x00\x00\x00\x01\x00\x00\x00\x00\x01\x03\x03\x02", 20);
    std::optional<u32> system_seq = handshake(30000, 1000, rich_options);
    ASSERT_TRUE(system_seq) << report();
    u32 our_seq = 1001;
    u32 bad_before = bad_segments();

    int misfits = 0;
    for (int i = 0; i < 3000; i++) {
        segment s;
        u32 target = random_below(3);
        s.sport = target == 0 ? 30000 : u16(40000 + random_below(1000));
        s.dport = target == 2 ? 81 : 80;
        s.seq = random_below(4) ? our_seq + random_below(3000) - 1000 : u32(random()());
        s.ack = random_below(4) ? *system_seq + random_below(100) - 50 : u32(random()());
        s.flags = u8(random_below(4) ? flag::ack | (random_below(256) & (flag::psh | flag::urg | flag::fin))
                                     : random_below(256));
        // No SYN opens requests at the listener, so that its queue keeps room for the last connection.
        if (target == 1 && (s.flags & flag::syn) && !(s.flags & (flag::ack | flag::rst)))
            s.flags |= flag::ack;
        s.window = u16(random_below(4) ? 0xffff : random_below(65536));
        s.urgent = u16(random_below(8) ? 0 : random_below(3000));
        s.options = random_options();
        s.options.resize((s.options.size() + 3) / 4 * 4, '\0');
        s.payload = random_bytes(random_below(4) ? random_below(200) : 0);
        size_t length = 20 + s.options.size() + s.payload.size();
        if (random_below(6) == 0)
            s.data_offset = int(random_below(16));
        int words = s.data_offset >= 0 ? s.data_offset : int((20 + s.options.size()) / 4);
        bool misfit = words < 5 || size_t(words) * 4 > length;
        s.bad_checksum = !misfit && random_below(10) == 0;
        misfits += misfit;
        peer.send(s);
        if (i % 50 == 49)
            peer.run_for(20ms);
    }
    peer.run_for(500ms);
    EXPECT_GT(misfits, 100);
    EXPECT_GE(bad_segments() - bad_before, u32(misfits));
    ASSERT_TRUE(until_output("first done", 30s)) << report();

    // A fresh connection still works.
    std::optional<u32> second = handshake(30001, 7000, mss_1460());
    ASSERT_TRUE(second) << report();
    segment data = peer_segment(30001, 80, 7001, *second, flag::ack | flag::psh | flag::fin);
    data.payload = "after";
    peer.send(data);
    finish(60s);
}

} // namespace
