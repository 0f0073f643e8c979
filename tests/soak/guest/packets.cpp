// Damaged packets: IP, ICMP, UDP, TCP and ARP packets enter the receive path of "lo" through a packet socket,
// and PPP frames arrive on the line of a PPP unit; some are addressed to sockets that are connected and
// exchanging. Each packet is a good one with bytes changed, its checksums mended or not, so that damage
// reaches past the first check. On the line the guest is also the peer, with TCP connections of its own
// into which damaged segments fall, numbered in, near and far from their windows, while both ends check
// every byte they exchange. Afterwards the stack still answers an echo on both devices, carries a datagram
// and carries a new connection's bytes.
#include "campaign.h"
#include "line_peer.h"

#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/packet.h>
#include <kavro/abi/ppp.h>
#include <kavro/abi/socket.h>
#include <kavro/abi/termios.h>
#include <tcp/guest/wire_guest.h>

namespace {

using namespace soak;

constexpr u16 echo_port = 7, live_port = 4000, other_live_port = 4001, stream_port = 8000, peer_port = 8001;
constexpr ip_address ppp_local = make_ip_address(10, 1, 0, 1), ppp_peer = make_ip_address(10, 1, 0, 2);
constexpr int drain_every = 64;
constexpr u32 vj_receive_slots = 16;
constexpr u32 fresh_connection_bytes = 16 * 1024;

// Where a packet comes from and goes to. Through "lo" only the first checks see a packet that was not sent
// here, since its source is the machine's own; from the PPP peer it goes all the way to the sockets.
struct route {
    ip_address from;
    ip_address to;
};
constexpr route through_lo = {INADDR_LOOPBACK, INADDR_LOOPBACK};
constexpr route from_peer = {ppp_peer, ppp_local};

struct socket_set {
    int ip_injector;
    int arp_injector;
    int echo;
    int live;
    int other_live;
    int icmp;
    int master;
    int line; // the unit's channel: control frames, which no daemon here reads
    int unit;
    int lo_index;
    int listener; // TCP, on `stream_port`
    int client;   // one end of a connection through it
    int server;   // the other end
    u16 client_port;
    int peer_live;     // on the PPP unit's address, connected to the peer's `other_live_port`
    int peer_listener; // TCP, on the PPP unit's address and `peer_port`, for the peer's connections
};

long call(call_number number, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    return kernel_call(number, a0, a1, a2, a3, a4, a5);
}

template <typename T>
long word(T* pointer)
{
    return reinterpret_cast<long>(pointer);
}

sockaddr_in inet_address(ip_address address, u16 port)
{
    sockaddr_in in;
    in.sin_addr = address;
    in.sin_port = be16(port);
    return in;
}

int bound_datagram_socket(ip_address address, u16 port)
{
    int fd = static_cast<int>(call(call_number::socket, AF_INET, SOCK_DGRAM, 0));
    CHECK_GE(fd, 0);
    sockaddr_in here = inet_address(address, port);
    CHECK_EQ(call(call_number::bind, fd, word(&here), sizeof here), 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

void configure(int sock, const char* name, unsigned request, ip_address address)
{
    ifreq r = {};
    strlcpy(r.ifr_name, name, sizeof r.ifr_name);
    reinterpret_cast<sockaddr_in&>(r.ifr_addr) = inet_address(address, 0);
    CHECK_EQ(ioctl(sock, request, word(&r)), 0);
}

int bring_up(int sock, const char* name)
{
    ifreq r = {};
    strlcpy(r.ifr_name, name, sizeof r.ifr_name);
    CHECK_EQ(ioctl(sock, SIOCGIFFLAGS, word(&r)), 0);
    r.ifr_flags |= IFF_UP;
    CHECK_EQ(ioctl(sock, SIOCSIFFLAGS, word(&r)), 0);
    CHECK_EQ(ioctl(sock, SIOCGIFINDEX, word(&r)), 0);
    return r.ifr_ifindex;
}

void make_raw(int fd)
{
    termios settings = {};
    CHECK_EQ(ioctl(fd, TCGETS, word(&settings)), 0);
    settings.c_iflag &= ~(ICRNL | IXON);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ICANON | ECHO | ISIG);
    CHECK_EQ(ioctl(fd, TCSETS, word(&settings)), 0);
}

int connected_stream()
{
    int fd = static_cast<int>(call(call_number::socket, AF_INET, SOCK_STREAM, 0));
    CHECK_GE(fd, 0);
    sockaddr_in there = inet_address(INADDR_LOOPBACK, stream_port);
    CHECK_EQ(call(call_number::connect, fd, word(&there), sizeof there), 0);
    return fd;
}

// A connection that the listener has taken, waiting a little for it.
int accepted(int listener)
{
    for (int attempt = 0; attempt < 50; attempt++) {
        long fd = call(call_number::accept, listener, 0, 0);
        if (fd != -EAGAIN)
            return static_cast<int>(fd);
        timespec moment = {0, 10'000'000};
        nanosleep(&moment, nullptr);
    }
    return -EAGAIN;
}

socket_set open_sockets()
{
    socket_set s;
    int control = static_cast<int>(call(call_number::socket, AF_INET, SOCK_DGRAM, 0));
    configure(control, "lo", SIOCSIFADDR, INADDR_LOOPBACK);
    s.lo_index = bring_up(control, "lo");

    s.master = open("/dev/ptyp0", O_RDWR | O_NONBLOCK);
    CHECK_GE(s.master, 0);
    make_raw(s.master);
    int line = open("/dev/ttyp0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    CHECK_GE(line, 0);
    make_raw(line);
    int discipline = N_PPP;
    CHECK_EQ(ioctl(line, TIOCSETD, word(&discipline)), 0);
    s.line = line;
    s.unit = open("/dev/ppp", O_RDWR | O_NONBLOCK);
    int number = -1;
    CHECK_EQ(ioctl(s.unit, PPP_IOC_NEW_UNIT, word(&number)), 0);
    CHECK_EQ(ioctl(line, PPP_IOC_ATTACH_UNIT, word(&number)), 0);
    // Compressed headers are taken, though none are sent.
    int slots = (vj_receive_slots - 1) << 16 | (vj_receive_slots - 1);
    CHECK_EQ(ioctl(s.unit, PPP_IOC_SET_VJ_SLOTS, word(&slots)), 0);
    npioctl pass = {PPP_IP, NPMODE_PASS};
    CHECK_EQ(ioctl(s.unit, PPP_IOC_SET_NPMODE, word(&pass)), 0);
    configure(control, "ppp0", SIOCSIFADDR, ppp_local);
    configure(control, "ppp0", SIOCSIFDSTADDR, ppp_peer);
    bring_up(control, "ppp0");
    close(control);

    s.ip_injector = static_cast<int>(call(call_number::socket, AF_PACKET, SOCK_DGRAM, be16(ETH_P_IP).raw()));
    s.arp_injector =
        static_cast<int>(call(call_number::socket, AF_PACKET, SOCK_DGRAM, be16(ETH_P_ARP).raw()));
    CHECK_GE(s.ip_injector, 0);
    CHECK_GE(s.arp_injector, 0);
    fcntl(s.ip_injector, F_SETFL, O_NONBLOCK);
    fcntl(s.arp_injector, F_SETFL, O_NONBLOCK);
    s.echo = bound_datagram_socket(INADDR_ANY, echo_port);
    s.live = bound_datagram_socket(INADDR_LOOPBACK, live_port);
    s.other_live = bound_datagram_socket(INADDR_LOOPBACK, other_live_port);
    sockaddr_in peer = inet_address(INADDR_LOOPBACK, other_live_port);
    CHECK_EQ(call(call_number::connect, s.live, word(&peer), sizeof peer), 0);
    peer = inet_address(INADDR_LOOPBACK, live_port);
    CHECK_EQ(call(call_number::connect, s.other_live, word(&peer), sizeof peer), 0);
    s.icmp = static_cast<int>(call(call_number::socket, AF_INET, SOCK_RAW, IPPROTO_ICMP));
    CHECK_GE(s.icmp, 0);
    fcntl(s.icmp, F_SETFL, O_NONBLOCK);

    s.peer_live = bound_datagram_socket(ppp_local, live_port);
    peer = inet_address(ppp_peer, other_live_port);
    CHECK_EQ(call(call_number::connect, s.peer_live, word(&peer), sizeof peer), 0);

    s.listener = static_cast<int>(call(call_number::socket, AF_INET, SOCK_STREAM, 0));
    sockaddr_in stream = inet_address(INADDR_ANY, stream_port);
    CHECK_EQ(call(call_number::bind, s.listener, word(&stream), sizeof stream), 0);
    CHECK_EQ(call(call_number::listen, s.listener, 8), 0);
    s.client = connected_stream();
    s.server = accepted(s.listener);
    sockaddr_in name;
    int length = sizeof name;
    CHECK_EQ(call(call_number::getsockname, s.client, word(&name), word(&length)), 0);
    s.client_port = name.sin_port.value();
    fcntl(s.listener, F_SETFL, O_NONBLOCK);

    s.peer_listener = static_cast<int>(call(call_number::socket, AF_INET, SOCK_STREAM, 0));
    sockaddr_in unit_stream = inet_address(ppp_local, peer_port);
    CHECK_EQ(call(call_number::bind, s.peer_listener, word(&unit_stream), sizeof unit_stream), 0);
    CHECK_EQ(call(call_number::listen, s.peer_listener, 8), 0);
    fcntl(s.peer_listener, F_SETFL, O_NONBLOCK);
    fcntl(s.client, F_SETFL, O_NONBLOCK);
    fcntl(s.server, F_SETFL, O_NONBLOCK);
    return s;
}

// The packets before their damage. Each builder gives the length it wrote.
size_t ip_packet(u8* p, u8 protocol, ip_address from, ip_address to, size_t payload, soak::generator& random)
{
    memset(p, 0, ip_header);
    p[0] = 0x45;
    put16(p + 2, static_cast<u16>(ip_header + payload));
    put16(p + 4, static_cast<u16>(random.next()));
    p[8] = 64;
    p[9] = protocol;
    memcpy(p + 12, &from, 4);
    memcpy(p + 16, &to, 4);
    return ip_header + payload;
}

size_t udp_packet(u8* p, ip_address from, ip_address to, u16 source, u16 dest, soak::generator& random)
{
    size_t data = random.below(200);
    u8* udp = p + ip_header;
    put16(udp, source);
    put16(udp + 2, dest);
    put16(udp + 4, static_cast<u16>(8 + data));
    udp[6] = udp[7] = 0;
    random.fill(udp + 8, data);
    return ip_packet(p, IPPROTO_UDP, from, to, 8 + data, random);
}

size_t icmp_packet(u8* p, const route& way, soak::generator& random)
{
    constexpr u8 kinds[] = {8, 0, 3, 4, 5, 11, 12, 13, 14, 17, 18};
    u8* icmp = p + ip_header;
    icmp[0] = random.pick(kinds);
    icmp[1] = static_cast<u8>(random.below(16));
    icmp[2] = icmp[3] = 0;
    random.fill(icmp + 4, 4);
    size_t payload = 8;
    // Errors carry the header of a datagram that the live sockets sent.
    if (icmp[0] == 3 || icmp[0] == 4 || icmp[0] == 5 || icmp[0] == 11 || icmp[0] == 12) {
        u8 inner[ip_header + 8 + 256];
        size_t length = udp_packet(inner, way.to, way.from, live_port, other_live_port, random);
        size_t kept = length < ip_header + 8 + random.below(16) ? length : ip_header + 8 + random.below(16);
        memcpy(icmp + 8, inner, kept);
        payload += kept;
    } else {
        size_t data = random.below(64);
        random.fill(icmp + 8, data);
        payload += data;
    }
    return ip_packet(p, IPPROTO_ICMP, way.from, way.to, payload, random);
}

size_t options_packet(u8* p, const route& way, soak::generator& random)
{
    size_t length = udp_packet(p, way.from, way.to, 9, echo_port, random);
    constexpr u8 kinds[] = {0x07, 0x44, 0x83, 0x89, 0x94, 0x01, 0x00};
    u8 options[40];
    size_t words = 1 + random.below(10);
    random.fill(options, words * 4);
    options[0] = random.pick(kinds);
    options[1] = static_cast<u8>(random.one_in(2) ? words * 4 : random.below(44));
    options[2] = static_cast<u8>(4 + 4 * random.below(words));
    memmove(p + ip_header + words * 4, p + ip_header, length - ip_header);
    memcpy(p + ip_header, options, words * 4);
    p[0] = static_cast<u8>(0x40 | (5 + words));
    put16(p + 2, static_cast<u16>(length + words * 4));
    return length + words * 4;
}

size_t fragment_packet(u8* p, const route& way, soak::generator& random)
{
    size_t length = udp_packet(p, way.from, way.to, other_live_port, live_port, random);
    u16 offset = static_cast<u16>(random.one_in(2) ? 0 : random.below(200));
    u16 more = random.one_in(2) ? 0x2000 : 0;
    put16(p + 6, static_cast<u16>(more | offset));
    put16(p + 4, static_cast<u16>(random.below(4))); // a few identities, so that fragments meet
    return length;
}

size_t arp_packet(u8* p, soak::generator& random)
{
    put16(p, 1);
    put16(p + 2, ETH_P_IP);
    p[4] = 6;
    p[5] = 4;
    put16(p + 6, static_cast<u16>(1 + random.below(2)));
    random.fill(p + 8, 6);
    ip_address sender = random.one_in(2) ? INADDR_LOOPBACK : static_cast<ip_address>(random.next());
    memcpy(p + 14, &sender, 4);
    random.fill(p + 18, 6);
    ip_address target = INADDR_LOOPBACK;
    memcpy(p + 24, &target, 4);
    return 28;
}

void mutate(soak::generator& random, u8* bytes, size_t length)
{
    if (length == 0)
        return;
    u32 changes = random.below(6);
    for (u32 i = 0; i < changes; i++)
        bytes[random.below(static_cast<u32>(length))] = static_cast<u8>(random.next());
}

constexpr u8 tcp_flag_sets[] = {0x02, 0x10, 0x12, 0x18, 0x11, 0x04, 0x14, 0x01, 0x29, 0x3f, 0x00, 0xc2};

// Flags of a common kind, mostly, or of any mix.
u8 tcp_flags(soak::generator& random)
{
    return random.one_in(3) ? static_cast<u8>(random.next()) : random.pick(tcp_flag_sets);
}

// Options of any kind, lengths sound or not, in so many words.
void tcp_options(u8* options, size_t words, soak::generator& random)
{
    constexpr u8 kinds[] = {0, 1, 2, 3, 4, 5, 8, 19, 254};
    for (size_t at = 0; at < words * 4;) {
        u8 kind = random.pick(kinds);
        options[at++] = kind;
        if (kind > 1 && at < words * 4) {
            size_t length = random.one_in(4) ? random.below(44) : 2 + random.below(10);
            options[at++] = static_cast<u8>(length);
            for (size_t i = 2; i < length && at < words * 4; i++)
                options[at++] = static_cast<u8>(random.next());
        }
    }
}

// A segment to a listener or into the connection over "lo", with options and flags of any kind.
size_t tcp_packet(u8* p, const route& way, const socket_set& s, soak::generator& random)
{
    u8* tcp = p + ip_header;
    bool into_connection = random.one_in(2);
    u16 source = into_connection ? s.client_port : static_cast<u16>(random.next());
    u16 dest = into_connection || random.one_in(2) ? stream_port : peer_port;
    put16(tcp, random.one_in(8) ? static_cast<u16>(random.next()) : source);
    put16(tcp + 2, random.one_in(8) ? static_cast<u16>(random.next()) : dest);
    random.fill(tcp + 4, 8); // sequence and acknowledgement
    size_t option_words = random.below(11);
    tcp[12] = static_cast<u8>((5 + option_words) << 4);
    tcp[13] = random.pick(tcp_flag_sets);
    put16(tcp + 14, static_cast<u16>(random.next()));
    tcp[16] = tcp[17] = 0;
    put16(tcp + 18, static_cast<u16>(random.one_in(4) ? random.next() : 0));
    tcp_options(tcp + tcp_header, option_words, random);
    size_t data = random.below(300);
    random.fill(tcp + tcp_header + option_words * 4, data);
    return ip_packet(p, IPPROTO_TCP, way.from, way.to, tcp_header + option_words * 4 + data, random);
}

// Numbers for a damaged segment into a connection: mostly in or near the window, some far from it.
u32 sequence_into(const peer_connection& c, soak::generator& random)
{
    switch (random.below(8)) {
    case 0:
    case 1:
    case 2:
        return c.snd_una + random.below(c.window + 1);
    case 3:
        return c.snd_una - random.below(4 * peer_mss);
    case 4:
    case 5:
        return c.snd_una + random.below(1u << 18) - (1u << 17);
    default:
        return random.next();
    }
}

u32 acknowledgement_into(const peer_connection& c, soak::generator& random)
{
    switch (random.below(4)) {
    case 0:
        return c.rcv_nxt;
    case 1:
        return c.rcv_nxt - random.below(4 * peer_mss);
    case 2:
        return c.rcv_nxt + (1u << 24) + random.below(1u << 30);
    default:
        return random.next();
    }
}

// Options that a connection's receiver takes seriously, for a connection that agreed to them: its
// timestamps, now or a little old, and blocks of selective acknowledgement about where the unit's data
// stands, sound or not. Gives their length.
size_t options_into(u8* options, const peer_connection& c, const line_peer& peer, soak::generator& random)
{
    size_t at = 0;
    if (c.timestamps && !random.one_in(4))
        at += put_timestamps(options, peer.clock() - random.below(random.one_in(4) ? 100 : 2), c.unit_clock);
    if (c.sack && random.one_in(2)) {
        size_t blocks = 1 + random.below(static_cast<u32>((tcp_option::room - at - 4) / 8));
        options[at++] = tcp_option::nop;
        options[at++] = tcp_option::nop;
        options[at++] = tcp_option::sack;
        options[at++] = static_cast<u8>(2 + 8 * blocks);
        for (size_t i = 0; i < blocks; i++, at += 8) {
            u32 left = c.rcv_nxt + random.below(6 * peer_mss) - peer_mss;
            u32 right = random.one_in(8) ? random.next() : left + 1 + random.below(3 * peer_mss);
            put32(options + at, random.one_in(8) ? right : left);
            put32(options + at + 4, right);
        }
    }
    size_t words = random.one_in(2) ? random.below(static_cast<u32>((tcp_option::room - at) / 4 + 1)) : 0;
    tcp_options(options + at, words, random);
    return at + words * 4;
}

// The peer's clock and the unit's, where damage put a timestamp: a timestamp from beyond either would
// make the connection refuse the peer's own segments, or measure its round trips as absurd.
void keep_timestamps_plausible(u8* options, size_t length, const peer_connection& c, const line_peer& peer)
{
    for (size_t at = 0; at + tcp_option::timestamps_length <= length; at++) {
        if (options[at] != tcp_option::timestamps || options[at + 1] != tcp_option::timestamps_length)
            continue;
        if (seq_after(get32(options + at + 2), peer.clock()))
            put32(options + at + 2, peer.clock());
        u32 echo = get32(options + at + 6);
        if (seq_after(echo, c.unit_clock) || seq_before(echo, c.unit_clock - 10))
            put32(options + at + 6, c.unit_clock);
    }
}

// A segment from the peer into one of its own connections, its header damaged. Whatever sequence number
// and data offset the damage left, the data is the stream's at that number. Only the acknowledgement
// is kept from the stretch between what the peer has taken and what the unit may have sent: there it
// would free data that the peer never had, which a real peer does not do either.
size_t segment_into_connection(u8* p, const peer_connection& c, const line_peer& peer,
                               soak::generator& random)
{
    u8* tcp = p + ip_header;
    put16(tcp, c.port);
    put16(tcp + 2, peer.unit_port());
    put32(tcp + 4, sequence_into(c, random));
    put32(tcp + 8, acknowledgement_into(c, random));
    tcp[13] = tcp_flags(random);
    put16(tcp + 14, static_cast<u16>(random.one_in(4) ? random.next() : peer_window >> c.peer_shift));
    tcp[16] = tcp[17] = 0;
    put16(tcp + 18, static_cast<u16>(random.one_in(2) ? random.below(2 * peer_mss) : random.next()));
    size_t header = tcp_header + options_into(tcp + tcp_header, c, peer, random);
    tcp[12] = static_cast<u8>(header / 4 << 4);
    mutate(random, tcp, header);
    // Most keep the connection alive, so that damage meets it in every state it reaches.
    if (!random.one_in(4))
        tcp[13] &= static_cast<u8>(~(tcp_flag::rst | tcp_flag::syn | tcp_flag::fin));

    u32 ack = get32(tcp + 8);
    if (seq_after(ack, c.rcv_nxt) && seq_before(ack, c.rcv_nxt + (1u << 24)))
        put32(tcp + 8, c.rcv_nxt);
    size_t length = header + random.below(peer_mss + 400);
    size_t offset = (tcp[12] >> 4) * 4u;
    if (offset >= tcp_header && offset <= length) {
        if (offset > header)
            random.fill(tcp + header, offset - header);
        if (c.timestamps)
            keep_timestamps_plausible(tcp + tcp_header, offset - tcp_header, c, peer);
        u32 first = get32(tcp + 4) + (tcp[13] & tcp_flag::syn ? 1 : 0);
        fill_stream(tcp + offset, length - offset, c.peer_salt(), first - c.isn - 1);
    }
    return ip_packet(p, IPPROTO_TCP, peer.self(), peer.unit(), length, random);
}

// An error about a segment that the unit sent on one of the peer's connections, as the far end of the line
// might report it: unreachable, with a path too narrow for it among the reasons, quench, time exceeded or
// a parameter problem. The quoted header numbers the segment in flight, or anywhere.
size_t icmp_error_into_connection(u8* p, const peer_connection& c, const line_peer& peer,
                                  soak::generator& random)
{
    constexpr u8 unreachable = 3, quench = 4, time_exceeded = 11, parameter_problem = 12;
    constexpr u8 fragmentation_needed = 4;
    constexpr u8 kinds[] = {unreachable, unreachable, unreachable, quench, time_exceeded, parameter_problem};
    constexpr u16 path_mtus[] = {0, 8, 68, 88, 296, 576, 1006, 1280, 1492, 1500, 4352, 65535};
    u8* icmp = p + ip_header;
    icmp[0] = random.pick(kinds);
    icmp[1] = static_cast<u8>(icmp[0] != unreachable ? random.below(2)
                              : random.one_in(2)     ? fragmentation_needed
                                                     : random.below(16));
    icmp[2] = icmp[3] = 0;
    put32(icmp + 4, 0);
    if (icmp[0] == unreachable && icmp[1] == fragmentation_needed)
        put16(icmp + 6, random.one_in(4) ? static_cast<u16>(random.next()) : random.pick(path_mtus));
    else if (icmp[0] == parameter_problem)
        icmp[4] = static_cast<u8>(random.below(60));

    u8* quoted = icmp + 8;
    ip_packet(quoted, IPPROTO_TCP, peer.unit(), peer.self(), tcp_header + random.below(peer_mss), random);
    seal_ip_header(quoted);
    u8* tcp = quoted + ip_header;
    put16(tcp, peer.unit_port());
    put16(tcp + 2, c.port);
    put32(tcp + 4, random.one_in(4) ? random.next() : c.rcv_nxt + random.below(2 * peer_window));
    put32(tcp + 8, c.snd_nxt);
    tcp[12] = (tcp_header / 4) << 4;
    tcp[13] = tcp_flag::ack;
    size_t kept = 8 + random.below(tcp_header - 8 + 1);
    return ip_packet(p, IPPROTO_ICMP, peer.self(), peer.unit(), 8 + ip_header + kept, random);
}

// Sums mended so that the damage reaches the code behind them, mostly, or left as the damage made them.
void mend_sums(u8* p, size_t length, soak::generator& random)
{
    if (length < ip_header)
        return;
    size_t header = (p[0] & 15) * 4u;
    if (header < ip_header || header > length)
        return;
    if (!random.one_in(4))
        seal_ip_header(p);
    u8* inner = p + header;
    size_t left = length - header;
    if (!random.one_in(4) && p[9] == IPPROTO_ICMP && left >= 4) {
        inner[2] = inner[3] = 0;
        u16 sum = checksum(inner, left);
        memcpy(inner + 2, &sum, 2);
    }
    if (!random.one_in(4) && p[9] == IPPROTO_TCP && left >= tcp_header)
        seal_tcp(p, inner, left);
}

// A TCP header compressed against a slot: what changed, the slot perhaps, the checksum, the changes in
// their short or long forms, and data.
size_t compressed_tcp(u8* p, soak::generator& random)
{
    constexpr u8 new_slot = 0x40, changes = 0x3f;
    size_t at = 0;
    u8 changed = static_cast<u8>(random.next());
    p[at++] = changed;
    if (changed & new_slot)
        p[at++] = static_cast<u8>(random.below(vj_receive_slots + 2));
    random.fill(p + at, 2);
    at += 2;
    for (u8 bit = 1; bit & changes; bit <<= 1) {
        if (!(changed & bit))
            continue;
        if (random.one_in(4)) {
            p[at++] = 0;
            random.fill(p + at, 2);
            at += 2;
        } else {
            p[at++] = static_cast<u8>(1 + random.below(255));
        }
    }
    size_t data = random.below(200);
    random.fill(p + at, data);
    return at + data;
}

size_t ppp_body(u8* body, const socket_set& s, soak::generator& random)
{
    constexpr u16 protocols[] = {PPP_LCP, 0x8021, PPP_IP, PPP_VJC_COMP, PPP_VJC_UNCOMP,
                                 0x80fd,  0x00fd, 0xc023, 0x1234};
    u16 protocol = random.pick(protocols);
    body[0] = 0xff;
    body[1] = 0x03;
    put16(body + 2, protocol);
    u8* data = body + 4;
    size_t length;
    if (protocol == PPP_IP) {
        length = random.one_in(2) ? udp_packet(data, ppp_peer, ppp_local, 9, echo_port, random)
                                  : icmp_packet(data, from_peer, random);
        mend_sums(data, length, random);
    } else if (protocol == PPP_VJC_UNCOMP) {
        length = tcp_packet(data, from_peer, s, random);
        mend_sums(data, length, random);
        data[9] = static_cast<u8>(random.below(vj_receive_slots + 2)); // the slot, where the protocol was
    } else if (protocol == PPP_VJC_COMP) {
        length = compressed_tcp(data, random);
    } else {
        // A control packet: code, identifier, length and options.
        length = 4 + random.below(40);
        random.fill(data, length);
        data[0] = static_cast<u8>(1 + random.below(11));
        put16(data + 2, static_cast<u16>(random.one_in(2) ? length : random.below(64)));
    }
    return 4 + length;
}

// Reads what the sockets and the line have for the guest, and serves the peer's connections.
void drain(const socket_set& s, line_peer& peer)
{
    static u8 sink[4096];
    // The injectors' packet sockets see every packet of their kind go by.
    const int fds[] = {s.echo,   s.live,   s.other_live, s.icmp,        s.unit,        s.line,
                       s.client, s.server, s.peer_live,  s.ip_injector, s.arp_injector};
    for (int fd : fds) {
        for (int i = 0; i < 64 && read(fd, sink, sizeof sink) > 0; i++) {
        }
    }
    // Connections that damaged segments opened are taken and closed.
    for (long fd; (fd = call(call_number::accept, s.listener, 0, 0)) >= 0;)
        close(static_cast<int>(fd));
    peer.serve();
}

struct campaign_counts {
    long into_connections = 0;        // damaged segments sent into the peer's connections
    long errors_into_connections = 0; // and ICMP errors about them
};

void inject(const socket_set& s, line_peer& peer, campaign_counts& counts, soak::generator& random)
{
    static u8 packet[2048];
    // IP packets come mostly from the PPP peer, in frames on its line: room for the frame's header first.
    constexpr size_t frame_header = 4;
    bool from_line = !random.one_in(3);
    const route& way = from_line ? from_peer : through_lo;
    u8* ip = packet + frame_header;
    size_t length = 0;
    switch (random.below(10)) {
    case 0:
    case 1:
        length = udp_packet(ip, way.from, way.to,
                            random.one_in(2) ? other_live_port : static_cast<u16>(random.next()),
                            random.one_in(2) ? live_port : echo_port, random);
        break;
    case 2:
    case 3: {
        const peer_connection* live = from_line && random.one_in(3) ? peer.target() : nullptr;
        if (live) {
            length = icmp_error_into_connection(ip, *live, peer, random);
            counts.errors_into_connections++;
        } else {
            length = icmp_packet(ip, way, random);
        }
        break;
    }
    case 4:
        length = options_packet(ip, way, random);
        break;
    case 5:
        length = fragment_packet(ip, way, random);
        break;
    case 6:
    case 7: {
        const peer_connection* live = from_line && random.one_in(2) ? peer.target() : nullptr;
        if (live) {
            length = segment_into_connection(ip, *live, peer, random);
            mend_sums(ip, length, random);
            peer.send(ip, length);
            counts.into_connections++;
            return;
        }
        length = tcp_packet(ip, way, s, random);
        break;
    }
    case 8: {
        length = arp_packet(ip, random);
        mutate(random, ip, length);
        packet_link_addr to;
        to.ifindex = s.lo_index;
        to.protocol = ETH_P_ARP;
        call(call_number::sendto, s.arp_injector, word(ip), static_cast<long>(length), 0, word(&to),
             sizeof to);
        return;
    }
    default: {
        length = ppp_body(packet, s, random);
        mutate(random, packet, length);
        peer.send_frame(packet, length, random.one_in(8));
        return;
    }
    }
    mutate(random, ip, length);
    mend_sums(ip, length, random);
    if (from_line) {
        peer.send(ip, length, random.one_in(16));
        return;
    }
    packet_link_addr to;
    to.ifindex = s.lo_index;
    to.protocol = ETH_P_IP;
    call(call_number::sendto, s.ip_injector, word(ip), static_cast<long>(length), 0, word(&to), sizeof to);
}

void pause_briefly()
{
    timespec moment = {0, 20'000'000};
    nanosleep(&moment, nullptr);
}

// Whether the datagram is among those waiting. Damaged ones that the line held back may come first.
bool received(int fd, const char* text)
{
    char got[2048];
    long length = static_cast<long>(strlen(text));
    for (long n; (n = read(fd, got, sizeof got)) >= 0;)
        if (n == length && memcmp(got, text, n) == 0)
            return true;
    return false;
}

// The stack still serves: datagrams between the live sockets and to the echo port, a new TCP connection
// both ways over "lo" and another from the PPP peer, an echo over "lo", and an echo from the PPP peer
// answered on the line. The first connection over "lo" may have been reset by a segment that happened to
// fall into its window.
void still_serves(const socket_set& s, line_peer& peer, soak::generator& random)
{
    drain(s, peer);
    char got[64];
    CHECK_EQ(write(s.live, "still", 5), 5);
    pause_briefly();
    CHECK(received(s.other_live, "still"));
    sockaddr_in echo = inet_address(INADDR_LOOPBACK, echo_port);
    CHECK_EQ(call(call_number::sendto, s.other_live, word("echo"), 4, 0, word(&echo), sizeof echo), 4);
    pause_briefly();
    CHECK(received(s.echo, "echo"));

    int client = connected_stream();
    int server = accepted(s.listener);
    CHECK_GE(server, 0);
    CHECK_EQ(write(client, "stream", 6), 6);
    CHECK_EQ(read(server, got, sizeof got), 6);
    CHECK_EQ(write(server, "back", 4), 4);
    CHECK_EQ(read(client, got, sizeof got), 4);
    close(client);
    close(server);
    CHECK(peer.fresh_connection_carries(fresh_connection_bytes));

    constexpr u16 identifier = 0x5a3c;
    u8 request[8] = {8, 0, 0, 0, 0, 0, 0, 1};
    put16(request + 4, identifier);
    u16 sum = checksum(request, sizeof request);
    memcpy(request + 2, &sum, 2);
    sockaddr_in loopback = inet_address(INADDR_LOOPBACK, 0);
    CHECK_EQ(
        call(call_number::sendto, s.icmp, word(request), sizeof request, 0, word(&loopback), sizeof loopback),
        8);
    pause_briefly();
    bool answered = false;
    u8 reply[128];
    for (long n; (n = read(s.icmp, reply, sizeof reply)) > 0;)
        answered |= n >= 28 && reply[20] == 0 && get16(reply + 24) == identifier;
    CHECK(answered);

    u8 ip[ip_header + sizeof request];
    memcpy(ip + ip_header, request, sizeof request);
    ip_packet(ip, IPPROTO_ICMP, ppp_peer, ppp_local, sizeof request, random);
    seal_ip_header(ip);
    // The line may be busy with the connections' bytes, and a full queue may drop the reply: ask again.
    peer.last_echo_identifier = 0;
    for (int attempt = 0; attempt < 10 && peer.last_echo_identifier != identifier; attempt++) {
        peer.send(ip, sizeof ip);
        pause_briefly();
        peer.serve();
    }
    CHECK_EQ(peer.last_echo_identifier, identifier);
}

// Lets every connection that the campaign left finish and every queue drain or time out, the line's
// peer answering the unit meanwhile.
constexpr int settling_seconds = 150; // longer than any TCP timer or fragment queue lasts

void settle(const socket_set& s, line_peer& peer, int seconds = settling_seconds)
{
    for (int second = 0; second < seconds; second++) {
        timespec moment = {1, 0};
        nanosleep(&moment, nullptr);
        drain(s, peer);
    }
}

// The unit's counts, compressed headers among them.
ppp_link_stats unit_statistics()
{
    ppp_link_stats stats = {};
    int sock = static_cast<int>(call(call_number::socket, AF_INET, SOCK_DGRAM, 0));
    ifreq r = {};
    strlcpy(r.ifr_name, "ppp0", sizeof r.ifr_name);
    r.ifr_data = reinterpret_cast<uintptr_t>(&stats);
    CHECK_EQ(ioctl(sock, SIOCGPPPSTATS, word(&r)), 0);
    close(sock);
    return stats;
}

// Out-of-window segments that established connections answered.
long out_of_window_segments()
{
    return wire::tcp_ext_counter("DelayedACKLost");
}

} // namespace

int main(int, char**, char**)
{
    signal(SIGPIPE, SIG_IGN); // a connection that damage reset fails the write instead
    soak::settings wanted = soak::read_settings();
    soak::generator random(wanted.seed);
    socket_set sockets = open_sockets();
    line_peer peer(sockets.master, sockets.peer_listener, ppp_peer, ppp_local, peer_port, random);
    settle(sockets, peer, 2);
    long socks_before = net::slab_in_use("sock");
    NOTE("buffers held", net::slab_in_use("skbuff_head_cache"));
    still_serves(sockets, peer, random);
    peer.keep_connections();
    long out_of_window_before = out_of_window_segments();
    campaign_counts counts;
    long sent = 0;
    for (; sent < wanted.count; sent++) {
        inject(sockets, peer, counts, random);
        if (sent % drain_every == drain_every - 1) {
            pause_briefly();
            drain(sockets, peer);
        }
    }
    pause_briefly();
    drain(sockets, peer);
    // Damage reached the state machine of the peer's connections: the stack counted segments that fell
    // outside their windows, and took bytes from segments inside them, or ended connections for them.
    // None hung: each made progress or ended.
    long out_of_window = out_of_window_segments() - out_of_window_before;
    CHECK_GT(counts.into_connections, 0);
    CHECK_GT(out_of_window, 0);
    CHECK_GT(peer.totals.ended + peer.totals.taken_ahead + peer.totals.held_ahead, 0);
    CHECK_EQ(peer.totals.wrong_bytes, 0);
    CHECK_EQ(peer.totals.stalled, 0);
    still_serves(sockets, peer, random);
    peer.close_all();
    // Nothing of the campaign stays once it has settled. The scenario judges the buffers, some of
    // which the stack keeps for reuse.
    settle(sockets, peer);
    CHECK_EQ(net::slab_in_use("sock"), socks_before);
    NOTE("buffers held", net::slab_in_use("skbuff_head_cache"));
    NOTE("packets sent", sent);
    NOTE("segments into connections", counts.into_connections);
    NOTE("errors into connections", counts.errors_into_connections);
    ppp_link_stats unit = unit_statistics();
    NOTE("headers decompressed", unit.vj_in_compressed + unit.vj_in_uncompressed);
    NOTE("headers refused", unit.vj_in_errors + unit.vj_in_tossed);
    NOTE("out-of-window segments", out_of_window);
    NOTE("connections opened", peer.totals.opened);
    NOTE("connections ended by damage", peer.totals.ended);
    NOTE("connections closed", peer.totals.closed);
    NOTE("damaged bytes taken in order", peer.totals.taken_ahead);
    NOTE("damaged bytes held beyond a gap", peer.totals.held_ahead);
    NOTE("connections stalled", peer.totals.stalled);
    NOTE("bytes checked", static_cast<long>(peer.totals.checked_bytes));
    checks_done();
    return 0;
}
