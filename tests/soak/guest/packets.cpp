// Damaged packets: IP, ICMP, UDP, TCP and ARP packets enter the receive path of "lo" through a packet socket,
// and PPP frames arrive on the line of a PPP unit; some are addressed to sockets that are connected and
// exchanging. Each packet is a good one with bytes changed, its checksums mended or not, so that damage
// reaches past the first check. Afterwards the stack still answers an echo on both devices and carries a
// datagram.
#include "campaign.h"

#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/packet.h>
#include <kavro/abi/ppp.h>
#include <kavro/abi/socket.h>
#include <kavro/abi/termios.h>

namespace {

constexpr u16 echo_port = 7, live_port = 4000, other_live_port = 4001, stream_port = 8000;
constexpr ip_address ppp_local = make_ip_address(10, 1, 0, 1), ppp_peer = make_ip_address(10, 1, 0, 2);
constexpr int drain_every = 64;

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
    int unit;
    int lo_index;
    int listener; // TCP, on `stream_port`
    int client;   // one end of a connection through it
    int server;   // the other end
    u16 client_port;
    int peer_live; // on the PPP unit's address, connected to the peer's `other_live_port`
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
    int line = open("/dev/ttyp0", O_RDWR | O_NOCTTY);
    CHECK_GE(line, 0);
    make_raw(line);
    int discipline = N_PPP;
    CHECK_EQ(ioctl(line, TIOCSETD, word(&discipline)), 0);
    s.unit = open("/dev/ppp", O_RDWR | O_NONBLOCK);
    int number = -1;
    CHECK_EQ(ioctl(s.unit, PPP_IOC_NEW_UNIT, word(&number)), 0);
    CHECK_EQ(ioctl(line, PPP_IOC_ATTACH_UNIT, word(&number)), 0);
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
    fcntl(s.client, F_SETFL, O_NONBLOCK);
    fcntl(s.server, F_SETFL, O_NONBLOCK);
    return s;
}

