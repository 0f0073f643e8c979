// /proc/net/tcp over "lo": a listener, both ends of a connection and, after an active close, the
// TIME-WAIT bucket, each on a line of its own and all lines of one width; and once TIME-WAIT has passed,
// the socket counts and TCP's caches are back where they began.
#include <support/guest_calls.h>
#include <tcp/guest/loopback.h>
#include <tcp/guest/wire_guest.h>

namespace {

inline constexpr long line_width = 128;
char text[32768];

// The line of /proc/net/tcp whose addresses and state are these, or null.
const char* line_with(const char* local, const char* remote, const char* state)
{
    char wanted[40];
    snprintf(wanted, sizeof wanted, "%s %s %s ", local, remote, state);
    for (const char* line = text + line_width; *line; line += line_width)
        if (strncmp(line + 6, wanted, strlen(wanted)) == 0)
            return line;
    return nullptr;
}

long read_table()
{
    long length = wire::read_text("/proc/net/tcp", text, sizeof text);
    CHECK_EQ(length % line_width, 0);
    for (long at = line_width - 1; at < length; at += line_width)
        CHECK_EQ(text[at], '\n');
    return length;
}

// "TCP: inuse %d orphan %d tw %d" of /proc/net/sockstat.
void tcp_sockstat(int& inuse, int& orphan, int& tw)
{
    static char stat[1024];
    wire::read_text("/proc/net/sockstat", stat, sizeof stat);
    const char* line = strstr(stat, "TCP: inuse ");
    inuse = orphan = tw = -1;
    if (!CHECK(line))
        return;
    auto number_after = [](const char* at, const char* label) {
        at = strstr(at, label) + strlen(label);
        int value = 0;
        while (*at >= '0' && *at <= '9')
            value = value * 10 + (*at++ - '0');
        return value;
    };
    inuse = number_after(line, "inuse ");
    orphan = number_after(line, "orphan ");
    tw = number_after(line, "tw ");
}

void table_shows_each_socket()
{
    int server = tcp::listener(5000);
    tcp::pair ends;
    ends.active = tcp::connected_to(5000);
    ends.passive = net::accept_(server);
    sockaddr_in name = {};
    int size = sizeof name;
    CHECK_EQ(net::getsockname_(ends.active, &name, &size), 0);
    char active_port[16];
    snprintf(active_port, sizeof active_port, "0100007F:%04X", unsigned(u16(name.sin_port)));

    CHECK_EQ(write(ends.active, "0123456789", 10), 10);
    sleep_ms(50);
    long length = read_table();
    CHECK_EQ(length, 4 * line_width);
    CHECK_EQ(
        strncmp(
            text,
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
            96),
        0);
    const char* listening = line_with("0100007F:1388", "00000000:0000", "0A");
    const char* passive = line_with("0100007F:1388", active_port, "01");
    const char* active = line_with(active_port, "0100007F:1388", "01");
    CHECK(listening && passive && active);
    if (listening)
        CHECK_EQ(strncmp(listening, "   0: ", 6), 0);
    // The bytes the passive end has not read, and none unacknowledged at the active end.
    if (passive)
        CHECK_EQ(strncmp(passive + 37, "00000000:0000000A", 17), 0);
    if (active)
        CHECK_EQ(strncmp(active + 37, "00000000:00000000", 17), 0);

    // A read that starts past the heading starts with the first entry.
    int fd = open("/proc/net/tcp", O_RDONLY);
    CHECK_EQ(lseek(fd, line_width, SEEK_SET), line_width);
    char first[8] = {};
    CHECK_EQ(read(fd, first, 6), 6);
    CHECK_EQ(strcmp(first, "   0: "), 0);
    close(fd);

    // The end that closes first waits in TIME-WAIT, on a line of its own with the TIME-WAIT timer. (Unread
    // data would make the other end's close a reset, which ends TIME-WAIT at once.)
    char bytes[10];
    CHECK_EQ(read(ends.passive, bytes, sizeof bytes), 10);
    close(ends.active);
    sleep_ms(50);
    close(ends.passive);
    sleep_ms(50);
    read_table();
    const char* waiting = line_with(active_port, "0100007F:1388", "06");
    if (CHECK(waiting))
        CHECK_EQ(strncmp(waiting + 55, "03:", 3), 0);
    int inuse, orphan, tw;
    tcp_sockstat(inuse, orphan, tw);
    CHECK_EQ(inuse, 1);
    CHECK_EQ(tw, 1);
    close(server);
}

} // namespace

int main(int, char**, char**)
{
    tcp::bring_loopback_up();
    long tw_buckets = net::slab_in_use("tcp_tw_bucket");
    long bind_buckets = net::slab_in_use("tcp_bind_bucket");
    long requests = net::slab_in_use("tcp_open_request");
    long socks = net::slab_in_use("sock");

    table_shows_each_socket();

    // TIME-WAIT lasts a minute; then nothing of the connections is left.
    sleep_ms(61000);
    int inuse, orphan, tw;
    tcp_sockstat(inuse, orphan, tw);
    CHECK_EQ(inuse, 0);
    CHECK_EQ(orphan, 0);
    CHECK_EQ(tw, 0);
    CHECK_EQ(read_table(), line_width);
    CHECK_EQ(net::slab_in_use("tcp_tw_bucket"), tw_buckets);
    CHECK_EQ(net::slab_in_use("tcp_bind_bucket"), bind_buckets);
    CHECK_EQ(net::slab_in_use("tcp_open_request"), requests);
    CHECK_EQ(net::slab_in_use("sock"), socks);
    checks_done();
    return 0;
}
