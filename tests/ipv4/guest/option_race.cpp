// A send that sleeps for buffer space while another process changes the socket's IP options twice: it
// goes out with the options that it began with, and the sends after it with the newest. The host at the far
// end of eth0 stalls its cable when asked, and records the options of what reaches its discard port.
#include <kavro/abi/in.h>
#include <net/guest/sockets.h>
#include <support/child.h>
#include <support/guest_calls.h>

using namespace net;

namespace {

long long milliseconds_now()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return (long long)now.tv_sec * 1000 + now.tv_usec / 1000;
}

} // namespace

int main(int, char**, char**)
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    sockaddr_in discard = {};
    discard.sin_addr = make_ip_address(10, 0, 2, 2);
    discard.sin_port = 9;
    CHECK_EQ(connect_(fd, &discard, sizeof discard), 0);
    CHECK_EQ(set_int_option(fd, SO_SNDBUF, 2048), 0);
    const u8 record_route[8] = {7, 7, 4, 0, 0, 0, 0, 1};
    const u8 timestamps[8] = {68, 8, 5, 0, 0, 0, 0, 0};
    const u8 router_alert[8] = {148, 4, 0, 0, 1, 1, 1, 1};
    CHECK_EQ(setsockopt_(fd, SOL_IP, IP_OPTIONS, record_route, sizeof record_route), 0);
    CHECK_EQ(send_(fd, "stall", 5), 5);

    pid_t child = fork();
    if (child == 0) {
        sleep_ms(100);
        // Twice, so that the last record is likely to take the memory of the first.
        CHECK_EQ(setsockopt_(fd, SOL_IP, IP_OPTIONS, timestamps, sizeof timestamps), 0);
        CHECK_EQ(setsockopt_(fd, SOL_IP, IP_OPTIONS, router_alert, sizeof router_alert), 0);
        _exit(0);
    }
    int blocked = -1;
    static char data[1000];
    for (int i = 0; i < 8; i++) {
        data[0] = char(i);
        long long started = milliseconds_now();
        CHECK_EQ(send_(fd, data, sizeof data), long(sizeof data));
        if (blocked < 0 && milliseconds_now() - started >= 200)
            blocked = i;
    }
    wait_for_clean_exit(child);
    CHECK_GE(blocked, 0);
    char named[5] = {'n', 'a', 'm', 'e', char(blocked)};
    CHECK_EQ(send_(fd, named, sizeof named), 5);
    close(fd);
    checks_done();
    return 0;
}
