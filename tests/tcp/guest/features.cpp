// What programs see of TCP sockets over loopback: the option table, urgent data, peeking, linger and
// resets, time-outs, SIGPIPE, poll, the ioctls, accept, shutdown, reuse after a disconnect, and buffers
// at bad addresses.
#include <kavro/abi/ioctl.h>
#include <kavro/abi/termios.h>
#include <support/child.h>

#include "loopback.h"
#include "wire_guest.h"

using namespace tcp;

namespace {

u16 next_port = 7000;

pair fresh_connection()
{
    return connection(next_port++);
}

// An address that no program has mapped.
void* const unmapped = reinterpret_cast<void*>(0x50000000);

int pipe_signals = 0;
int urgent_signals = 0;

void count_pipe_signal(int)
{
    pipe_signals++;
}

void count_urgent_signal(int)
{
    urgent_signals++;
}

void on_alarm(int) {}

// The TCP line of /proc/net/sockstat.
struct tcp_socks {
    long inuse = -1;
    long orphan = -1;
    long tw = -1;
};

tcp_socks sockstat()
{
    static char text[1024];
    tcp_socks counts;
    int fd = open("/proc/net/sockstat", O_RDONLY);
    CHECK_GE(fd, 0);
    long length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return counts;
    text[length] = 0;
    char* line = strstr(text, "TCP: inuse ");
    CHECK(line != nullptr);
    if (!line)
        return counts;
    char* at = line + strlen("TCP: inuse ");
    counts.inuse = strtol(at, &at, 10);
    at = strstr(at, "orphan ");
    counts.orphan = at ? strtol(at + strlen("orphan "), &at, 10) : -1;
    at = at ? strstr(at, "tw ") : nullptr;
    counts.tw = at ? strtol(at + strlen("tw "), nullptr, 10) : -1;
    return counts;
}

// Lets the loopback device and the soft interrupts deliver what was sent.
void settle()
{
    sleep_ticks(5);
}

int readable_now(int fd)
{
    int bytes = -1;
    CHECK_EQ(ioctl(fd, FIONREAD, reinterpret_cast<long>(&bytes)), 0);
    return bytes;
}

unsigned poll_events(int fd, unsigned wanted = POLLIN | POLLPRI | POLLOUT)
{
    pollfd watched = {.fd = fd, .events = u16(wanted)};
    CHECK_GE(poll(&watched, 1, 0), 0);
    return watched.revents;
}

void set_timeout(int fd, int name, long ticks)
{
    timeval time = {ticks / 100, (ticks % 100) * 10000};
    CHECK_EQ(setsockopt_(fd, SOL_SOCKET, name, &time, sizeof time), 0);
}

// A signal ends a blocked read that has nothing; with SA_RESTART the read goes on, to its time-out.
void signal_a_blocked_read(int fd)
{
    char text[4];
    set_timeout(fd, SO_RCVTIMEO, 300);
    signal(SIGALRM, reinterpret_cast<uintptr_t>(on_alarm), 0);
    alarm(1);
    CHECK_EQ(recv_(fd, text, sizeof text), -EINTR);
    signal(SIGALRM, reinterpret_cast<uintptr_t>(on_alarm));
    alarm(1);
    CHECK_EQ(recv_(fd, text, sizeof text), -EAGAIN);
    signal(SIGALRM, SIG_DFL);
}

struct option_case {
    int name;
    int value;
    int result;
    int read_back;
};

void option_table()
{
    const option_case cases[] = {
        {TCP_MAXSEG, 7, -EINVAL, 536}, // the sending MSS until a route says otherwise
        {TCP_MAXSEG, 32768, -EINVAL, 536},
        {TCP_MAXSEG, 1000, 0, 536},
        {TCP_DEFER_ACCEPT, 1, 0, 3},
        {TCP_DEFER_ACCEPT, 10, 0, 12},
        {TCP_DEFER_ACCEPT, 0x7fffffff, 0, 3 << 29}, // the count of periods stops short of overflow
        {TCP_DEFER_ACCEPT, -4, 0, 0},
        {TCP_LINGER2, 30, 0, 30},
        {TCP_LINGER2, 120, 0, 0}, // beyond the tunable's 60 seconds, the tunable applies
        {TCP_LINGER2, -5, 0, -1},
        {TCP_KEEPIDLE, 0, -EINVAL, 7200},
        {TCP_KEEPIDLE, 32768, -EINVAL, 7200},
        {TCP_KEEPIDLE, 100, 0, 100},
        {TCP_KEEPINTVL, 0, -EINVAL, 75},
        {TCP_KEEPINTVL, 20, 0, 20},
        {TCP_KEEPCNT, 128, -EINVAL, 9},
        {TCP_KEEPCNT, 3, 0, 3},
        {TCP_SYNCNT, 0, -EINVAL, 5},
        {TCP_SYNCNT, 127, 0, 127},
        {TCP_WINDOW_CLAMP, 50, 0, 2048},
        {TCP_WINDOW_CLAMP, 0, 0, 0}, // allowed while closed
        {TCP_WINDOW_CLAMP, 10000, 0, 10000},
        {TCP_NODELAY, 5, 0, 1},
        {TCP_CORK, 1, -EINVAL, 0}, // not while TCP_NODELAY is on
        {TCP_NODELAY, 0, 0, 0},
        {TCP_CORK, 1, 0, 1},
        {TCP_NODELAY, 1, -EINVAL, 0}, // not while corked
        {TCP_CORK, 0, 0, 0},
    };
    int fd = socket_(AF_INET, SOCK_STREAM);
    for (const option_case& c : cases) {
        NOTE("option", c.name);
        NOTE("value", c.value);
        CHECK_EQ(set_tcp_option(fd, c.name, c.value), c.result);
        CHECK_EQ(tcp_option(fd, c.name), c.read_back);
    }
    int value = 1;
    CHECK_EQ(setsockopt_(fd, SOL_TCP, 99, &value, sizeof value), -ENOPROTOOPT);
    CHECK_EQ(setsockopt_(fd, SOL_TCP, TCP_NODELAY, &value, 2), -EINVAL);
    CHECK_EQ(setsockopt_(fd, SOL_TCP, TCP_NODELAY, unmapped, sizeof value), -EFAULT);
    int length = sizeof value;
    CHECK_EQ(getsockopt_(fd, SOL_TCP, 99, &value, &length), -ENOPROTOOPT);
    CHECK_EQ(getsockopt_(fd, SOL_TCP, TCP_SYNCNT, unmapped, &length), -EFAULT);
    short small = 0;
    length = sizeof small;
    CHECK_EQ(getsockopt_(fd, SOL_TCP, TCP_KEEPCNT, &small, &length), 0);
    CHECK_EQ(length, 2);
    CHECK_EQ(small, 3);
    // Other levels reach IP.
    value = 0x10;
    CHECK_EQ(setsockopt_(fd, SOL_IP, IP_TOS, &value, sizeof value), 0);
    close(fd);

    pair ends = fresh_connection();
    CHECK_EQ(set_tcp_option(ends.active, TCP_WINDOW_CLAMP, 0), -EINVAL);
    CHECK_GT(tcp_option(ends.active, TCP_MAXSEG), 0);
    CHECK_EQ(set_tcp_option(ends.active, TCP_KEEPIDLE, 10), 0); // re-arms the keepalive only when it is on
    CHECK_EQ(set_int_option(ends.active, SO_KEEPALIVE, 1), 0);
    CHECK_EQ(set_tcp_option(ends.active, TCP_KEEPIDLE, 20), 0);
    ends.close_both();
}

void urgent_data()
{
    pair ends = fresh_connection();
    char byte;
    CHECK_EQ(recv_(ends.passive, &byte, 1, MSG_OOB), -EINVAL); // none announced
    signal(SIGURG, reinterpret_cast<uintptr_t>(count_urgent_signal));
    CHECK_EQ(fcntl(ends.passive, F_SETOWN, getpid()), 0);
    CHECK_EQ(send_(ends.active, "ab", 2), 2);
    CHECK_EQ(send_(ends.active, "X", 1, MSG_OOB), 1);
    CHECK_EQ(send_(ends.active, "cd", 2), 2);
    settle();
    CHECK_EQ(urgent_signals, 1); // the owner hears of it
    CHECK(poll_events(ends.passive) & POLLPRI);
    CHECK_EQ(readable_now(ends.passive), 2); // up to the mark
    int mark = -1;
    CHECK_EQ(ioctl(ends.passive, SIOCATMARK, reinterpret_cast<long>(&mark)), 0);
    CHECK_EQ(mark, 0);

    char text[8] = {};
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 2); // a read stops at the mark
    CHECK_EQ(memcmp(text, "ab", 2), 0);
    CHECK_EQ(ioctl(ends.passive, SIOCATMARK, reinterpret_cast<long>(&mark)), 0);
    CHECK_EQ(mark, 1);
    CHECK_EQ(recv_(ends.passive, &byte, 1, MSG_OOB | MSG_PEEK), 1);
    CHECK_EQ(byte, 'X');
    CHECK_EQ(recv_(ends.passive, &byte, 1, MSG_OOB), 1);
    CHECK_EQ(byte, 'X');
    CHECK_EQ(recv_(ends.passive, &byte, 1, MSG_OOB), -EINVAL); // read once
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 2);       // the urgent byte is not in the stream
    CHECK_EQ(memcmp(text, "cd", 2), 0);

    // Inline, the byte stays in the stream, and the read still stops at the mark.
    CHECK_EQ(set_int_option(ends.passive, SO_OOBINLINE, 1), 0);
    CHECK_EQ(send_(ends.active, "ef", 2), 2);
    CHECK_EQ(send_(ends.active, "Y", 1, MSG_OOB), 1);
    CHECK_EQ(send_(ends.active, "gh", 2), 2);
    settle();
    CHECK_EQ(recv_(ends.passive, &byte, 1, MSG_OOB), -EINVAL);
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 2);
    CHECK_EQ(memcmp(text, "ef", 2), 0);
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 3);
    CHECK_EQ(memcmp(text, "Ygh", 3), 0);

    // An urgent byte held out of line, and nothing else, is urgent but not readable.
    CHECK_EQ(set_int_option(ends.passive, SO_OOBINLINE, 0), 0);
    CHECK_EQ(send_(ends.active, "Z", 1, MSG_OOB), 1);
    settle();
    CHECK_EQ(poll_events(ends.passive, POLLIN | POLLPRI), unsigned(POLLPRI));
    CHECK_EQ(recv_(ends.passive, &byte, 1, MSG_OOB), 1);
    CHECK_EQ(byte, 'Z');
    ends.close_both();
    signal(SIGURG, SIG_DFL);
}

