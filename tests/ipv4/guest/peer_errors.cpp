// The errors that the host at the far end of eth0 sends back, as the sockets that caused them see them:
// an unreachable host for UDP and for connected and bound raw sockets, a smaller path MTU, and a
// datagram that cannot be copied out.
#include <ipv4/guest/error_queue.h>
#include <ipv4/guest/snmp.h>
#include <kavro/abi/in.h>
#include <net/guest/inet.h>

using namespace net;
using ipv4::queued_error;
using ipv4::read_error;

namespace {

constexpr ip_address local = make_ip_address(10, 0, 2, 15);
constexpr ip_address gateway = make_ip_address(10, 0, 2, 2);
constexpr ip_address nobody = make_ip_address(10, 0, 3, 9);
constexpr ip_address narrow = make_ip_address(10, 0, 3, 77);

bool wait_for_error(int fd)
{
    pollfd waiting = {fd, POLLERR, 0};
    return poll(&waiting, 1, 2000) == 1 && (waiting.revents & POLLERR);
}

// Each kind of socket that sent to the missing host hears of it, with the gateway as the offender.
void unreachable_host()
{
    struct {
        const char* what;
        int type, protocol;
        bool connect, bind;
    } cases[] = {
        {"connected UDP", SOCK_DGRAM, 0, true, false},
        {"connected raw", SOCK_RAW, 200, true, false},
        {"bound raw", SOCK_RAW, 200, false, true},
    };
    for (auto& c : cases) {
        int fd = socket_(AF_INET, c.type, c.protocol);
        int on = 1;
        CHECK_EQ(setsockopt_(fd, SOL_IP, IP_RECVERR, &on, sizeof on), 0);
        sockaddr_in there = inet_address(nobody, c.type == SOCK_DGRAM ? 5000 : 0);
        if (c.bind) {
            sockaddr_in here = inet_address(local, 0);
            CHECK_EQ(bind_(fd, &here, sizeof here), 0);
        }
        if (c.connect)
            CHECK_EQ(connect_(fd, &there, sizeof there), 0);
        CHECK_EQ(sendto_(fd, "gone", 4, 0, &there, sizeof there), 4);
        if (!CHECK(wait_for_error(fd))) {
            NOTE(c.what);
            close(fd);
            continue;
        }
        // A connected socket's next call fails with the error; the report stays queued.
        if (c.connect) {
            char byte;
            CHECK_EQ(recv_(fd, &byte, 1, MSG_DONTWAIT), -EHOSTUNREACH);
        }
        queued_error got = read_error(fd);
        if (!CHECK_GE(got.result, 0))
            NOTE(c.what);
        CHECK_EQ(u32(got.name.sin_addr), u32(nobody));
        CHECK_EQ(got.report.error.ee_errno, u32(EHOSTUNREACH));
        CHECK_EQ(got.report.error.ee_origin, SO_EE_ORIGIN_ICMP);
        CHECK_EQ(got.report.error.ee_type, 3);
        CHECK_EQ(got.report.error.ee_code, 1);
        CHECK_EQ(u32(got.report.offender.sin_addr), u32(gateway));
        close(fd);
    }
}

// A report of a smaller MTU on the way: the error names it, and the socket's path takes it.
void smaller_path()
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    int on = 1, always = IP_PMTUDISC_DO;
    CHECK_EQ(setsockopt_(fd, SOL_IP, IP_RECVERR, &on, sizeof on), 0);
    CHECK_EQ(setsockopt_(fd, SOL_IP, IP_MTU_DISCOVER, &always, sizeof always), 0);
    sockaddr_in there = inet_address(narrow, 5000);
    CHECK_EQ(connect_(fd, &there, sizeof there), 0);
    static char data[1400];
    CHECK_EQ(send_(fd, data, sizeof data), long(sizeof data));
    if (!CHECK(wait_for_error(fd))) {
        close(fd);
        return;
    }
    queued_error got = read_error(fd);
    CHECK_GE(got.result, 0);
    CHECK_EQ(got.report.error.ee_errno, u32(EMSGSIZE));
    CHECK_EQ(got.report.error.ee_origin, SO_EE_ORIGIN_ICMP);
    CHECK_EQ(got.report.error.ee_code, 4);
    CHECK_EQ(got.report.error.ee_info, 1200u);
    int mtu = 0, length = sizeof mtu;
    CHECK_EQ(getsockopt_(fd, SOL_IP, IP_MTU, &mtu, &length), 0);
    CHECK_EQ(mtu, 1200);
    CHECK_EQ(send_(fd, data, sizeof data), -EMSGSIZE);
    CHECK_EQ(send_(fd, data, 1172), 1172);
    close(fd);
}

// A datagram whose copy out faults is an error of the reader's, not of the packet.
void copy_fault()
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    sockaddr_in echo = inet_address(gateway, 7);
    CHECK_EQ(connect_(fd, &echo, sizeof echo), 0);
    char data[100] = {1, 2, 3};
    CHECK_EQ(send_(fd, data, sizeof data), long(sizeof data));
    pollfd waiting = {fd, POLLIN, 0};
    CHECK_EQ(poll(&waiting, 1, 2000), 1);
    long errors = ipv4::snmp_counter("Udp:", "InErrors");
    CHECK_EQ(recv_(fd, reinterpret_cast<void*>(0x10), sizeof data, MSG_DONTWAIT), -EFAULT);
    CHECK_EQ(ipv4::snmp_counter("Udp:", "InErrors"), errors);
    close(fd);
}

} // namespace

int main(int, char**, char**)
{
    unreachable_host();
    smaller_path();
    copy_fault();
    checks_done();
    return 0;
}
