// A packet socket on "lo" writes a capture of what passes, whose counts match the device's statistics;
// the family's errors, statistics and memberships.
#include <kavro/abi/capability.h>
#include <kavro/abi/packet.h>
#include <net/guest/inet.h>
#include <support/child.h>
#include <support/guest_calls.h>
#include <support/whole_file.h>

using namespace net;

namespace {

// Sends frames through one raw packet socket on the loopback device, reads them back on another,
// and checks that the frames read, the device's counters in /proc/net/dev and the socket's own
// statistics agree. main brings "lo" up, looks up its index and hands that to the checks, which
// build and receive frames in one shared buffer. The checks that take the device down bring it up
// again before they return. The count of sockets taken at the start must be met again at the end,
// so each check closes what it opens.
constexpr u16 experimental_type = 0x88b5;
constexpr int frames_sent = 24;

// The answer comes back in `request` itself, and a refusal is compared by callers with a negative
// errno such as -ENODEV.
int device_request(int fd, unsigned command, ifreq& request)
{
    return static_cast<int>(outcome(ioctl(fd, command, reinterpret_cast<long>(&request))));
}

// SIOCSIFFLAGS takes the whole set of flags, so the current ones are read first and IFF_UP alone
// is changed.
void set_up(int fd, bool up)
{
    ifreq request = interface_request("lo");
    CHECK_EQ(device_request(fd, SIOCGIFFLAGS, request), 0);
    request.ifr_flags = up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP);
    CHECK_EQ(device_request(fd, SIOCSIFFLAGS, request), 0);
}

// The receive and transmit packets of a device in /proc/net/dev.
bool device_counts(const char* name, unsigned long& received, unsigned long& sent)
{
    static char text[4096];
    if (read_whole("/proc/net/dev", text) < 0)
        return false;
    // The walk ends at a last line without a newline through the null pointer, and after a final
    // newline through the empty string.
    for (char* line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr) {
        char* p = line;
        while (*p == ' ')
            p++;
        size_t length = strlen(name);
        // The colon must follow at once, so that "lo" does not match a longer name that begins
        // with it.
        if (strncmp(p, name, length) != 0 || p[length] != ':')
            continue;
        p += length + 1;
        unsigned long fields[16];
        // strtol moves p past each number. Eight receive columns come before eight transmit
        // columns, and packets are the second of each group: index 1, and 8 + 1 = 9.
        for (unsigned long& field : fields)
            field = static_cast<unsigned long>(strtol(p, &p, 10));
        received = fields[1];
        sent = fields[9];
        return true;
    }
    return false;
}

// Writes the pcap format: one 24-byte header, then a 16-byte record before each frame. It owns the
// descriptor and closes it when it goes out of scope.
struct capture_file {
    int fd;

    explicit capture_file(const char* path) : fd(open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644))
    {
        // The numbers go out in the machine's own byte order, which a reader recognises by the
        // first one. The second packs two 16-bit halves, major version 2 and minor version 4; the
        // last two are the longest capture and the Ethernet link type.
        u32 header[6] = {0xa1b2c3d4, 2 | (4u << 16), 0, 0, 65535, 1};
        CHECK_EQ(write(fd, header, sizeof header), 24);
    }

    void add(const void* frame, size_t length, const timeval& when)
    {
        // The captured and the original length are equal because no frame is cut: the longest sent
        // is 1279 bytes and the reader's buffer holds 4096.
        u32 record[4] = {static_cast<u32>(when.tv_sec), static_cast<u32>(when.tv_usec),
                         static_cast<u32>(length), static_cast<u32>(length)};
        CHECK_EQ(write(fd, record, sizeof record), 16);
        CHECK_EQ(write(fd, frame, length), static_cast<long>(length));
    }

    ~capture_file() { close(fd); }
};

u8 frame[4000];

