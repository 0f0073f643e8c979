// A connection to the peer of the Ethernet test device that keeps its window shut for an hour: the data
// wait, the window probes go on, and only the peer's reset ends the read that waits meanwhile.
#include <tcp/guest/wire_guest.h>

using namespace wire;

int main(int, char**, char**)
{
    bring_device_up();
    int fd = socket_(AF_INET, SOCK_STREAM);
    sockaddr_in there = inet_address(peer_address, 8);
    CHECK_EQ(connect_(fd, &there, sizeof there), 0);
    static char data[100];
    CHECK_EQ(write(fd, data, sizeof data), long(sizeof data));
    puts("written");
    char byte;
    CHECK_EQ(read(fd, &byte, 1), -1);
    CHECK_EQ(errno, ECONNRESET);
    close(fd);
    checks_done();
    return 0;
}
