// The calls of UDP and raw sockets on the loopback device, as tables: binding, connecting, which socket
// a datagram reaches, multicast groups, the error queue, the options that a send carries, and what an
// unprivileged process may not do.
#include <ipv4/guest/error_queue.h>
#include <ipv4/guest/snmp.h>
#include <kavro/abi/arp.h>
#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/route.h>
#include <net/guest/inet.h>
#include <support/child.h>

using namespace net;

namespace {

int udp_bound_to(ip_address address, u16 port, bool reuse = false)
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    if (reuse)
        CHECK_EQ(set_int_option(fd, SO_REUSEADDR, 1), 0);
    sockaddr_in here = inet_address(address, port);
    CHECK_EQ(bind_(fd, &here, sizeof here), 0);
    return fd;
}

u16 port_of(int fd)
{
    sockaddr_in name = {};
    int length = sizeof name;
    CHECK_EQ(getsockname_(fd, &name, &length), 0);
    return name.sin_port;
}

bool has_datagram(int fd)
{
    char byte;
    return recv_(fd, &byte, 1, MSG_DONTWAIT) >= 0;
}

void binding_and_connecting()
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    sockaddr_in any = inet_address(INADDR_LOOPBACK, 0);
    CHECK_EQ(bind_(fd, &any, sizeof any), 0);
    CHECK_NE(port_of(fd), 0);
    close(fd);

    struct {
        const char* what;
        int type, protocol;
        int length;
        long expected;
    } connects[] = {
        {"UDP, no address at all", SOCK_DGRAM, 0, 0, -EINVAL},
        {"raw, no address at all", SOCK_RAW, IPPROTO_ICMP, 0, -EINVAL},
        {"raw, one byte", SOCK_RAW, IPPROTO_ICMP, 1, -EINVAL},
        {"UDP, short of a whole address", SOCK_DGRAM, 0, 8, -EINVAL},
        {"UDP, whole", SOCK_DGRAM, 0, 16, 0},
        {"raw, whole", SOCK_RAW, IPPROTO_ICMP, 16, 0},
    };
    for (auto& c : connects) {
        fd = socket_(AF_INET, c.type, c.protocol);
        sockaddr_in there = inet_address(INADDR_LOOPBACK, 7009);
        if (!CHECK_EQ(connect_(fd, &there, c.length), c.expected))
            NOTE(c.what);
        close(fd);
    }

    // Connecting picks the local address and a port.
    fd = socket_(AF_INET, SOCK_DGRAM);
    sockaddr_in there = inet_address(INADDR_LOOPBACK, 7009);
    CHECK_EQ(connect_(fd, &there, sizeof there), 0);
    sockaddr_in name = {};
    int length = sizeof name;
    CHECK_EQ(getsockname_(fd, &name, &length), 0);
    CHECK_EQ(u32(name.sin_addr), u32(INADDR_LOOPBACK));
    CHECK_NE(u16(name.sin_port), 0);
    close(fd);

    // A foreign address may be bound, but nothing can be sent from it.
    fd = socket_(AF_INET, SOCK_DGRAM);
    sockaddr_in foreign = inet_address(make_ip_address(10, 9, 9, 9), 7010);
    CHECK_EQ(bind_(fd, &foreign, sizeof foreign), 0);
    CHECK_EQ(sendto_(fd, "x", 1, 0, &there, sizeof there), -EINVAL);
    close(fd);
}