void peeking()
{
    pair ends = fresh_connection();
    CHECK_EQ(send_(ends.active, "hello", 5), 5);
    settle();
    char text[16] = {};
    CHECK_EQ(recv_(ends.passive, text, sizeof text, MSG_PEEK), 5);
    CHECK_EQ(memcmp(text, "hello", 5), 0);
    CHECK_EQ(readable_now(ends.passive), 5);
    // Waiting for more than is there ends with the time-out, not with a spin in the kernel.
    set_timeout(ends.passive, SO_RCVTIMEO, 20);
    CHECK_EQ(recv_(ends.passive, text, sizeof text, MSG_PEEK | MSG_WAITALL), 5);
    CHECK_EQ(set_int_option(ends.passive, SO_RCVLOWAT, 10), 0);
    CHECK_EQ(recv_(ends.passive, text, sizeof text, MSG_PEEK), 5);
    CHECK_EQ(set_int_option(ends.passive, SO_RCVLOWAT, 1), 0);
    memset(text, 0, sizeof text);
    CHECK_EQ(recv_(ends.passive, text, 3), 3);
    CHECK_EQ(memcmp(text, "hel", 3), 0);
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 2);
    CHECK_EQ(memcmp(text, "lo", 2), 0);
    CHECK_EQ(recv_(ends.passive, text, sizeof text), -EAGAIN); // after the time-out

    // An unread FIN is no byte to read.
    CHECK_EQ(send_(ends.active, "abc", 3), 3);
    CHECK_EQ(shutdown_(ends.active, SHUT_WR), 0);
    settle();
    CHECK_EQ(readable_now(ends.passive), 3);
    CHECK_EQ(recv_(ends.passive, text, sizeof text, MSG_PEEK), 3);
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 3);
    CHECK_EQ(readable_now(ends.passive), 0);
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 0);
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 0);
    // The other way is still open.
    CHECK_EQ(send_(ends.passive, "back", 4), 4);
    settle();
    CHECK_EQ(recv_(ends.active, text, sizeof text), 4);
    ends.close_both();
}

