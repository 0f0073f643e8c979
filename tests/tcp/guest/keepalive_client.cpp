// A connection to the peer of the Ethernet test device that stays idle with keepalive on: its probes go
// unanswered, so the read that waits on it ends with a time-out.
#include <tcp/guest/wire_guest.h>

using namespace wire;

int main(int, char**, char**)
{
    bring_device_up();
    int fd = socket_(AF_INET, SOCK_STREAM);
    CHECK_EQ(set_int_option(fd, SO_KEEPALIVE, 1), 0);
    int idle = 20, interval = 5, probes = 3;
    CHECK_EQ(setsockopt_(fd, SOL_TCP, TCP_KEEPIDLE, &idle, sizeof idle), 0);
    CHECK_EQ(setsockopt_(fd, SOL_TCP, TCP_KEEPINTVL, &interval, sizeof interval), 0);
    CHECK_EQ(setsockopt_(fd, SOL_TCP, TCP_KEEPCNT, &probes, sizeof probes), 0);
    sockaddr_in there = inet_address(peer_address, 7);
    CHECK_EQ(connect_(fd, &there, sizeof there), 0);
    puts("connected");
    char byte;
    CHECK_EQ(read(fd, &byte, 1), -1);
    CHECK_EQ(errno, ETIMEDOUT);
    close(fd);
    checks_done();
    return 0;
}
