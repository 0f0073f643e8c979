// The calls of IPv4 sockets and their errors, pings through a raw socket, and the counters' text.
#include <ipv4/guest/error_queue.h>
#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/route.h>
#include <net/guest/inet.h>
#include <support/guest_calls.h>

using namespace net;

namespace {

int set_int_option_at(int fd, int level, int name, int value)
{
    return setsockopt_(fd, level, name, &value, sizeof value);
}

u16 checksum(const void* data, size_t length)
{
    u32 sum = 0;
    auto bytes = static_cast<const u8*>(data);
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += bytes[i] | bytes[i + 1] << 8;
    if (length & 1)
        sum += bytes[length - 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return ~sum;
}

void creation_cases()
{
    struct {
        int type, protocol;
        long expected;
    } cases[] = {
        {SOCK_DGRAM, IPPROTO_TCP, -EPROTONOSUPPORT},
        {SOCK_RAW, 0, -EPROTONOSUPPORT},
        {SOCK_RAW, 256, -EPROTONOSUPPORT},
        {SOCK_RAW, 65536, -EPROTONOSUPPORT},
        {7, 0, -ESOCKTNOSUPPORT},
    };
    for (auto& c : cases)
        CHECK_EQ(socket_(AF_INET, c.type, c.protocol), c.expected);
    int raw = socket_(AF_INET, SOCK_RAW, IPPROTO_RAW);
    CHECK_GE(raw, 0);
    CHECK_EQ(int_option(raw, SO_TYPE), SOCK_RAW);
    close(raw);
}

void datagram_cases()
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    sockaddr_in peer;
    int length = sizeof peer;
    CHECK_EQ(getpeername_(fd, &peer, &length), -ENOTCONN);

    sockaddr_in short_bind = inet_address(INADDR_ANY, 0);
    CHECK_EQ(bind_(fd, &short_bind, 15), -EINVAL);
    // One byte cannot say which family it means.
    CHECK_EQ(connect_(fd, &short_bind, 1), -EINVAL);

    static char big[65536];
    sockaddr_in there = inet_address(INADDR_LOOPBACK, 7000);
    CHECK_EQ(sendto_(fd, big, sizeof big, 0, &there, sizeof there), -EMSGSIZE);
    sockaddr_in port_zero = inet_address(INADDR_LOOPBACK, 0);
    CHECK_EQ(sendto_(fd, "x", 1, 0, &port_zero, sizeof port_zero), -EINVAL);
    CHECK_EQ(send_(fd, "x", 1), -ENOTCONN);
    sockaddr_in everyone = inet_address(INADDR_BROADCAST, 7000);
    // Only lo is up, and it has no route for the limited broadcast.
    CHECK_EQ(sendto_(fd, "x", 1, 0, &everyone, sizeof everyone), -ENETUNREACH);

    // A port that nobody holds answers a connected sender with a refusal.
    CHECK_EQ(connect_(fd, &there, sizeof there), 0);
    CHECK_EQ(send_(fd, "x", 1), 1);
    char byte;
    CHECK_EQ(recv_(fd, &byte, 1), -ECONNREFUSED);
    length = sizeof peer;
    CHECK_EQ(getpeername_(fd, &peer, &length), 0);
    CHECK_EQ(u16(peer.sin_port), 7000);

    sockaddr_in unspecified = {};
    unspecified.sin_family = AF_UNSPEC;
    CHECK_EQ(connect_(fd, &unspecified, sizeof unspecified), 0);
    length = sizeof peer;
    CHECK_EQ(getpeername_(fd, &peer, &length), -ENOTCONN);

    CHECK_EQ(shutdown_(fd, 0x7fffffff), -EINVAL);
    // An empty receive after shutdown gives no address at all.
    CHECK_EQ(shutdown_(fd, SHUT_RD), -ENOTCONN);
    sockaddr_in from;
    memset(&from, 0x5a, sizeof from); // NOLINT(bugprone-raw-memory-call-on-non-trivial-type): a pattern the
                                      // kernel must overwrite
    length = sizeof from;
    CHECK_EQ(recvfrom_(fd, &byte, 1, MSG_DONTWAIT, &from, &length), -EAGAIN);
    close(fd);

    int a = socket_(AF_INET, SOCK_DGRAM);
    int b = socket_(AF_INET, SOCK_DGRAM);
    sockaddr_in shared = inet_address(INADDR_ANY, 6000);
    CHECK_EQ(set_int_option(a, SO_REUSEADDR, 1), 0);
    CHECK_EQ(bind_(a, &shared, sizeof shared), 0);
    CHECK_EQ(bind_(b, &shared, sizeof shared), -EADDRINUSE);
    // Two that both allow it share the port; the one bound to the address itself wins.
    sockaddr_in exact = inet_address(INADDR_LOOPBACK, 6000);
    int c = socket_(AF_INET, SOCK_DGRAM);
    CHECK_EQ(bind_(c, &exact, sizeof exact), -EADDRINUSE);
    CHECK_EQ(set_int_option(c, SO_REUSEADDR, 1), 0);
    CHECK_EQ(bind_(c, &exact, sizeof exact), 0);
    CHECK_EQ(sendto_(b, "y", 1, 0, &exact, sizeof exact), 1);
    CHECK_EQ(recv_(c, &byte, 1, MSG_DONTWAIT), 1);
    CHECK_EQ(recv_(a, &byte, 1, MSG_DONTWAIT), -EAGAIN);
    close(a);
    close(b);
    close(c);
}

struct echo {
    u8 type, code;
    u16 checksum;
    u16 id, sequence;
    char data[56];
};

void pings_through_a_raw_socket()
{
    int fd = socket_(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    CHECK_GE(fd, 0);
    // The request comes back to this socket too; hide it.
    u32 filter = 1u << 8;
    CHECK_EQ(setsockopt_(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter), 0);
    CHECK_EQ(setsockopt_(fd, SOL_RAW, 2, &filter, sizeof filter), -ENOPROTOOPT);

    sockaddr_in there = inet_address(INADDR_LOOPBACK, 0);
    for (u16 sequence = 1; sequence <= 3; sequence++) {
        echo request = {.type = 8, .code = 0, .checksum = 0, .id = 0x4242, .sequence = sequence, .data = {}};
        for (size_t i = 0; i < sizeof request.data; i++)
            request.data[i] = char(i + sequence);
        request.checksum = checksum(&request, sizeof request);
        CHECK_EQ(sendto_(fd, &request, sizeof request, 0, &there, sizeof there), long(sizeof request));

        u8 packet[20 + sizeof(echo)];
        sockaddr_in from;
        int length = sizeof from;
        CHECK_EQ(recvfrom_(fd, packet, sizeof packet, 0, &from, &length), long(sizeof packet));
        CHECK_EQ(u32(from.sin_addr), u32(INADDR_LOOPBACK));
        CHECK_EQ(u16(from.sin_port), 0);
        CHECK_EQ(packet[0], 0x45);
        CHECK_EQ(checksum(packet, 20), 0);
        echo reply;
        memcpy(&reply, packet + 20, sizeof reply);
        CHECK_EQ(reply.type, 0);
        CHECK_EQ(reply.sequence, sequence);
        CHECK_EQ(memcmp(reply.data, request.data, sizeof reply.data), 0);
        CHECK_EQ(checksum(&reply, sizeof reply), 0);
    }
    close(fd);

    int tcp_raw = socket_(AF_INET, SOCK_RAW, IPPROTO_TCP);
    CHECK_EQ(setsockopt_(tcp_raw, SOL_RAW, ICMP_FILTER, &filter, sizeof filter), -EOPNOTSUPP);
    close(tcp_raw);
}

void option_cases()
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    struct {
        int name, value;
        long expected;
    } sets[] = {
        {IP_TTL, -1, 0},
        {IP_TTL, 0, -EINVAL},
        {IP_TTL, 256, -EINVAL},
        {IP_TOS, 0x11, -EINVAL},
        {IP_TOS, 0x10, 0},
        {IP_MTU_DISCOVER, 3, -EINVAL},
        {IP_HDRINCL, 1, -ENOPROTOOPT},
        {99, 0, -ENOPROTOOPT},
    };
    for (auto& c : sets)
        CHECK_EQ(setsockopt_(fd, SOL_IP, c.name, &c.value, sizeof c.value), c.expected);
    int ttl = 0;
    int length = sizeof ttl;
    CHECK_EQ(getsockopt_(fd, SOL_IP, IP_TTL, &ttl, &length), 0);
    CHECK_EQ(ttl, 64);
    u8 one_byte = 0;
    length = 1;
    CHECK_EQ(getsockopt_(fd, SOL_IP, IP_TTL, &one_byte, &length), 0);
    CHECK_EQ(length, 1);
    CHECK_EQ(one_byte, 64);
    length = sizeof ttl;
    CHECK_EQ(getsockopt_(fd, SOL_IP, IP_MTU, &ttl, &length), -ENOTCONN);
    u8 options[41] = {};
    CHECK_EQ(setsockopt_(fd, SOL_IP, IP_OPTIONS, options, sizeof options), -EINVAL);
    close(fd);
}

// Each text must read the same whole and in small pieces, while a socket of each kind is open.
void texts_read_alike()
{
    int udp = socket_(AF_INET, SOCK_DGRAM);
    int raw = socket_(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    sockaddr_in there = inet_address(INADDR_LOOPBACK, 4444);
    CHECK_EQ(connect_(udp, &there, sizeof there), 0);
    const char* texts[] = {"/proc/net/snmp", "/proc/net/netstat", "/proc/net/sockstat", "/proc/net/udp",
                           "/proc/net/raw",  "/proc/net/route",   "/proc/net/rt_cache", "/proc/net/arp"};
    for (const char* path : texts) {
        static char whole[8192], pieces[8192];
        int fd = open(path, O_RDONLY);
        CHECK_GE(fd, 0);
        long total = read(fd, whole, sizeof whole);
        close(fd);
        CHECK_GT(total, 0);
        fd = open(path, O_RDONLY);
        long got = 0;
        for (long n; (n = read(fd, pieces + got, 7)) > 0;)
            got += n;
        close(fd);
        CHECK_EQ(got, total);
        CHECK_EQ(memcmp(whole, pieces, total), 0);
    }
    static char text[4096];
    int fd = open("/proc/net/udp", O_RDONLY);
    long length = read(fd, text, sizeof text - 1);
    close(fd);
    text[length > 0 ? length : 0] = 0;
    // Lines of 128 bytes, addresses as the processor reads them.
    CHECK_EQ(length % 128, 0);
    CHECK(strstr(text, "0100007F:115C") != nullptr);
    close(raw);
    close(udp);
}

// A send too large for the path is refused, and its report waits on the error queue.
void error_queue()
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    CHECK_EQ(set_int_option_at(fd, SOL_IP, IP_RECVERR, 1), 0);
    CHECK_EQ(set_int_option_at(fd, SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO), 0);
    static char big[20000];
    sockaddr_in there = inet_address(INADDR_LOOPBACK, 7001);
    CHECK_EQ(sendto_(fd, big, sizeof big, 0, &there, sizeof there), -EMSGSIZE);

    ipv4::queued_error got = ipv4::read_error(fd);
    CHECK_EQ(got.result, 0);
    CHECK(got.flags & MSG_ERRQUEUE);
    CHECK_EQ(got.name_length, int(sizeof got.name));
    CHECK_EQ(u32(got.name.sin_addr), u32(INADDR_LOOPBACK));
    // The report names the sock's peer port, and this one has none.
    CHECK_EQ(u16(got.name.sin_port), 0);
    CHECK_EQ(got.header.cmsg_level, SOL_IP);
    CHECK_EQ(got.header.cmsg_type, IP_RECVERR);
    CHECK_EQ(got.report.error.ee_errno, u32(EMSGSIZE));
    CHECK_EQ(got.report.error.ee_origin, SO_EE_ORIGIN_LOCAL);
    CHECK_GT(got.report.error.ee_info, 0u);
    CHECK_EQ(got.report.offender.sin_family, AF_UNSPEC);

    // Nothing more is queued; turning reports off empties the queue.
    CHECK_EQ(ipv4::read_error(fd).result, -EAGAIN);
    CHECK_EQ(sendto_(fd, big, sizeof big, 0, &there, sizeof there), -EMSGSIZE);
    CHECK_EQ(set_int_option_at(fd, SOL_IP, IP_RECVERR, 0), 0);
    CHECK_EQ(ipv4::read_error(fd).result, -EAGAIN);
    close(fd);
}

// The runtime's ioctl reports through errno.
long route_ioctl(int fd, unsigned command, rtentry& entry)
{
    return outcome(ioctl(fd, command, reinterpret_cast<long>(&entry)));
}

rtentry route_to(ip_address destination, ip_address mask)
{
    rtentry entry = {};
    entry.rt_dst = inet_address(destination, 0);
    entry.rt_genmask = inet_address(mask, 0);
    static char lo[] = "lo";
    entry.rt_dev = lo;
    return entry;
}

bool route_listed(const char* line)
{
    static char text[4096];
    int fd = open("/proc/net/route", O_RDONLY);
    long length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return false;
    text[length] = 0;
    return strstr(text, line) != nullptr;
}

void route_requests()
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    ip_address ten = make_ip_address(10, 0, 0, 0);
    ip_address eight = make_ip_address(255, 0, 0, 0);
    rtentry stray = route_to(make_ip_address(10, 1, 0, 0), eight);
    CHECK_EQ(route_ioctl(fd, SIOCADDRT, stray), -EINVAL);
    rtentry holed = route_to(ten, make_ip_address(255, 0, 255, 0));
    CHECK_EQ(route_ioctl(fd, SIOCADDRT, holed), -EINVAL);
    rtentry net = route_to(ten, eight);
    CHECK_EQ(route_ioctl(fd, SIOCADDRT, net), 0);
    CHECK_EQ(route_ioctl(fd, SIOCADDRT, net), -EEXIST);
    CHECK(route_listed("lo\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF"));
    CHECK_EQ(route_ioctl(fd, SIOCDELRT, net), 0);
    // The only route of its prefix stays listed, down, until the table is next cleaned.
    CHECK(route_listed("lo\t0000000A\t00000000\t0000\t0\t0\t0\t000000FF"));
    CHECK_EQ(route_ioctl(fd, SIOCDELRT, net), -ESRCH);
    CHECK_EQ(route_ioctl(fd, SIOCRTMSG, net), -EINVAL);
    close(fd);
}

} // namespace

int main(int, char**, char**)
{
    bring_loopback_up();
    creation_cases();
    datagram_cases();
    pings_through_a_raw_socket();
    option_cases();
    texts_read_alike();
    route_requests();
    error_queue();
    checks_done();
    return 0;
}