// A connection that can carry no more data gives EPIPE: a socket that never connected, one whose send
// side is shut, one that the peer reset, once the reset itself has been told, and one that the peer
// closed, once a write has drawn its reset. A connection that existed and is gone raises SIGPIPE too,
// so that a writer into a pipeline stops; a socket that never connected raises it only while keep-alive
// is on. A send that asks for no signal never gets one.
void broken_pipes()
{
    enum class broken { never_connected, shut, reset, peer_closed };
    const broken ends_of[] = {broken::never_connected, broken::shut, broken::reset, broken::peer_closed};
    struct {
        bool keepalive;
        unsigned flags;
        int signals_unconnected;
        int signals_gone;
    } sends[] = {{false, 0, 0, 1}, {false, MSG_NOSIGNAL, 0, 0}, {true, 0, 1, 1}, {true, MSG_NOSIGNAL, 0, 0}};

    signal(SIGPIPE, reinterpret_cast<uintptr_t>(count_pipe_signal));
    for (broken which : ends_of) {
        pair ends;
        int fd = -1;
        switch (which) {
        case broken::never_connected:
            fd = ends.active = socket_(AF_INET, SOCK_STREAM);
            break;
        case broken::shut:
            ends = fresh_connection();
            CHECK_EQ(shutdown_(ends.active, SHUT_WR), 0);
            fd = ends.active;
            break;
        case broken::reset: {
            // Linger with no time aborts: the peer hears a reset, once. Both ends count a reset of an
            // established connection.
            ends = fresh_connection();
            long resets = wire::tcp_counter("EstabResets");
            linger abort = {1, 0};
            CHECK_EQ(setsockopt_(ends.active, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
            close(ends.active);
            ends.active = -1;
            settle();
            CHECK_EQ(wire::tcp_counter("EstabResets"), resets + 2);
            CHECK(poll_events(ends.passive) & POLLHUP);
            CHECK_EQ(send_(ends.passive, "x", 1), -ECONNRESET);
            fd = ends.passive;
            break;
        }
        case broken::peer_closed:
            // The peer has gone: the first write is taken, and the peer answers it with a reset.
            ends = fresh_connection();
            close(ends.passive);
            ends.passive = -1;
            settle();
            CHECK_EQ(send_(ends.active, "x", 1), 1);
            settle();
            fd = ends.active;
            break;
        }
        for (auto& c : sends) {
            CHECK_EQ(set_int_option(fd, SO_KEEPALIVE, c.keepalive), 0);
            pipe_signals = 0;
            CHECK_EQ(send_(fd, "x", 1, c.flags), -EPIPE);
            int signals = which == broken::never_connected ? c.signals_unconnected : c.signals_gone;
            if (!CHECK_EQ(pipe_signals, signals)) {
                NOTE("broken end", int(which));
                NOTE("keep-alive", c.keepalive);
                NOTE("flags", c.flags);
            }
        }
        if (which == broken::reset || which == broken::peer_closed) {
            char text[4];
            CHECK_EQ(recv_(fd, text, sizeof text), 0);
        }
        ends.close_both();
    }
    signal(SIGPIPE, SIG_DFL);
}

void resets_and_lingering()
{
    char text[16];

    // Closing with unread data resets.
    pair ends = fresh_connection();
    CHECK_EQ(send_(ends.passive, "unread", 6), 6);
    settle();
    close(ends.active);
    settle();
    CHECK_EQ(recv_(ends.passive, text, sizeof text), -ECONNRESET);
    close(ends.passive);

    // A lingering close of a connection the peer keeps reading ends when the FIN is acknowledged.
    ends = fresh_connection();
    linger wait = {1, 2};
    CHECK_EQ(setsockopt_(ends.active, SOL_SOCKET, SO_LINGER, &wait, sizeof wait), 0);
    CHECK_EQ(send_(ends.active, "bye", 3), 3);
    close(ends.active);
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 3);
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 0);
    close(ends.passive);
}

