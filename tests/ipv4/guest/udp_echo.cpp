// Datagrams of sizes around the Ethernet MTU, and beyond it in fragments, sent to the echo port of the
// host at the far end of eth0; each must come back once and intact.
#include <kavro/abi/in.h>
#include <net/guest/sockets.h>

using namespace net;

namespace {

void echoes_every_size()
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    CHECK_GE(fd, 0);
    sockaddr_in peer = {};
    peer.sin_addr = make_ip_address(10, 0, 2, 2);
    peer.sin_port = 7;
    // 1472 bytes fill one frame; 2952 fill two fragments.
    const size_t sizes[] = {0, 1, 18, 1471, 1472, 1473, 1480, 2952, 2953, 8000};
    for (size_t size : sizes) {
        static char data[8000], back[8192];
        for (size_t i = 0; i < size; i++)
            data[i] = char(i * 13 + size);
        CHECK_EQ(sendto_(fd, data, size, 0, &peer, sizeof peer), long(size));
        pollfd waiting = {fd, POLLIN, 0};
        if (!CHECK_EQ(poll(&waiting, 1, 2000), 1)) {
            NOTE("no echo of size", long(size));
            continue;
        }
        sockaddr_in from = {};
        int length = sizeof from;
        if (!CHECK_EQ(recvfrom_(fd, back, sizeof back, 0, &from, &length), long(size)))
            NOTE("size", long(size));
        CHECK_EQ(u32(from.sin_addr), u32(peer.sin_addr));
        CHECK_EQ(u16(from.sin_port), 7);
        CHECK_EQ(memcmp(data, back, size), 0);
        CHECK_EQ(recv_(fd, back, sizeof back, MSG_DONTWAIT), -EAGAIN);
    }
    close(fd);
}

} // namespace

int main(int, char**, char**)
{
    echoes_every_size();
    checks_done();
    return 0;
}