// Frame 0 has 46 bytes of payload and 60 in all; frame 23 has 46 + 23 * 53 = 1265 and 1279 in all.
// Both addresses are zero and the type goes high byte first. Each call overwrites the shared
// buffer, so a frame must be sent before the next is built.
size_t build_frame(int number)
{
    size_t payload = 46 + static_cast<size_t>(number) * 53;
    memset(frame, 0, 12);
    frame[12] = experimental_type >> 8;
    frame[13] = experimental_type & 0xff;
    for (size_t i = 0; i < payload; i++)
        frame[14 + i] = static_cast<u8>(number + i);
    return 14 + payload;
}

void captures_lo(int lo_index)
{
    int capture = socket_(AF_PACKET, SOCK_RAW, be16(ETH_P_ALL).raw());
    CHECK_GE(capture, 0);
    packet_link_addr at{};
    at.ifindex = lo_index;
    at.protocol = ETH_P_ALL;
    CHECK_EQ(bind_(capture, &at, sizeof at), 0);
    // Nothing is read until all is sent, so the queue must hold every frame twice: 2 * 16068 =
    // 32136 bytes, besides the kernel's overhead. A smaller buffer could drop some and fail the
    // counts below.
    CHECK_EQ(set_int_option(capture, SO_RCVBUF, 65536), 0);
    int sender = socket_(AF_PACKET, SOCK_RAW);
    CHECK_GE(sender, 0);

    unsigned long received_before = 0, sent_before = 0;
    // Only the differences are compared, so traffic from before this point does not matter.
    CHECK(device_counts("lo", received_before, sent_before));
    packet_link_addr to{};
    to.ifindex = lo_index;
    to.protocol = experimental_type;
    for (int i = 0; i < frames_sent; i++) {
        size_t length = build_frame(i);
        CHECK_EQ(sendto_(sender, frame, length, 0, &to, sizeof to), static_cast<long>(length));
    }
    // Longer than the device can carry.
    CHECK_EQ(sendto_(sender, frame, 3924 + 15, 0, &to, sizeof to), -EMSGSIZE);
    unsigned long received_after = 0, sent_after = 0;
    CHECK(device_counts("lo", received_after, sent_after));

    capture_file file("/tmp/lo.pcap");
    int outgoing = 0, incoming = 0;
    for (;;) {
        static u8 got[4096];
        packet_link_addr from{};
        int from_length = sizeof from;
        long n = recvfrom_(capture, got, sizeof got, MSG_DONTWAIT, &from, &from_length);
        if (n == -EAGAIN)
            break;
        CHECK_GT(n, 14);
        // A failed check does not stop the loop, so it leaves by itself; a negative n would
        // otherwise become a huge length in add.
        if (n <= 14)
            break;
        CHECK_EQ(from_length, static_cast<int>(sizeof from));
        CHECK_EQ(from.ifindex, lo_index);
        CHECK_EQ(static_cast<u16>(from.protocol), experimental_type);
        timeval stamp{};
        // The stamp is that of the packet last received on this socket, so it is asked for before
        // the next recvfrom.
        CHECK_EQ(outcome(ioctl(capture, SIOCGSTAMP, reinterpret_cast<long>(&stamp))), 0);
        file.add(got, static_cast<size_t>(n), stamp);
        // The loopback shows each frame twice, once as it leaves and once as it arrives: 24 of
        // each, 48 in all.
        if (from.packet_class == packet_class::outgoing)
            outgoing++;
        else if (from.packet_class == packet_class::host)
            incoming++;
    }
    CHECK_EQ(outgoing, frames_sent);
    CHECK_EQ(incoming, frames_sent);
    CHECK_EQ(static_cast<long>(sent_after - sent_before), outgoing);
    CHECK_EQ(static_cast<long>(received_after - received_before), incoming);
    NOTE("frames captured", outgoing + incoming);

    packet_statistics stats{};
    int length = sizeof stats;
    CHECK_EQ(getsockopt_(capture, SOL_PACKET, PACKET_STATISTICS, &stats, &length), 0);
    CHECK_EQ(length, 8);
    CHECK_EQ(stats.packets, 2u * frames_sent);
    CHECK_EQ(stats.drops, 0u);
    // Reading the statistics clears them: the first call gives 48 packets, the second none.
    CHECK_EQ(getsockopt_(capture, SOL_PACKET, PACKET_STATISTICS, &stats, &length), 0);
    CHECK_EQ(stats.packets, 0u);

    // The name fills its record whole: what the device's address leaves over is zero.
    packet_link_addr name;
    memset(&name, 0xaa, sizeof name); // NOLINT(bugprone-raw-memory-call-on-non-trivial-type): a pattern the
                                      // kernel must overwrite
    int name_length = sizeof name;
    CHECK_EQ(getsockname_(capture, &name, &name_length), 0);
    CHECK_EQ(name_length, 20);
    CHECK_EQ(name.ifindex, lo_index);
    CHECK_EQ(name.hardware_type, ARPHRD_LOOPBACK);
    CHECK_EQ(name.address_length, 6);
    CHECK_EQ(name.address[6] | name.address[7], 0);
    CHECK_EQ(getpeername_(capture, &name, &name_length), -EOPNOTSUPP);
    close(sender);
    close(capture);
}