void time_outs()
{
    int server = listener(next_port);
    set_timeout(server, SO_RCVTIMEO, 10);
    CHECK_EQ(accept_(server), -EAGAIN);
    int flags = fcntl(server, F_GETFL);
    CHECK_EQ(fcntl(server, F_SETFL, flags | O_NONBLOCK), 0);
    CHECK_EQ(accept_(server), -EAGAIN);
    CHECK_EQ(fcntl(server, F_SETFL, flags), 0);

    int active = connected_to(next_port);
    int passive = accept_(server);
    CHECK_GE(passive, 0);
    next_port++;
    close(server);

    char text[16];
    set_timeout(passive, SO_RCVTIMEO, 10);
    CHECK_EQ(recv_(passive, text, sizeof text), -EAGAIN);
    CHECK_EQ(recv_(passive, text, sizeof text, MSG_DONTWAIT), -EAGAIN);
    signal_a_blocked_read(passive);

    // A sender that the peer never drains stops at its time-out, with what it queued.
    static char block[16384];
    set_timeout(active, SO_SNDTIMEO, 10);
    long queued = 0;
    for (int i = 0; i < 64; i++) {
        long sent = send_(active, block, sizeof block);
        if (sent != long(sizeof block)) {
            CHECK(sent == -EAGAIN || (sent > 0 && sent < long(sizeof block)));
            break;
        }
        queued += sent;
    }
    CHECK_LT(queued, 64 * long(sizeof block));
    CHECK_GT(readable_now(passive), 0);
    int outstanding = -1;
    CHECK_EQ(ioctl(active, TIOCOUTQ, reinterpret_cast<long>(&outstanding)), 0);
    CHECK_GT(outstanding, 0);
    CHECK_EQ(send_(active, block, sizeof block, MSG_DONTWAIT), -EAGAIN);
    CHECK_EQ(poll_events(active, POLLOUT), 0u);
    // Once the peer has read it all, the sender can write again, and a waiting poll hears of it.
    pid_t drainer = fork();
    if (drainer == 0) {
        sleep_ticks(20);
        for (;;) {
            if (recv_(passive, block, sizeof block, MSG_DONTWAIT) > 0)
                continue;
            sleep_ticks(5); // for what is still on its way
            if (readable_now(passive) == 0)
                break;
        }
        _exit(0);
    }
    pollfd writable = {.fd = active, .events = POLLOUT};
    CHECK_EQ(poll(&writable, 1, 5000), 1);
    CHECK(writable.revents & POLLOUT);
    wait_for_clean_exit(drainer);
    close(passive);
    close(active);
}