// An address given with length 0 is a name too short to be one, connected or not; only a send without a
// name goes to the peer. A message header's name counts only with a length.
void sends_to_names_of_no_length()
{
    enum class way { name, no_name, header_of_no_length };
    struct {
        const char* what;
        int type, protocol;
        bool connected;
        way how;
        int length;
        long expected;
    } cases[] = {
        {"UDP, unconnected, length 0", SOCK_DGRAM, 0, false, way::name, 0, -EINVAL},
        {"UDP, connected, length 0", SOCK_DGRAM, 0, true, way::name, 0, -EINVAL},
        {"UDP, connected, one byte short", SOCK_DGRAM, 0, true, way::name, 15, -EINVAL},
        {"UDP, connected, no name", SOCK_DGRAM, 0, true, way::no_name, 0, 1},
        {"UDP, connected, header of no length", SOCK_DGRAM, 0, true, way::header_of_no_length, 0, 1},
        {"UDP, unconnected, header of no length", SOCK_DGRAM, 0, false, way::header_of_no_length, 0,
         -ENOTCONN},
        {"raw, unconnected, length 0", SOCK_RAW, 200, false, way::name, 0, -EINVAL},
        {"raw, connected, length 0", SOCK_RAW, 200, true, way::name, 0, -EINVAL},
        {"raw, connected, no name", SOCK_RAW, 200, true, way::no_name, 0, 1},
    };
    int receiver = udp_bound_to(INADDR_LOOPBACK, 7012);
    for (auto& c : cases) {
        int fd = socket_(AF_INET, c.type, c.protocol);
        sockaddr_in there = inet_address(INADDR_LOOPBACK, 7012);
        if (c.connected)
            CHECK_EQ(connect_(fd, &there, sizeof there), 0);
        long sent = -1;
        if (c.how == way::header_of_no_length) {
            iovec element{const_cast<char*>("x"), 1};
            msghdr header{};
            header.msg_name = &there;
            header.msg_iov = &element;
            header.msg_iovlen = 1;
            sent = sendmsg_(fd, &header);
        } else {
            sent = sendto_(fd, "x", 1, 0, c.how == way::name ? &there : nullptr, c.length);
        }
        if (!CHECK_EQ(sent, c.expected))
            NOTE(c.what);
        // What went, went to the peer.
        if (!CHECK_EQ(has_datagram(receiver), c.type == SOCK_DGRAM && c.expected > 0))
            NOTE(c.what);
        close(fd);
    }
    close(receiver);
}

// A receive that finds nothing after shutdown writes no address.
void empty_receives_give_no_name()
{
    const int types[][2] = {{SOCK_DGRAM, 0}, {SOCK_RAW, 200}};
    for (auto& type : types) {
        int fd = socket_(AF_INET, type[0], type[1]);
        sockaddr_in there = inet_address(INADDR_LOOPBACK, 7011);
        CHECK_EQ(connect_(fd, &there, sizeof there), 0);
        CHECK_EQ(shutdown_(fd, SHUT_RD), 0);
        sockaddr_in from;
        memset(&from, 0x5a, sizeof from); // NOLINT(bugprone-raw-memory-call-on-non-trivial-type): a pattern
                                          // the kernel must overwrite
        int length = sizeof from;
        char byte;
        // It does not wait: the shutdown is the end of the data.
        CHECK_EQ(recvfrom_(fd, &byte, 1, 0, &from, &length), 0);
        u8 untouched[sizeof from];
        memset(untouched, 0x5a, sizeof untouched);
        CHECK_EQ(memcmp(&from, untouched, sizeof from), 0);
        close(fd);
    }
}

// Which of the sockets on one port a datagram reaches: the more of its own address and its peer a
// socket names, the better it matches.
void lookup_precedence()
{
    constexpr u16 port = 7100;
    int wildcard = udp_bound_to(INADDR_ANY, port, true);
    int exact = udp_bound_to(INADDR_LOOPBACK, port, true);
    int connected = udp_bound_to(INADDR_LOOPBACK, port, true);
    sockaddr_in peer = inet_address(INADDR_LOOPBACK, 7200);
    CHECK_EQ(connect_(connected, &peer, sizeof peer), 0);
    int from_peer = udp_bound_to(INADDR_LOOPBACK, 7200);
    int from_other = udp_bound_to(INADDR_LOOPBACK, 7201);

    struct {
        const char* what;
        int sender;
        ip_address to;
        int receiver;
    } cases[] = {
        {"from the connected peer", from_peer, INADDR_LOOPBACK, connected},
        {"from another port", from_other, INADDR_LOOPBACK, exact},
        {"to another local address", from_peer, make_ip_address(127, 0, 0, 2), wildcard},
    };
    int all[] = {wildcard, exact, connected};
    for (auto& c : cases) {
        sockaddr_in to = inet_address(c.to, port);
        CHECK_EQ(sendto_(c.sender, "p", 1, 0, &to, sizeof to), 1);
        for (int fd : all) {
            if (!CHECK_EQ(has_datagram(fd), fd == c.receiver))
                NOTE(c.what, fd);
        }
    }
    int every[] = {wildcard, exact, connected, from_peer, from_other};
    for (int fd : every)
        close(fd);
}

