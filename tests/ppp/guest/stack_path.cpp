// Runs as init: packets from the network stack through a PPP unit, sent and received by a packet socket.
// The IPv4 mode decides what leaves, a unit without a line still counts what it loses, an AppleTalk frame
// from the line reaches the stack under its link-level number, and a unit destroyed under a socket's route
// is freed once the socket has closed.
#include <kavro/abi/fcntl.h>
#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/packet.h>
#include <kavro/abi/ppp.h>
#include <kavro/abi/socket.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>
#include <support/whole_file.h>

#include "ppp_guest.h"

namespace {

using net::interface_request;
using ppp_guest::fcs_of;
using ppp_guest::make_raw;
using ppp_guest::stats_of;

int new_unit()
{
    int fd = open("/dev/ppp", O_RDWR);
    CHECK_GE(fd, 0);
    int number = -1;
    CHECK_EQ(ioctl(fd, PPP_IOC_NEW_UNIT, long(&number)), 0);
    return fd;
}

void bring_up(int sock, const char* name)
{
    ifreq request = interface_request(name);
    CHECK_EQ(ioctl(sock, SIOCGIFFLAGS, long(&request)), 0);
    request.ifr_flags |= IFF_UP;
    CHECK_EQ(ioctl(sock, SIOCSIFFLAGS, long(&request)), 0);
}

void send_on(int sock, const char* name, u16 protocol, const u8* data, int length)
{
    packet_spkt_addr to = {};
    strcpy(to.device, name);
    to.protocol = protocol;
    CHECK_EQ(kernel_call(call_number::sendto, sock, long(data), length, 0, long(&to), sizeof to), length);
}

int drain(int fd, u8* into, int room)
{
    sleep_ms(50);
    int total = 0;
    for (int n; (n = read(fd, into + total, room - total)) > 0;)
        total += n;
    return total;
}

// Objects in use in the slab caches whose names begin with the prefix, from /proc/slabinfo.
long slab_in_use(const char* prefix)
{
    static char text[8192];
    if (!CHECK_GE(read_whole("/proc/slabinfo", text), 0))
        return -1;
    long in_use = 0;
    size_t length = strlen(prefix);
    for (char* line = text; *line;) {
        char* name_end = strchr(line, ' ');
        if (name_end && strncmp(line, prefix, length) == 0)
            in_use += strtol(name_end, nullptr, 10);
        char* end = strchr(line, '\n');
        if (!end)
            break;
        line = end + 1;
    }
    return in_use;
}

void set_address(int sock, const char* name, unsigned request, ip_address address)
{
    ifreq r = interface_request(name);
    sockaddr_in in = {};
    in.sin_addr = address;
    memcpy(&r.ifr_addr, &in, sizeof in);
    CHECK_EQ(ioctl(sock, request, long(&r)), 0);
}

// A UDP socket connected through a unit holds the unit's route, and with it the device. Destroying the
// unit leaves the socket a route that goes nowhere; once the socket closes, route and device are freed.
void unit_destroyed_under_a_route(int sock)
{
    int unit = new_unit();
    int number = -1;
    CHECK_EQ(ioctl(unit, PPP_IOC_GET_UNIT, long(&number)), 0);
    char name[IFNAMSIZ];
    snprintf(name, sizeof name, "ppp%d", number);
    set_address(sock, name, SIOCSIFADDR, make_ip_address(10, 9, 0, 1));
    set_address(sock, name, SIOCSIFDSTADDR, make_ip_address(10, 9, 0, 2));
    bring_up(sock, name);

    int udp = int(kernel_call(call_number::socket, AF_INET, SOCK_DGRAM, 0));
    CHECK_GE(udp, 0);
    sockaddr_in peer = {};
    peer.sin_addr = make_ip_address(10, 9, 0, 2);
    peer.sin_port = 9;
    CHECK_EQ(kernel_call(call_number::connect, udp, long(&peer), sizeof peer), 0);
    const char datagram[] = "through the unit";
    CHECK_EQ(write(udp, datagram, sizeof datagram), long(sizeof datagram));
    CHECK_EQ(stats_of(sock, name).tx_packets, 1u);

    close(unit);
    ifreq gone = interface_request(name);
    CHECK_EQ(kernel_call(call_number::ioctl, sock, SIOCGIFFLAGS, long(&gone)), -ENODEV);
    CHECK_EQ(write(udp, datagram, sizeof datagram), -1);
    CHECK_GT(slab_in_use("ip_dst_cache"), 0); // the socket's, which holds the device

    // Retired routes still in use are looked at again after one second, then after six more.
    close(udp);
    sleep_ms(8000);
}

// The first round leaves what routing keeps for good: the tables for host routes.
void units_destroyed_under_routes()
{
    CHECK_EQ(mount("none", "/proc", "proc", 0, nullptr), 0);
    int sock = int(kernel_call(call_number::socket, AF_INET, SOCK_DGRAM, 0));
    CHECK_GE(sock, 0);
    unit_destroyed_under_a_route(sock);
    long kmalloc_before = slab_in_use("size-");
    unit_destroyed_under_a_route(sock);
    CHECK_EQ(slab_in_use("ip_dst_cache"), 0);
    CHECK_EQ(slab_in_use("arp_cache"), 0);
    CHECK_EQ(slab_in_use("size-"), kmalloc_before);
    close(sock);
}

} // namespace