void polling_and_accepting()
{
    int server = listener(next_port, 4);
    CHECK_EQ(poll_events(server), 0u);
    int bytes;
    CHECK_EQ(ioctl(server, FIONREAD, reinterpret_cast<long>(&bytes)), -1); // a listener has no stream
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(ioctl(server, TIOCOUTQ, reinterpret_cast<long>(&bytes)), -1);
    CHECK_EQ(errno, EINVAL);
    int first = connected_to(next_port);
    int second = connected_to(next_port);
    settle();
    CHECK_EQ(poll_events(server), unsigned(POLLIN));
    int lengths[2] = {int(sizeof(sockaddr_in)), int(sizeof(sockaddr_in))};
    sockaddr_in peers[2];
    int newest = accept_(server, &peers[0], &lengths[0]);
    int oldest = accept_(server, &peers[1], &lengths[1]);
    CHECK_GE(newest, 0);
    CHECK_GE(oldest, 0);
    next_port++;
    sockaddr_in name;
    int length = sizeof name;
    CHECK_EQ(getsockname_(second, &name, &length), 0);
    CHECK_EQ(u16(peers[0].sin_port), u16(name.sin_port)); // the newest child comes first
    CHECK_EQ(getsockname_(first, &name, &length), 0);
    CHECK_EQ(u16(peers[1].sin_port), u16(name.sin_port));
    CHECK_EQ(poll_events(server), 0u);

    CHECK_EQ(poll_events(first), unsigned(POLLOUT));
    CHECK_EQ(send_(oldest, "p", 1), 1);
    settle();
    CHECK_EQ(poll_events(first), unsigned(POLLIN | POLLOUT));
    close(oldest);
    settle();
    char text[4];
    CHECK_EQ(recv_(first, text, sizeof text), 1);
    CHECK(poll_events(first) & POLLIN);
    CHECK_EQ(recv_(first, text, sizeof text), 0);
    close(first);
    close(second);
    close(newest);
    close(server);
}

