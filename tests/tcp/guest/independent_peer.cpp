// A megabyte each way with the independent stack at the far end of the Ethernet test device: first on a
// connection made here, then on one made there. Once TIME-WAIT has passed, the socket counts and TCP's
// caches are back where they began.
#include <tcp/guest/wire_guest.h>

using namespace wire;

namespace {

inline constexpr long transfer_size = 1 << 20;

// Each direction has its own pattern, which the far end checks as well.
u8 pattern_byte(long at, u8 seed)
{
    return u8(at * 7 + (at >> 11) + seed);
}

char chunk[8192];

void send_all(int fd)
{
    long sent = 0;
    while (sent < transfer_size) {
        long n = min<long>(sizeof chunk, transfer_size - sent);
        for (long i = 0; i < n; i++)
            chunk[i] = char(pattern_byte(sent + i, 0));
        long written = write(fd, chunk, n);
        if (!CHECK_GT(written, 0))
            return;
        sent += written;
    }
}

void receive_all(int fd)
{
    long got = 0;
    long wrong = 0;
    for (long n; (n = read(fd, chunk, sizeof chunk)) > 0; got += n)
        for (long i = 0; i < n; i++)
            wrong += u8(chunk[i]) != pattern_byte(got + i, 1);
    CHECK_EQ(got, transfer_size);
    CHECK_EQ(wrong, 0);
}

void both_ways(int fd)
{
    send_all(fd);
    CHECK_EQ(shutdown_(fd, SHUT_WR), 0);
    receive_all(fd);
    close(fd);
}

int number_after(const char* text, const char* label)
{
    const char* at = strstr(text, label);
    if (!CHECK(at))
        return -1;
    at += strlen(label);
    int value = 0;
    while (*at >= '0' && *at <= '9')
        value = value * 10 + (*at++ - '0');
    return value;
}

} // namespace

int main(int, char**, char**)
{
    bring_device_up();
    const char* caches[] = {"tcp_tw_bucket", "tcp_bind_bucket", "tcp_open_request", "sock"};
    long before[4];
    for (int i = 0; i < 4; i++)
        before[i] = slab_in_use(caches[i]);

    int active = socket_(AF_INET, SOCK_STREAM);
    sockaddr_in there = inet_address(peer_address, 9000);
    CHECK_EQ(connect_(active, &there, sizeof there), 0);
    both_ways(active);
    puts("active done");

    int server = listening_server();
    puts("listening");
    int passive = accept_(server);
    CHECK_GE(passive, 0);
    both_ways(passive);
    close(server);
    puts("passive done");

    // TIME-WAIT lasts a minute at most.
    sleep_ms(61000);
    static char stat[1024];
    read_text("/proc/net/sockstat", stat, sizeof stat);
    const char* tcp = strstr(stat, "TCP: ");
    if (CHECK(tcp)) {
        CHECK_EQ(number_after(tcp, "inuse "), 0);
        CHECK_EQ(number_after(tcp, "orphan "), 0);
        CHECK_EQ(number_after(tcp, "tw "), 0);
    }
    for (int i = 0; i < 4; i++)
        if (!CHECK_EQ(slab_in_use(caches[i]), before[i]))
            NOTE(caches[i]);
    checks_done();
    return 0;
}