void multicast()
{
    const ip_address group = make_ip_address(224, 1, 2, 3);
    // A group's datagrams reach every socket of the port whose bound address allows them, member or not.
    int receiver = udp_bound_to(INADDR_ANY, 7300, true);
    int bystander = udp_bound_to(INADDR_ANY, 7300, true);
    int unicast = udp_bound_to(INADDR_LOOPBACK, 7300, true);
    mc_request join = {.group = group, .address = INADDR_LOOPBACK, .ifindex = 0};
    struct {
        const char* what;
        int name;
        mc_request request;
        int length;
        long expected;
    } memberships[] = {
        {"join", IP_ADD_MEMBERSHIP, join, 8, 0},
        {"join again", IP_ADD_MEMBERSHIP, join, 8, -EADDRINUSE},
        {"join a unicast address", IP_ADD_MEMBERSHIP, {INADDR_LOOPBACK, INADDR_LOOPBACK, 0}, 8, -EINVAL},
        {"a short request", IP_ADD_MEMBERSHIP, join, 7, -EINVAL},
        {"leave a group never joined",
         IP_DROP_MEMBERSHIP,
         {make_ip_address(224, 9, 9, 9), INADDR_LOOPBACK, 0},
         8,
         -EADDRNOTAVAIL},
    };
    for (auto& c : memberships) {
        if (!CHECK_EQ(setsockopt_(receiver, SOL_IP, c.name, &c.request, c.length), c.expected))
            NOTE(c.what);
    }

    int sender = socket_(AF_INET, SOCK_DGRAM);
    ip_address interface = INADDR_LOOPBACK;
    CHECK_EQ(setsockopt_(sender, SOL_IP, IP_MULTICAST_IF, &interface, sizeof interface), 0);
    u8 ttl = 3;
    CHECK_EQ(setsockopt_(sender, SOL_IP, IP_MULTICAST_TTL, &ttl, 1), 0);
    int big_ttl = 256;
    CHECK_EQ(setsockopt_(sender, SOL_IP, IP_MULTICAST_TTL, &big_ttl, sizeof big_ttl), -EINVAL);
    u8 got[12] = {};
    int length = sizeof got;
    CHECK_EQ(getsockopt_(sender, SOL_IP, IP_MULTICAST_TTL, got, &length), 0);
    CHECK_EQ(got[0], 3);
    // The interface comes back as the 12-byte request, with the group first and empty.
    length = sizeof got;
    CHECK_EQ(getsockopt_(sender, SOL_IP, IP_MULTICAST_IF, got, &length), 0);
    CHECK_EQ(length, 12);
    mc_request shown;
    memcpy(&shown, got, sizeof shown);
    CHECK_EQ(u32(shown.group), 0u);
    CHECK_EQ(u32(shown.address), u32(INADDR_LOOPBACK));

    sockaddr_in to_group = inet_address(group, 7300);
    CHECK_EQ(sendto_(sender, "m", 1, 0, &to_group, sizeof to_group), 1);
    CHECK(has_datagram(receiver));
    CHECK(has_datagram(bystander));
    CHECK(!has_datagram(unicast));

    // Once it has left, nothing more arrives.
    CHECK_EQ(setsockopt_(receiver, SOL_IP, IP_DROP_MEMBERSHIP, &join, 8), 0);
    CHECK_EQ(setsockopt_(receiver, SOL_IP, IP_DROP_MEMBERSHIP, &join, 8), -EADDRNOTAVAIL);
    CHECK_EQ(sendto_(sender, "m", 1, 0, &to_group, sizeof to_group), 1);
    CHECK(!has_datagram(receiver));
    CHECK(!has_datagram(bystander));
    close(sender);
    close(unicast);
    close(bystander);
    close(receiver);
}

