// Fragments written whole through a raw socket, in every order, with duplicates and overlaps: each
// datagram must reach its UDP socket once, intact.
#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <net/guest/inet.h>

using namespace net;

namespace {

inline constexpr u16 port = 9000;
inline constexpr size_t datagram_length = 48; // a UDP header and 40 bytes

// The datagram that the fragments are cut from: a UDP header without checksum, then counting bytes.
void make_datagram(u8* datagram, u8 seed)
{
    const u8 header[8] = {0x12, 0x34, port >> 8, port & 0xff, 0, datagram_length, 0, 0};
    memcpy(datagram, header, sizeof header);
    for (size_t i = 8; i < datagram_length; i++)
        datagram[i] = u8(i + seed);
}

struct piece {
    u16 offset; // bytes, a multiple of 8
    u16 length;
    bool more;
};

void send_piece(int raw, const u8* datagram, u16 id, const piece& p)
{
    u8 packet[20 + datagram_length] = {};
    packet[0] = 0x45;
    packet[4] = id >> 8;
    packet[5] = id & 0xff;
    u16 frag = (p.more ? 0x2000 : 0) | p.offset / 8;
    packet[6] = frag >> 8;
    packet[7] = frag & 0xff;
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    ip_address to = INADDR_LOOPBACK;
    memcpy(packet + 16, &to, 4);
    memcpy(packet + 20, datagram + p.offset, p.length);
    sockaddr_in there = inet_address(INADDR_LOOPBACK, 0);
    CHECK_EQ(sendto_(raw, packet, 20 + p.length, 0, &there, sizeof there), long(20 + p.length));
}

void reassembles_every_order()
{
    int raw = socket_(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int udp = socket_(AF_INET, SOCK_DGRAM);
    CHECK_GE(raw, 0);
    sockaddr_in here = inet_address(INADDR_ANY, port);
    CHECK_EQ(bind_(udp, &here, sizeof here), 0);

    struct {
        const char* what;
        piece pieces[4];
        size_t count;
    } cases[] = {
        {"in order", {{0, 24, true}, {24, 24, false}}, 2},
        {"last first", {{24, 24, false}, {0, 24, true}}, 2},
        {"shuffled", {{16, 16, true}, {32, 16, false}, {0, 16, true}}, 3},
        {"duplicated", {{0, 24, true}, {0, 24, true}, {24, 24, false}}, 3},
        {"overlapping its predecessor", {{0, 32, true}, {24, 24, false}}, 2},
        {"overlapping its successor", {{24, 24, false}, {0, 32, true}}, 2},
        {"covering a successor", {{16, 8, true}, {0, 40, true}, {40, 8, false}}, 3},
        {"wholly inside its predecessor", {{0, 32, true}, {8, 8, true}, {32, 16, false}}, 3},
    };
    u16 id = 100;
    for (auto& c : cases) {
        u8 datagram[datagram_length];
        make_datagram(datagram, u8(id));
        for (size_t i = 0; i < c.count; i++)
            send_piece(raw, datagram, id, c.pieces[i]);
        u8 back[datagram_length];
        CHECK_EQ(recv_(udp, back, sizeof back, MSG_DONTWAIT), long(datagram_length - 8));
        CHECK_EQ(memcmp(back, datagram + 8, datagram_length - 8), 0);
        // Once, and nothing more.
        CHECK_EQ(recv_(udp, back, sizeof back, MSG_DONTWAIT), -EAGAIN);
        id++;
    }
    close(udp);
    close(raw);
}

} // namespace

int main(int, char**, char**)
{
    bring_loopback_up();
    reassembles_every_order();
    checks_done();
    return 0;
}