void bad_buffers()
{
    pair ends = fresh_connection();
    char text[16] = {};
    CHECK_EQ(send_(ends.active, unmapped, 10), -EFAULT);
    CHECK_EQ(send_(ends.active, "data", 4), 4);
    settle();
    CHECK_EQ(recv_(ends.passive, unmapped, 4), -EFAULT);
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 4); // still there
    CHECK_EQ(memcmp(text, "data", 4), 0);
    CHECK_EQ(ioctl(ends.passive, FIONREAD, reinterpret_cast<long>(unmapped)), -1);
    CHECK_EQ(errno, EFAULT);

    // A bad write that would grow a held segment adds nothing to it.
    CHECK_EQ(set_tcp_option(ends.active, TCP_CORK, 1), 0);
    CHECK_EQ(send_(ends.active, "0123456789", 10), 10);
    CHECK_EQ(send_(ends.active, unmapped, 10), -EFAULT);
    CHECK_EQ(set_tcp_option(ends.active, TCP_CORK, 0), 0);
    CHECK_EQ(shutdown_(ends.active, SHUT_WR), 0);
    settle();
    memset(text, 0, sizeof text);
    CHECK_EQ(recv_(ends.passive, text, sizeof text, MSG_WAITALL), 10);
    CHECK_EQ(memcmp(text, "0123456789", 10), 0);
    ends.close_both();
}

void reuse_after_disconnect()
{
    int server = listener(next_port);
    int fd = connected_to(next_port);
    int passive = accept_(server);
    sockaddr_in bound;
    int length = sizeof bound;
    CHECK_EQ(getsockname_(fd, &bound, &length), 0);
    sockaddr unspecified = {};
    unspecified.sa_family = AF_UNSPEC;
    CHECK_EQ(connect_(fd, &unspecified, sizeof unspecified), 0);
    // The port stays; the address goes.
    sockaddr_in after;
    CHECK_EQ(getsockname_(fd, &after, &length), 0);
    CHECK_EQ(u16(after.sin_port), u16(bound.sin_port));
    CHECK_EQ(u32(after.sin_addr), 0u);
    settle();
    char text[4];
    CHECK_EQ(recv_(passive, text, sizeof text), -ECONNRESET);
    close(passive);
    sockaddr_in there = loopback(next_port);
    CHECK_EQ(connect_(fd, &there, sizeof there), 0);
    passive = accept_(server);
    CHECK_GE(passive, 0);
    CHECK_EQ(send_(fd, "again", 5), 5);
    CHECK_EQ(recv_(passive, text, 4, MSG_WAITALL), 4);
    next_port++;
    close(passive);
    close(fd);
    close(server);

    // A socket that never connected reads an end of file once, then not connected.
    fd = socket_(AF_INET, SOCK_STREAM);
    CHECK_EQ(recv_(fd, text, sizeof text), 0);
    CHECK_EQ(recv_(fd, text, sizeof text), -ENOTCONN);
    there = loopback(next_port++);
    CHECK_EQ(connect_(fd, &there, sizeof there), -ECONNREFUSED);
    close(fd);
}

// A cork holds small writes back until it is taken out; without Nagle they go at once.
void corking()
{
    pair ends = fresh_connection();
    CHECK_EQ(set_tcp_option(ends.active, TCP_CORK, 1), 0);
    static char block[100];
    CHECK_EQ(send_(ends.active, block, sizeof block), 100);
    CHECK_EQ(send_(ends.active, block, sizeof block), 100);
    settle();
    CHECK_EQ(readable_now(ends.passive), 0);
    CHECK_EQ(set_tcp_option(ends.active, TCP_CORK, 0), 0);
    settle();
    CHECK_EQ(readable_now(ends.passive), 200);
    char text[200];
    CHECK_EQ(recv_(ends.passive, text, sizeof text, MSG_WAITALL), 200);
    CHECK_EQ(set_tcp_option(ends.active, TCP_NODELAY, 1), 0);
    CHECK_EQ(send_(ends.active, block, sizeof block), 100);
    CHECK_EQ(send_(ends.active, block, sizeof block), 100);
    settle();
    CHECK_EQ(readable_now(ends.passive), 200);
    ends.close_both();
}

// Vectors of pieces go out as one stream and come back in other pieces.
void vectors()
{
    pair ends = fresh_connection();
    char first[] = "one ", second[] = "two ", third[] = "three";
    iovec out[] = {{first, 4}, {second, 0}, {second, 4}, {third, 5}};
    CHECK_EQ(writev(ends.active, out, 4), 13);
    char a[6] = {}, b[20] = {};
    iovec in[] = {{a, 6}, {b, sizeof b}};
    CHECK_EQ(recv_(ends.passive, a, 0), 0);
    settle();
    CHECK_EQ(readv(ends.passive, in, 2), 13);
    CHECK_EQ(memcmp(a, "one tw", 6), 0);
    CHECK_EQ(memcmp(b, "o three", 7), 0);
    // A vector with a bad piece after a good one queues the good one.
    iovec mixed[] = {{first, 4}, {unmapped, 4}};
    CHECK_EQ(writev(ends.active, mixed, 2), -1);
    CHECK_EQ(errno, EFAULT);
    ends.close_both();
}