// A port that nobody holds answers with an ICMP error, which waits on the queue with its details.
void error_queue()
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    CHECK_EQ(setsockopt_(fd, SOL_IP, IP_RECVERR, "\1\0\0\0", 4), 0);
    sockaddr_in there = inet_address(INADDR_LOOPBACK, 7999);
    CHECK_EQ(sendto_(fd, "lost", 4, 0, &there, sizeof there), 4);
    char byte;
    CHECK_EQ(recv_(fd, &byte, 1, MSG_DONTWAIT), -ECONNREFUSED);
    ipv4::queued_error got = ipv4::read_error(fd);
    CHECK_EQ(got.result, 4);
    CHECK_EQ(got.name_length, int(sizeof(sockaddr_in)));
    CHECK_EQ(u32(got.name.sin_addr), u32(INADDR_LOOPBACK));
    CHECK_EQ(u16(got.name.sin_port), 7999);
    CHECK_EQ(got.report.error.ee_errno, u32(ECONNREFUSED));
    CHECK_EQ(got.report.error.ee_origin, SO_EE_ORIGIN_ICMP);
    CHECK_EQ(got.report.error.ee_type, 3);
    CHECK_EQ(got.report.error.ee_code, 3);
    CHECK_EQ(got.report.offender.sin_family, AF_INET);
    CHECK_EQ(u32(got.report.offender.sin_addr), u32(INADDR_LOOPBACK));
    CHECK_EQ(ipv4::read_error(fd).result, -EAGAIN);
    close(fd);
}

// Options given for one send go out with it, and leave nothing behind, good or bad.
void options_of_one_send()
{
    int receiver = socket_(AF_INET, SOCK_RAW, IPPROTO_UDP);
    int fd = socket_(AF_INET, SOCK_DGRAM);
    sockaddr_in there = inet_address(INADDR_LOOPBACK, 7400);
    alignas(4) u8 control[2 * CMSG_SPACE(8)] = {};
    const u8 record[8] = {7, 7, 4, 0, 0, 0, 0, 0};
    auto put_message = [&](u8* at, int type, const void* data, size_t length) {
        cmsghdr header = {.cmsg_len = CMSG_LEN(length), .cmsg_level = SOL_IP, .cmsg_type = type};
        memcpy(at, &header, sizeof header);
        memcpy(at + sizeof header, data, length);
    };
    put_message(control, IP_RETOPTS, record, sizeof record);
    put_message(control + CMSG_SPACE(8), IP_RETOPTS, record, sizeof record);
    iovec vector = {const_cast<char*>("opt"), 3};
    msghdr message = {};
    message.msg_name = &there;
    message.msg_namelen = sizeof there;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    CHECK_EQ(sendmsg_(fd, &message), 3);
    u8 packet[64];
    CHECK_EQ(recv_(receiver, packet, sizeof packet, MSG_DONTWAIT), 28 + 8 + 3);
    CHECK_EQ(packet[0], 0x47);
    CHECK_EQ(packet[20], 7);
    CHECK_EQ(packet[22], 8);

    // A bad option after a good one refuses the send; neither stays allocated.
    const u8 bad[8] = {7, 9, 4, 0, 0, 0, 0, 0};
    put_message(control + CMSG_SPACE(8), IP_RETOPTS, bad, sizeof bad);
    long before = slab_in_use("size-64");
    for (int i = 0; i < 300; i++)
        CHECK_EQ(sendmsg_(fd, &message), -EINVAL);
    CHECK_LE(slab_in_use("size-64") - before, 2);
    CHECK_EQ(recv_(receiver, packet, sizeof packet, MSG_DONTWAIT), -EAGAIN);
    close(fd);
    close(receiver);
}