u16 checksum(const u8* data, size_t length, u32 sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += data[i] | data[i + 1] << 8;
    if (length & 1)
        sum += data[length - 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(~sum);
}

void put16(u8* at, u16 value)
{
    at[0] = static_cast<u8>(value >> 8);
    at[1] = static_cast<u8>(value);
}

// The packets before their damage. Each builder gives the length it wrote.
constexpr size_t ip_header = 20;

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

// A segment to the listener or into the connection, with options and flags of any kind.
size_t tcp_packet(u8* p, const route& way, const socket_set& s, soak::generator& random)
{
    constexpr u8 flag_sets[] = {0x02, 0x10, 0x12, 0x18, 0x11, 0x04, 0x14, 0x01, 0x29, 0x3f, 0x00, 0xc2};
    u8* tcp = p + ip_header;
    bool into_connection = random.one_in(2);
    u16 source = into_connection ? s.client_port : static_cast<u16>(random.next());
    put16(tcp, random.one_in(8) ? static_cast<u16>(random.next()) : source);
    put16(tcp + 2, random.one_in(8) ? static_cast<u16>(random.next()) : stream_port);
    random.fill(tcp + 4, 8); // sequence and acknowledgement
    size_t option_words = random.below(11);
    tcp[12] = static_cast<u8>((5 + option_words) << 4);
    tcp[13] = random.pick(flag_sets);
    put16(tcp + 14, static_cast<u16>(random.next()));
    tcp[16] = tcp[17] = 0;
    put16(tcp + 18, static_cast<u16>(random.one_in(4) ? random.next() : 0));
    u8* options = tcp + 20;
    constexpr u8 kinds[] = {0, 1, 2, 3, 4, 5, 8, 19, 254};
    for (size_t at = 0; at < option_words * 4;) {
        u8 kind = random.pick(kinds);
        options[at++] = kind;
        if (kind > 1 && at < option_words * 4) {
            size_t length = random.one_in(4) ? random.below(44) : 2 + random.below(10);
            options[at++] = static_cast<u8>(length);
            for (size_t i = 2; i < length && at < option_words * 4; i++)
                options[at++] = static_cast<u8>(random.next());
        }
    }
    size_t data = random.below(300);
    random.fill(options + option_words * 4, data);
    return ip_packet(p, IPPROTO_TCP, way.from, way.to, 20 + option_words * 4 + data, random);
}

// Sums mended so that the damage reaches the code behind them, mostly, or left as the damage made them.
void mend_sums(u8* p, size_t length, soak::generator& random)
{
    if (length < ip_header)
        return;
    size_t header = (p[0] & 15) * 4u;
    if (header < ip_header || header > length)
        return;
    if (!random.one_in(4)) {
        p[10] = p[11] = 0;
        u16 sum = checksum(p, header);
        memcpy(p + 10, &sum, 2);
    }
    u8* inner = p + header;
    size_t left = length - header;
    if (!random.one_in(4) && p[9] == IPPROTO_ICMP && left >= 4) {
        inner[2] = inner[3] = 0;
        u16 sum = checksum(inner, left);
        memcpy(inner + 2, &sum, 2);
    }
    // TCP's sum covers the addresses, the protocol and the length too.
    if (!random.one_in(4) && p[9] == IPPROTO_TCP && left >= 20) {
        inner[16] = inner[17] = 0;
        u8 pseudo[12];
        memcpy(pseudo, p + 12, 8);
        pseudo[8] = 0;
        pseudo[9] = IPPROTO_TCP;
        put16(pseudo + 10, static_cast<u16>(left));
        u16 partial = static_cast<u16>(~checksum(pseudo, sizeof pseudo));
        u16 sum = checksum(inner, left, partial);
        memcpy(inner + 16, &sum, 2);
    }
}

void mutate(soak::generator& random, u8* bytes, size_t length)
{
    if (length == 0)
        return;
    u32 changes = random.below(6);
    for (u32 i = 0; i < changes; i++)
        bytes[random.below(static_cast<u32>(length))] = static_cast<u8>(random.next());
}

// A PPP frame as the line carries it: flag, escaped body with its check sequence, flag.
size_t frame(const u8* body, size_t length, u8* wire, bool spoilt)
{
    u16 fcs = 0xffff;
    for (size_t i = 0; i < length; i++) {
        fcs ^= body[i];
        for (int bit = 0; bit < 8; bit++)
            fcs = fcs & 1 ? (fcs >> 1) ^ 0x8408 : fcs >> 1;
    }
    fcs = static_cast<u16>(~fcs);
    if (spoilt)
        fcs ^= 0x5a5a;
    size_t at = 0;
    wire[at++] = 0x7e;
    auto put = [&](u8 byte) {
        if (byte == 0x7e || byte == 0x7d || byte < 0x20) {
            wire[at++] = 0x7d;
            byte ^= 0x20;
        }
        wire[at++] = byte;
    };
    for (size_t i = 0; i < length; i++)
        put(body[i]);
    put(static_cast<u8>(fcs));
    put(static_cast<u8>(fcs >> 8));
    wire[at++] = 0x7e;
    return at;
}

size_t ppp_body(u8* body, soak::generator& random)
{
    constexpr u16 protocols[] = {0xc021, 0x8021, 0x0021, 0x002d, 0x002f, 0x80fd, 0x00fd, 0xc023, 0x1234};
    u16 protocol = random.pick(protocols);
    body[0] = 0xff;
    body[1] = 0x03;
    put16(body + 2, protocol);
    u8* data = body + 4;
    size_t length;
    if (protocol == 0x0021 || protocol == 0x002f) {
        length = random.one_in(2) ? udp_packet(data, ppp_peer, ppp_local, 9, echo_port, random)
                                  : icmp_packet(data, from_peer, random);
        mend_sums(data, length, random);
        if (protocol == 0x002f)
            data[9] = static_cast<u8>(random.below(16)); // the slot of an uncompressed header
    } else {
        // A control packet: code, identifier, length and options.
        length = 4 + random.below(40);
        random.fill(data, length);
        data[0] = static_cast<u8>(1 + random.below(11));
        put16(data + 2, static_cast<u16>(random.one_in(2) ? length : random.below(64)));
    }
    return 4 + length;
}

void drain(const socket_set& s)
{
    static u8 sink[4096];
    const int fds[] = {s.echo, s.live,   s.other_live, s.icmp,     s.master,
                       s.unit, s.client, s.server,     s.peer_live};
    for (int fd : fds) {
        for (int i = 0; i < 64 && read(fd, sink, sizeof sink) > 0; i++) {
        }
    }
    // Connections that damaged segments opened are taken and closed.
    for (long fd; (fd = call(call_number::accept, s.listener, 0, 0)) >= 0;)
        close(static_cast<int>(fd));
}

void inject(const socket_set& s, soak::generator& random)
{
    static u8 packet[2048], wire[4200];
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
    case 3:
        length = icmp_packet(ip, way, random);
        break;
    case 4:
        length = options_packet(ip, way, random);
        break;
    case 5:
        length = fragment_packet(ip, way, random);
        break;
    case 6:
    case 7:
        length = tcp_packet(ip, way, s, random);
        break;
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
        length = ppp_body(packet, random);
        mutate(random, packet, length);
        write(s.master, wire, frame(packet, length, wire, random.one_in(8)));
        return;
    }
    }
    mutate(random, ip, length);
    mend_sums(ip, length, random);
    if (from_line) {
        packet[0] = 0xff;
        packet[1] = 0x03;
        put16(packet + 2, PPP_IP);
        write(s.master, wire, frame(packet, frame_header + length, wire, random.one_in(16)));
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

// The stack still serves: datagrams between the live sockets and to the echo port, a new TCP connection
// both ways, an echo over "lo", and an echo from the PPP peer answered on the line. The first connection
// may have been reset by a segment that happened to fall into its window.
void still_serves(const socket_set& s, soak::generator& random)
{
    drain(s);
    char got[64];
    CHECK_EQ(write(s.live, "still", 5), 5);
    pause_briefly();
    CHECK_EQ(read(s.other_live, got, sizeof got), 5);
    sockaddr_in echo = inet_address(INADDR_LOOPBACK, echo_port);
    CHECK_EQ(call(call_number::sendto, s.other_live, word("echo"), 4, 0, word(&echo), sizeof echo), 4);
    pause_briefly();
    CHECK_EQ(read(s.echo, got, sizeof got), 4);

    int client = connected_stream();
    int server = accepted(s.listener);
    CHECK_GE(server, 0);
    CHECK_EQ(write(client, "stream", 6), 6);
    CHECK_EQ(read(server, got, sizeof got), 6);
    CHECK_EQ(write(server, "back", 4), 4);
    CHECK_EQ(read(client, got, sizeof got), 4);
    close(client);
    close(server);

    // An identifier that the line carries unescaped, so that the reply can be found in its bytes.
    u8 request[8] = {8, 0, 0, 0, 0x5a, 0x3c, 0, 1};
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
        answered |= n >= 28 && reply[20] == 0 && reply[24] == 0x5a && reply[25] == 0x3c;
    CHECK(answered);

    u8 body[128];
    body[0] = 0xff;
    body[1] = 0x03;
    put16(body + 2, PPP_IP);
    u8* ip = body + 4;
    u8* icmp = ip + ip_header;
    memcpy(icmp, request, sizeof request);
    ip_packet(ip, IPPROTO_ICMP, ppp_peer, ppp_local, sizeof request, random);
    u16 header_sum = checksum(ip, ip_header);
    memcpy(ip + 10, &header_sum, 2);
    u8 wire[512];
    size_t length = frame(body, 4 + ip_header + sizeof request, wire, false);
    CHECK_EQ(write(s.master, wire, length), static_cast<long>(length));
    pause_briefly();
    u8 line[1024];
    long got_line = read(s.master, line, sizeof line);
    CHECK_GT(got_line, 0);
    bool replied = false;
    for (long i = 0; i + 1 < got_line; i++)
        replied |= line[i] == 0x5a && line[i + 1] == 0x3c;
    CHECK(replied);
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    soak::generator random(wanted.seed);
    socket_set sockets = open_sockets();
    still_serves(sockets, random);
    long sent = 0;
    for (; sent < wanted.count; sent++) {
        inject(sockets, random);
        if (sent % drain_every == drain_every - 1) {
            pause_briefly();
            drain(sockets);
        }
    }
    pause_briefly();
    still_serves(sockets, random);
    NOTE("packets sent", sent);
    checks_done();
    return 0;
}
