// Runs as init: brings the link up with pppd, as /etc/pppd.options says, then moves a bulk of TCP data each
// way through the peer to a server on the host: up to it until the handheld shuts its sending side, then
// back down until the server closes. /etc/bulk holds the server's port and the bytes of each way.
#include <kavro/abi/fcntl.h>
#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/ppp.h>
#include <kavro/abi/socket.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>

#include "ppp_guest.h"

namespace {

using ppp_guest::bring_the_link_up;
using ppp_guest::read_text;

// The bytes both ends expect: a sequence that never repeats within a segment.
u8 pattern_at(u32 offset, u32 seed)
{
    u32 x = (offset / 4 + seed) * 2654435761u;
    return u8(x >> (8 * (offset % 4)));
}

long microseconds()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return long(now.tv_sec) * 1'000'000 + now.tv_usec;
}

} // namespace

int main(int, char**, char**)
{
    bring_the_link_up();
    char settings[64];
    read_text("/etc/bulk", settings, sizeof settings);
    char* rest = settings;
    u16 port = u16(strtol(rest, &rest, 10));
    u32 up = u32(strtol(rest, &rest, 10));
    u32 down = u32(strtol(rest, &rest, 10));

    int fd = int(kernel_call(call_number::socket, AF_INET, SOCK_STREAM, 0));
    CHECK_GE(fd, 0);
    sockaddr_in server = {};
    server.sin_addr = make_ip_address(10, 0, 2, 2);
    server.sin_port = port;
    CHECK_EQ(kernel_call(call_number::connect, fd, long(&server), sizeof server), 0);

    static u8 block[4096];
    long started = microseconds();
    for (u32 sent = 0; sent < up;) {
        u32 count = min<u32>(sizeof block, up - sent);
        for (u32 i = 0; i < count; i++)
            block[i] = pattern_at(sent + i, 1);
        long n = write(fd, block, count);
        if (!CHECK_GT(n, 0))
            break;
        sent += u32(n);
    }
    // The way up ends when the server has acknowledged everything.
    timespec moment = {0, 5'000'000};
    for (int unacknowledged = 1; unacknowledged > 0;) {
        CHECK_EQ(ioctl(fd, TIOCOUTQ, long(&unacknowledged)), 0);
        if (unacknowledged > 0)
            nanosleep(&moment, nullptr);
    }
    long acknowledged = microseconds();
    CHECK_EQ(kernel_call(call_number::shutdown, fd, SHUT_WR), 0);

    // The server answers only once it has everything.
    u32 received = 0, wrong = 0;
    long first_back = 0;
    for (long n; (n = read(fd, block, sizeof block)) > 0;) {
        if (!first_back)
            first_back = microseconds();
        for (long i = 0; i < n; i++)
            wrong += block[i] != pattern_at(received + u32(i), 2);
        received += u32(n);
    }
    long ended = microseconds();
    CHECK_EQ(received, down);
    CHECK_EQ(wrong, 0u);
    close(fd);
    if (acknowledged > started && ended > first_back) {
        NOTE("up bytes a second", long(u64(up) * 1'000'000 / u64(acknowledged - started)));
        NOTE("down bytes a second", long(u64(down) * 1'000'000 / u64(ended - first_back)));
    }

    // What the line did to the frames that came in.
    ppp_link_stats stats = {};
    ifreq request = {};
    strcpy(request.ifr_name, "ppp0");
    request.ifr_data = uintptr_t(&stats);
    CHECK_EQ(ioctl(fd = int(kernel_call(call_number::socket, AF_INET, SOCK_DGRAM, 0)), SIOCGPPPSTATS,
                   long(&request)),
             0);
    close(fd);
    NOTE("receive errors", long(stats.rx_errors));
    NOTE("compressed headers tossed", long(stats.vj_in_tossed));
    checks_done(0);
    for (;;)
        pause();
}