void refuses_what_it_must(int lo_index)
{
    CHECK_EQ(socket_(AF_PACKET, SOCK_STREAM), -ESOCKTNOSUPPORT);
    int fd = socket_(AF_PACKET, SOCK_DGRAM);
    CHECK_GE(fd, 0);
    packet_link_addr at{};
    // One byte short of the 20-byte address.
    CHECK_EQ(bind_(fd, &at, 19), -EINVAL);
    at.ifindex = 999;
    CHECK_EQ(bind_(fd, &at, sizeof at), -ENODEV);
    // The same absent index gives -ENODEV to bind but -ENXIO to a send.
    CHECK_EQ(sendto_(fd, frame, 10, 0, &at, sizeof at), -ENXIO);
    CHECK_EQ(recv_(fd, frame, 10, MSG_OOB), -EINVAL);
    CHECK_EQ(recv_(fd, frame, 10, MSG_DONTWAIT), -EAGAIN);

    // A device that is down refuses to send, and says so.
    set_up(fd, false);
    at.ifindex = lo_index;
    at.protocol = experimental_type;
    CHECK_EQ(sendto_(fd, frame, 10, 0, &at, sizeof at), -ENETDOWN);
    set_up(fd, true);
    close(fd);

    pid_t child = fork();
    if (child == 0) {
        setresuid(1000, 1000, 1000);
        // A setresuid that failed would leave the child privileged, its socket would open, and the
        // exit status would be 1.
        _exit(socket_(AF_PACKET, SOCK_RAW) == -EPERM ? 0 : 1);
    }
    wait_for_clean_exit(child);
}