int main(int, char**, char**)
{
    int master = open("/dev/ptyp0", O_RDWR | O_NONBLOCK);
    CHECK_GE(master, 0);
    make_raw(master);
    int line = open("/dev/ttyp0", O_RDWR | O_NOCTTY);
    CHECK_GE(line, 0);
    make_raw(line);
    int discipline = N_PPP;
    CHECK_EQ(ioctl(line, TIOCSETD, long(&discipline)), 0);
    int unit = new_unit();
    int number = 0;
    CHECK_EQ(ioctl(line, PPP_IOC_ATTACH_UNIT, long(&number)), 0);
    int lonely = new_unit();

    int sock = int(kernel_call(call_number::socket, AF_PACKET, SOCK_PACKET, 0));
    CHECK_GE(sock, 0);
    bring_up(sock, "ppp0");
    bring_up(sock, "ppp1");

    const u8 packet[] = {0x45, 0x00, 0x00, 0x14, 0x12, 0x34, 0x00, 0x00, 0x40, 0x11,
                         0x00, 0x00, 10,   0,    2,    15,   10,   0,    2,    2};
    u8 wire[512];
    struct {
        int mode;
        bool leaves;
    } const modes[] = {
        {NPMODE_PASS, true}, {NPMODE_DROP, false}, {NPMODE_ERROR, false}, {NPMODE_QUEUE, false}, {5, true}};
    for (auto m : modes) {
        npioctl setting = {PPP_IP, m.mode};
        CHECK_EQ(ioctl(unit, PPP_IOC_SET_NPMODE, long(&setting)), 0);
        u32 before = stats_of(sock, "ppp0").tx_packets;
        send_on(sock, "ppp0", ETH_P_IP, packet, sizeof packet);
        int sent = drain(master, wire, sizeof wire);
        NOTE("mode", long(m.mode));
        CHECK_EQ(sent > int(sizeof packet), m.leaves);
        CHECK_EQ(stats_of(sock, "ppp0").tx_packets - before, m.leaves ? 1u : 0u);
        if (m.leaves) {
            // Address, control and the whole protocol number, since nothing was negotiated; a flag in
            // front only when the line has been quiet for a while, as before the first.
            const u8* at = wire;
            if (m.mode == NPMODE_PASS)
                CHECK_EQ(*at++, 0x7E);
            const u8 start[] = {0xFF, 0x7D, 0x23, 0x7D, 0x20, 0x21, 0x45};
            CHECK_EQ(memcmp(at, start, sizeof start), 0);
        }
    }

    // A unit with no line loses the packet but counts it as sent.
    send_on(sock, "ppp1", ETH_P_IP, packet, sizeof packet);
    ppp_link_stats lost = stats_of(sock, "ppp1");
    CHECK_EQ(lost.tx_packets, 1u);
    CHECK_EQ(lost.tx_bytes, u32(sizeof packet));

    // An AppleTalk frame from the line reaches the stack as link-level protocol 0x0010.
    int listener = int(kernel_call(call_number::socket, AF_PACKET, SOCK_PACKET, long(u16(ETH_P_ALL << 8))));
    CHECK_GE(listener, 0);
    u8 frame[] = {0xFF, 0x03, 0x00, 0x29, 0xAB, 0xCD, 0xEF, 0, 0};
    u16 fcs = ~fcs_of(frame, 7);
    frame[7] = u8(fcs);
    frame[8] = u8(fcs >> 8);
    u8 encoded[32];
    int length = 0;
    encoded[length++] = 0x7E;
    for (u8 c : frame) {
        if (c < 0x20 || c == 0x7D || c == 0x7E) {
            encoded[length++] = 0x7D;
            encoded[length++] = c ^ 0x20;
        } else {
            encoded[length++] = c;
        }
    }
    encoded[length++] = 0x7E;
    CHECK_EQ(write(master, encoded, length), length);
    u8 got[64];
    packet_spkt_addr from = {};
    int from_length = sizeof from;
    long received = kernel_call(call_number::recvfrom, listener, long(got), sizeof got, MSG_DONTWAIT,
                                long(&from), long(&from_length));
    CHECK_EQ(received, 3);
    CHECK_EQ(u16(from.protocol), 0x0010);
    CHECK_EQ(strcmp(from.device, "ppp0"), 0);
    CHECK_EQ(got[0], 0xAB);
    close(lonely);
    close(listener);
    close(sock);
    units_destroyed_under_routes();
    checks_done(0);
    for (;;)
        pause();
}