// Keepalive settings made before a connection or on a listener wait for the connection to use them.
void keepalive_before_connecting()
{
    int server = listener(next_port);
    CHECK_EQ(set_int_option(server, SO_KEEPALIVE, 1), 0);
    CHECK_EQ(set_tcp_option(server, TCP_KEEPIDLE, 1), 0);
    int fd = socket_(AF_INET, SOCK_STREAM);
    CHECK_EQ(set_int_option(fd, SO_KEEPALIVE, 1), 0);
    CHECK_EQ(set_tcp_option(fd, TCP_KEEPIDLE, 1), 0);
    CHECK_EQ(set_tcp_option(fd, TCP_KEEPINTVL, 1), 0);
    sockaddr_in there = loopback(next_port++);
    CHECK_EQ(connect_(fd, &there, sizeof there), 0);
    int passive = accept_(server);
    CHECK_GE(passive, 0);
    sleep_ticks(350); // idle long enough for probes, which the peer answers
    char text[4];
    CHECK_EQ(send_(fd, "ok", 2), 2);
    CHECK_EQ(recv_(passive, text, 2, MSG_WAITALL), 2);
    CHECK_EQ(recv_(passive, text, sizeof text, MSG_DONTWAIT), -EAGAIN);
    signal_a_blocked_read(passive);
    close(passive);
    close(fd);
    close(server);
}

// A closed connection whose peer has not closed waits in FIN-WAIT-2 as a TIME-WAIT bucket, with the
// default time and with a shorter TCP_LINGER2.
void orphans_in_fin_wait2()
{
    tcp_socks before = sockstat();
    pair ends = fresh_connection();
    close(ends.active);
    settle();
    tcp_socks now = sockstat();
    CHECK_EQ(now.orphan, before.orphan);
    CHECK_EQ(now.tw, before.tw + 1);
    char text[4];
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 0);
    close(ends.passive);

    before = sockstat();
    ends = fresh_connection();
    CHECK_EQ(set_tcp_option(ends.active, TCP_LINGER2, 59), 0);
    CHECK_EQ(tcp_option(ends.active, TCP_LINGER2), 59);
    close(ends.active);
    settle();
    now = sockstat();
    CHECK_EQ(now.tw, before.tw + 1);
    CHECK_EQ(recv_(ends.passive, text, sizeof text), 0);
    close(ends.passive);
    settle();

    // A negative TCP_LINGER2 resets instead of waiting.
    before = sockstat();
    ends = fresh_connection();
    CHECK_EQ(set_tcp_option(ends.active, TCP_LINGER2, -1), 0);
    close(ends.active);
    settle();
    now = sockstat();
    CHECK_EQ(now.tw, before.tw);
    CHECK_EQ(now.orphan, before.orphan);
    CHECK_EQ(recv_(ends.passive, text, sizeof text), -EPIPE); // reset after its FIN
    close(ends.passive);
}

// Once TIME-WAIT has passed, TCP holds nothing more than it did before the first connection.
void everything_returned()
{
    sleep_ticks(6500);
    tcp_socks now = sockstat();
    CHECK_EQ(now.inuse, 0);
    CHECK_EQ(now.orphan, 0);
    CHECK_EQ(now.tw, 0);
    CHECK_EQ(slab_in_use("tcp_tw_bucket"), 0);
    CHECK_EQ(slab_in_use("tcp_bind_bucket"), 0);
    CHECK_EQ(slab_in_use("tcp_open_request"), 0);
}

} // namespace

int main(int, char**, char**)
{
    bring_loopback_up();
    option_table();
    urgent_data();
    peeking();
    broken_pipes();
    resets_and_lingering();
    time_outs();
    polling_and_accepting();
    bad_buffers();
    reuse_after_disconnect();
    corking();
    vectors();
    keepalive_before_connecting();
    orphans_in_fin_wait2();
    everything_returned();
    checks_done();
    return 0;
}
