// A connection to the peer of the Ethernet test device over a route whose MTU leaves no room for data
// behind the headers and timestamps: its SYN offers the window it has, unrounded.
#include <kavro/abi/route.h>
#include <tcp/guest/wire_guest.h>

using namespace wire;

int main(int, char**, char**)
{
    bring_device_up();
    int fd = socket_(AF_INET, SOCK_STREAM);
    rtentry route = {};
    route.rt_dst = inet_address(peer_address, 0);
    route.rt_dst.sin_family = AF_INET;
    route.rt_genmask = inet_address(make_ip_address(255, 255, 255, 255), 0);
    route.rt_genmask.sin_family = AF_INET;
    route.rt_flags = RTF_UP | RTF_HOST | RTF_MTU;
    route.rt_mtu = 52;
    static char device[] = "eth0";
    route.rt_dev = device;
    CHECK_EQ(ioctl(fd, SIOCADDRT, reinterpret_cast<long>(&route)), 0);
    sockaddr_in there = inet_address(peer_address, 9);
    CHECK_EQ(connect_(fd, &there, sizeof there), 0);
    close(fd);
    checks_done();
    return 0;
}
