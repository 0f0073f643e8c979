// UDP and ICMP echo over the loopback device, once it has its address.
#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <net/guest/inet.h>

using namespace net;

namespace {

void brings_loopback_up(int fd)
{
    bring_loopback_up();
    ifreq asked = interface_request("lo");
    CHECK_EQ(ioctl(fd, SIOCGIFADDR, reinterpret_cast<long>(&asked)), 0);
    CHECK_EQ(u32(reinterpret_cast<sockaddr_in&>(asked.ifr_addr).sin_addr), u32(INADDR_LOOPBACK));
}

void exchanges_datagrams()
{
    int receiver = socket_(AF_INET, SOCK_DGRAM);
    int sender = socket_(AF_INET, SOCK_DGRAM);
    CHECK_GE(receiver, 0);
    CHECK_GE(sender, 0);
    sockaddr_in here = inet_address(INADDR_LOOPBACK, 5000);
    CHECK_EQ(bind_(receiver, &here, sizeof here), 0);
    CHECK_EQ(bind_(receiver, &here, sizeof here), -EINVAL);

    // Around the loopback device's MTU, and beyond it in fragments.
    const size_t sizes[] = {0, 1, 100, 1472, 1473, 4000};
    for (size_t size : sizes) {
        static char data[4000], back[4000];
        for (size_t i = 0; i < size; i++)
            data[i] = char(i * 7 + size);
        CHECK_EQ(sendto_(sender, data, size, 0, &here, sizeof here), long(size));
        sockaddr_in from = {};
        int length = sizeof from;
        CHECK_EQ(recvfrom_(receiver, back, sizeof back, 0, &from, &length), long(size));
        CHECK_EQ(length, int(sizeof from));
        CHECK_EQ(u32(from.sin_addr), u32(INADDR_LOOPBACK));
        CHECK_EQ(memcmp(data, back, size), 0);
    }

    // A short read takes the rest of the datagram with it.
    CHECK_EQ(sendto_(sender, "0123456789", 10, 0, &here, sizeof here), 10);
    char part[4];
    CHECK_EQ(recv_(receiver, part, sizeof part), 4);
    CHECK_EQ(recv_(receiver, part, sizeof part, MSG_DONTWAIT), -EAGAIN);
    close(sender);
    close(receiver);
}

} // namespace

int main(int, char**, char**)
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    CHECK_GE(fd, 0);
    brings_loopback_up(fd);
    close(fd);
    exchanges_datagrams();
    checks_done();
    return 0;
}