// Raw sends and deliveries at the edges of what a packet holds.
void raw_edges()
{
    // No payload, but options: one packet of header alone.
    int sender = socket_(AF_INET, SOCK_RAW, 200);
    int receiver = socket_(AF_INET, SOCK_RAW, 200);
    const u8 options[4] = {1, 1, 1, 0};
    CHECK_EQ(setsockopt_(sender, SOL_IP, IP_OPTIONS, options, sizeof options), 0);
    sockaddr_in there = inet_address(INADDR_LOOPBACK, 0);
    CHECK_EQ(sendto_(sender, "", 0, 0, &there, sizeof there), 0);
    u8 packet[64];
    CHECK_EQ(recv_(receiver, packet, sizeof packet, MSG_DONTWAIT), 24);
    CHECK_EQ(packet[0], 0x46);
    CHECK_EQ(packet[6] & 0x3f, 0);
    CHECK_EQ(packet[7], 0);
    CHECK_EQ(recv_(receiver, packet, sizeof packet, MSG_DONTWAIT), -EAGAIN);
    close(sender);
    close(receiver);

    // An ICMP packet without a type byte passes any filter, which has nothing to judge.
    int icmp = socket_(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    u32 hide_all = ~0u;
    CHECK_EQ(setsockopt_(icmp, SOL_RAW, ICMP_FILTER, &hide_all, sizeof hide_all), 0);
    int writer = socket_(AF_INET, SOCK_RAW, IPPROTO_RAW);
    u8 empty[20] = {0x45, 0, 0, 20, 0, 1, 0, 0, 64, IPPROTO_ICMP};
    ip_address to = INADDR_LOOPBACK;
    memcpy(empty + 16, &to, 4);
    CHECK_EQ(sendto_(writer, empty, sizeof empty, 0, &there, sizeof there), 20);
    CHECK_EQ(recv_(icmp, packet, sizeof packet, MSG_DONTWAIT), 20);
    close(icmp);

    // A UDP payload too short for its header is an error, dropped unread.
    long errors = ipv4::snmp_counter("Udp:", "InErrors");
    u8 short_udp[24] = {0x45, 0, 0, 24, 0, 2, 0, 0, 64, IPPROTO_UDP};
    memcpy(short_udp + 16, &to, 4);
    short_udp[20] = 0x1f;
    CHECK_EQ(sendto_(writer, short_udp, sizeof short_udp, 0, &there, sizeof there), 24);
    CHECK_EQ(ipv4::snmp_counter("Udp:", "InErrors") - errors, 1);
    close(writer);
}

// A read past the end of the routing cache's text finds nothing.
void text_past_its_end()
{
    int fd = open("/proc/net/rt_cache", O_RDONLY);
    CHECK_GE(fd, 0);
    CHECK_EQ(lseek(fd, 100000, SEEK_SET), 100000);
    char text[64];
    CHECK_EQ(read(fd, text, sizeof text), 0);
    close(fd);
}

// What a process without privilege may not do.
void unprivileged()
{
    run_in_child([&] {
        CHECK_EQ(setuid(1000), 0);
        CHECK_EQ(socket_(AF_INET, SOCK_RAW, IPPROTO_ICMP), -EPERM);
        int fd = socket_(AF_INET, SOCK_DGRAM);
        sockaddr_in low = inet_address(INADDR_ANY, 80);
        CHECK_EQ(bind_(fd, &low, sizeof low), -EACCES);
        sockaddr_in high = inet_address(INADDR_ANY, 1024);
        CHECK_EQ(bind_(fd, &high, sizeof high), 0);

        ifreq address = interface_request("lo");
        reinterpret_cast<sockaddr_in&>(address.ifr_addr) = inet_address(make_ip_address(127, 0, 0, 9), 0);
        CHECK_EQ(ioctl(fd, SIOCSIFADDR, reinterpret_cast<long>(&address)), -1);
        CHECK_EQ(errno, EACCES);
        rtentry route = {};
        route.rt_dst = inet_address(make_ip_address(10, 0, 0, 0), 0);
        route.rt_genmask = inet_address(make_ip_address(255, 0, 0, 0), 0);
        CHECK_EQ(ioctl(fd, SIOCADDRT, reinterpret_cast<long>(&route)), -1);
        CHECK_EQ(errno, EPERM);
        arpreq entry = {};
        reinterpret_cast<sockaddr_in&>(entry.arp_pa) = inet_address(INADDR_LOOPBACK, 0);
        CHECK_EQ(ioctl(fd, SIOCSARP, reinterpret_cast<long>(&entry)), -1);
        CHECK_EQ(errno, EPERM);
        // Reading is for everybody.
        ifreq flags = interface_request("lo");
        CHECK_EQ(ioctl(fd, SIOCGIFFLAGS, reinterpret_cast<long>(&flags)), 0);
        close(fd);
    });
}

} // namespace

int main(int, char**, char**)
{
    binding_and_connecting();
    sends_to_names_of_no_length();
    empty_receives_give_no_name();
    lookup_precedence();
    multicast();
    error_queue();
    options_of_one_send();
    raw_edges();
    text_past_its_end();
    unprivileged();
    checks_done();
    return 0;
}
