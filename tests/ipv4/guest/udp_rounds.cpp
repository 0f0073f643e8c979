// 1 KB datagrams from one UDP socket to another of this process on the loopback device, each sent and then
// received, between two marks, so that the scenario can count the instructions between them.
#include <kavro/abi/in.h>
#include <net/guest/sockets.h>

using namespace net;

int main(int, char**, char**)
{
    constexpr int rounds = 200;
    int receiver = socket_(AF_INET, SOCK_DGRAM);
    int sender = socket_(AF_INET, SOCK_DGRAM);
    sockaddr_in here = {};
    here.sin_addr = INADDR_LOOPBACK;
    here.sin_port = 5100;
    CHECK_EQ(bind_(receiver, &here, sizeof here), 0);
    static char data[1024], back[1024];
    // One round before the marks, so that the route is cached.
    CHECK_EQ(sendto_(sender, data, sizeof data, 0, &here, sizeof here), long(sizeof data));
    CHECK_EQ(recv_(receiver, back, sizeof back), long(sizeof back));
    NOTE("datagrams");
    int good = 0;
    for (int i = 0; i < rounds; i++) {
        sendto_(sender, data, sizeof data, 0, &here, sizeof here);
        good += recv_(receiver, back, sizeof back) == long(sizeof back);
    }
    NOTE("datagrams done");
    CHECK_EQ(good, rounds);
    close(sender);
    close(receiver);
    checks_done();
    return 0;
}
