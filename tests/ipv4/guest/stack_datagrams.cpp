// Datagrams of sizes around the Ethernet MTU, and beyond it in fragments, to the independent stack at the
// far end of the Ethernet test device. It answers each with one of its own of the same size, in its own
// pattern, and says when it has done its own pings by a last datagram to this program's port.
#include <tcp/guest/wire_guest.h>

using namespace wire;

namespace {

inline constexpr u16 echo_port = 7;
inline constexpr u16 own_port = 4000;

// The pattern of a datagram of `size` bytes; each side has its own `seed`, which the far end checks too.
u8 pattern_byte(size_t at, size_t size, u8 seed)
{
    return u8(at * 13 + size + seed * 101);
}

char data[8192], back[8192];

bool wait_readable(int fd, int milliseconds)
{
    pollfd waiting = {fd, POLLIN, 0};
    return poll(&waiting, 1, milliseconds) == 1;
}

void exchanges_every_size(int fd)
{
    sockaddr_in stack = inet_address(peer_address, echo_port);
    // 1472 bytes fill one frame; the larger ones leave in fragments.
    const size_t sizes[] = {1, 1472, 1473, 2000, 8000};
    for (size_t size : sizes) {
        for (size_t i = 0; i < size; i++)
            data[i] = char(pattern_byte(i, size, 0));
        CHECK_EQ(sendto_(fd, data, size, 0, &stack, sizeof stack), long(size));
        if (!CHECK(wait_readable(fd, 2000))) {
            NOTE("no answer to size", long(size));
            continue;
        }
        sockaddr_in from = {};
        int length = sizeof from;
        if (!CHECK_EQ(recvfrom_(fd, back, sizeof back, 0, &from, &length), long(size)))
            NOTE("size", long(size));
        CHECK_EQ(length, int(sizeof from));
        CHECK_EQ(u32(from.sin_addr), u32(peer_address));
        CHECK_EQ(u16(from.sin_port), echo_port);
        long wrong = 0;
        for (size_t i = 0; i < size; i++)
            wrong += u8(back[i]) != pattern_byte(i, size, 1);
        CHECK_EQ(wrong, 0);
        CHECK_EQ(recv_(fd, back, sizeof back, MSG_DONTWAIT), -EAGAIN);
    }
}

// The stack pings this system meanwhile; its last datagram says that it is done.
void waits_for_the_stack(int fd)
{
    if (!CHECK(wait_readable(fd, 120000)))
        return;
    long got = recv_(fd, back, sizeof back, 0);
    CHECK_EQ(got, 10);
    CHECK_EQ(memcmp(back, "pings done", 10), 0);
}

} // namespace

int main(int, char**, char**)
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    CHECK_GE(fd, 0);
    sockaddr_in own = inet_address(system_address, own_port);
    CHECK_EQ(bind_(fd, &own, sizeof own), 0);
    exchanges_every_size(fd);
    puts("datagrams done");
    waits_for_the_stack(fd);
    close(fd);
    checks_done();
    return 0;
}