// Promiscuous memberships count once each, however often the device goes down and up meanwhile; the log
// tells the scenario how often the mode was entered and left.
void applies_memberships_once(int lo_index)
{
    int fd = socket_(AF_PACKET, SOCK_RAW);
    packet_membership_request request{};
    request.ifindex = lo_index;
    request.type = PACKET_MR_PROMISC;
    // The membership is added while the device is down, and one drop must undo it although the
    // device has come up twice since.
    set_up(fd, false);
    CHECK_EQ(setsockopt_(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &request, sizeof request), 0);
    set_up(fd, true);
    set_up(fd, false);
    set_up(fd, true);
    CHECK_EQ(setsockopt_(fd, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &request, sizeof request), 0);
    // The first drop left nothing to withdraw.
    CHECK_EQ(setsockopt_(fd, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &request, sizeof request), -EADDRNOTAVAIL);
    CHECK_EQ(setsockopt_(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &request, 8), -EINVAL);
    request.ifindex = 999;
    CHECK_EQ(setsockopt_(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &request, sizeof request), -ENODEV);
    // Held at release, withdrawn by it.
    request.ifindex = lo_index;
    CHECK_EQ(setsockopt_(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &request, sizeof request), 0);

    // A link-level group joined by the socket is the device's, once, until the socket goes.
    packet_membership_request group{};
    group.ifindex = lo_index;
    group.type = PACKET_MR_MULTICAST;
    group.address_length = 6;
    const u8 all_hosts[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    memcpy(group.address, all_hosts, 6);
    CHECK_EQ(setsockopt_(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &group, sizeof group), 0);
    // The whole text is compared, so "lo" must be device 1 and this its only group, with one user.
    CHECK_EQ(strcmp(proc_text("/proc/net/dev_mcast"), "1    lo              1     0     01005e000001\n"), 0);
    // Releases both the promiscuous membership and the group, neither of which was dropped by
    // request.
    close(fd);
    CHECK_EQ(strcmp(proc_text("/proc/net/dev_mcast"), ""), 0);
}

// A process may name itself the owner of a packet socket; another process only as a network
// administrator, whatever else it may do.
void names_owners()
{
    struct {
        const char* what;
        capability dropped;
        long expected;
    } cases[] = {
        {"without network administration", capability::net_admin, -EPERM},
        {"without kill", capability::kill, 0},
    };
    for (auto& c : cases) {
        int fd = socket_(AF_PACKET, SOCK_DGRAM);
        // The capability is given up in a child, so the parent keeps its own for the next case.
        run_in_child([&] {
            capability_header header{CAPABILITY_VERSION, 0};
            capability_data sets{};
            CHECK_EQ(capget(&header, &sets), 0);
            sets.effective &= ~(1u << static_cast<unsigned>(c.dropped));
            CHECK_EQ(capset(&header, &sets), 0);
            int owner = getpid();
            CHECK_EQ(outcome(ioctl(fd, SIOCSPGRP, reinterpret_cast<long>(&owner))), 0);
            // Process 1 stands for another process; the child's own pid was accepted just before
            // in both cases.
            owner = 1;
            if (!CHECK_EQ(outcome(ioctl(fd, SIOCSPGRP, reinterpret_cast<long>(&owner))), c.expected))
                NOTE(c.what);
        });
        close(fd);
    }
}

} // namespace

int main(int, char**, char**)
{
    long socks_before = slab_in_use("sock");
    int control = socket_(AF_PACKET, SOCK_DGRAM);
    CHECK_GE(control, 0);
    set_up(control, true);
    ifreq request = interface_request("lo");
    CHECK_EQ(device_request(control, SIOCGIFINDEX, request), 0);
    int lo_index = request.ifr_ifindex;
    CHECK_GT(lo_index, 0);
    // The alias form is answered with the flags of "lo", while the name in the request stays as
    // asked.
    request = interface_request("lo:1");
    CHECK_EQ(device_request(control, SIOCGIFFLAGS, request), 0);
    CHECK(request.ifr_flags & IFF_UP);
    CHECK(request.ifr_flags & IFF_LOOPBACK);
    CHECK_EQ(strcmp(request.ifr_name, "lo:1"), 0);
    request = interface_request("nosuch");
    CHECK_EQ(device_request(control, SIOCGIFFLAGS, request), -ENODEV);
    request = interface_request("lo");
    CHECK_EQ(device_request(control, SIOCGIFMTU, request), 0);
    CHECK_EQ(request.ifr_mtu, 3924);
    // The command line's "ether=" set these.
    request = interface_request("lo");
    CHECK_EQ(device_request(control, SIOCGIFMAP, request), 0);
    CHECK_EQ(request.ifr_map.irq, 5);
    CHECK_EQ(request.ifr_map.base_addr, 768);
    // Interface addresses are IPv4's, through whichever socket they are asked.
    request = interface_request("nosuch");
    CHECK_EQ(device_request(control, SIOCGIFADDR, request), -ENODEV);
    close(control);

    captures_lo(lo_index);
    refuses_what_it_must(lo_index);
    applies_memberships_once(lo_index);
    names_owners();
    CHECK_EQ(slab_in_use("sock"), socks_before);
    checks_done();
    return 0;
}
