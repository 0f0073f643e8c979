// Megabytes both ways at once over one loopback connection, written and read in odd sizes, arrive intact
// and in order; each side sends from a child process while it reads, so that neither blocks the other.
// Then a slow reader with a small window, a reader that shrinks its buffer below a segment, and many
// clients of one listener at once.
#include "loopback.h"

#include <support/child.h>

using namespace tcp;

namespace {

constexpr size_t total = 2 << 20;
constexpr size_t odd_sizes[] = {1, 7, 333, 4093, 4097, 9999, 17, 16385, 2, 30001, 1460, 536};
constexpr size_t size_count = sizeof odd_sizes / sizeof odd_sizes[0];

u8 pattern(size_t offset, int seed)
{
    return u8(offset * 7 + (offset >> 11) + seed);
}

u8 buffer[32768];
u8 big[64 << 10];

void send_all(int fd, int seed)
{
    size_t done = 0;
    for (size_t i = 0; done < total; i++) {
        size_t size = min(odd_sizes[i % size_count], total - done);
        for (size_t j = 0; j < size; j++)
            buffer[j] = pattern(done + j, seed);
        if (write_all(fd, buffer, size) < 0)
            _exit(2);
        done += size;
    }
    if (shutdown_(fd, SHUT_WR) != 0)
        _exit(3);
    _exit(0);
}

void receive_all(int fd, int seed)
{
    size_t done = 0;
    bool intact = true;
    for (size_t i = 5; done < total; i++) {
        long n = read(fd, buffer, odd_sizes[i % size_count]);
        CHECK_GT(n, 0);
        if (n <= 0)
            return;
        for (long j = 0; j < n; j++)
            intact = intact && buffer[j] == pattern(done + size_t(j), seed);
        done += size_t(n);
    }
    CHECK(intact);
    CHECK_EQ(done, total);
    CHECK_EQ(read(fd, buffer, 1), 0);
}

// One end sends `mine` and expects `theirs`.
pid_t run_end(int fd, int other, int mine, int theirs)
{
    pid_t end = fork();
    if (end != 0)
        return end;
    close(other);
    pid_t sender = fork();
    if (sender == 0)
        send_all(fd, mine);
    receive_all(fd, theirs);
    wait_for_clean_exit(sender);
    close(fd);
    _exit(0);
}

void transfers_both_ways(u16 port, bool nodelay)
{
    NOTE(nodelay ? "without Nagle" : "with Nagle");
    pair ends = connection(port);
    if (nodelay) {
        CHECK_EQ(set_tcp_option(ends.active, TCP_NODELAY, 1), 0);
        CHECK_EQ(set_tcp_option(ends.passive, TCP_NODELAY, 1), 0);
    }
    pid_t active = run_end(ends.active, ends.passive, 11, 23);
    pid_t passive = run_end(ends.passive, ends.active, 23, 11);
    ends.close_both();
    wait_for_clean_exit(active);
    wait_for_clean_exit(passive);
}

// A reader with a small buffer that stops for a while between reads closes the window; the sender waits
// for it to open and loses nothing.
void slow_reader(u16 port)
{
    NOTE("slow reader");
    int server = listener(port);
    // Set before the handshake, so that the window offered fits it from the start.
    int small = 2048;
    CHECK_EQ(setsockopt_(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    int active = connected_to(port);
    int passive = accept_(server);
    CHECK_GE(passive, 0);
    close(server);
    constexpr size_t slow_total = 96 << 10;
    pid_t sender = fork();
    if (sender == 0) {
        close(passive);
        for (size_t done = 0; done < slow_total;) {
            size_t size = min(size_t(5000), slow_total - done);
            for (size_t j = 0; j < size; j++)
                buffer[j] = pattern(done + j, 3);
            if (write_all(active, buffer, size) < 0)
                _exit(2);
            done += size;
        }
        _exit(close(active) == 0 ? 0 : 3);
    }
    close(active);
    size_t done = 0;
    bool intact = true;
    for (int round = 0; done < slow_total; round++) {
        if (round % 8 == 0)
            sleep_ticks(30);
        long n = read(passive, buffer, 700);
        CHECK_GT(n, 0);
        if (n <= 0)
            break;
        for (long j = 0; j < n; j++)
            intact = intact && buffer[j] == pattern(done + size_t(j), 3);
        done += size_t(n);
    }
    CHECK(intact);
    CHECK_EQ(done, slow_total);
    CHECK_EQ(read(passive, buffer, 1), 0);
    wait_for_clean_exit(sender);
    close(passive);
}

// A reader that shrinks its buffer after the handshake, below the largest segment of the loopback, still
// gets everything.
void buffer_shrunk_after_handshake(u16 port)
{
    NOTE("buffer shrunk after the handshake");
    pair ends = connection(port);
    int small = 1000;
    CHECK_EQ(setsockopt_(ends.passive, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    constexpr size_t shrunk_total = 64 << 10;
    pid_t sender = fork();
    if (sender == 0) {
        close(ends.passive);
        for (size_t j = 0; j < shrunk_total; j++)
            big[j] = pattern(j, 5);
        if (write(ends.active, big, shrunk_total) != long(shrunk_total))
            _exit(2);
        _exit(close(ends.active) == 0 ? 0 : 3);
    }
    close(ends.active);
    size_t done = 0;
    bool intact = true;
    for (long n; (n = read(ends.passive, buffer, 700)) > 0;) {
        for (long j = 0; j < n; j++)
            intact = intact && buffer[j] == pattern(done + size_t(j), 5);
        done += size_t(n);
    }
    CHECK(intact);
    CHECK_EQ(done, shrunk_total);
    wait_for_clean_exit(sender);
    close(ends.passive);
}

// Single bytes written one by one are coalesced while earlier ones are unacknowledged, and arrive in order.
void tiny_writes(u16 port)
{
    NOTE("tiny writes");
    constexpr size_t count = 4000;
    pair ends = connection(port);
    pid_t sender = fork();
    if (sender == 0) {
        close(ends.passive);
        for (size_t i = 0; i < count; i++) {
            u8 byte = pattern(i, 9);
            if (write(ends.active, &byte, 1) != 1)
                _exit(2);
        }
        _exit(close(ends.active) == 0 ? 0 : 3);
    }
    close(ends.active);
    size_t done = 0;
    bool intact = true;
    int reads = 0;
    for (long n; (n = read(ends.passive, buffer, sizeof buffer)) > 0; reads++) {
        for (long j = 0; j < n; j++)
            intact = intact && buffer[j] == pattern(done + size_t(j), 9);
        done += size_t(n);
    }
    CHECK(intact);
    CHECK_EQ(done, count);
    CHECK_LT(reads, int(count)); // some bytes travelled together
    wait_for_clean_exit(sender);
    close(ends.passive);
}

// Many clients at once, each with its own stream, all accepted by one listener.
void many_clients(u16 port)
{
    NOTE("many clients");
    constexpr int clients = 12;
    constexpr size_t each = 20000;
    int server = listener(port, clients);
    pid_t children[clients];
    for (int i = 0; i < clients; i++) {
        children[i] = fork();
        if (children[i] == 0) {
            close(server);
            int fd = connected_to(port);
            for (size_t j = 0; j < each; j++)
                buffer[j] = pattern(j, 40 + i);
            u8 id = u8(i);
            if (write(fd, &id, 1) != 1 || write(fd, buffer, each) != long(each))
                _exit(2);
            _exit(close(fd) == 0 ? 0 : 3);
        }
    }
    bool seen[clients] = {};
    for (int accepted = 0; accepted < clients; accepted++) {
        int fd = accept_(server);
        CHECK_GE(fd, 0);
        u8 id = 0xff;
        CHECK_EQ(recv_(fd, &id, 1, MSG_WAITALL), 1);
        CHECK_LT(id, clients);
        if (id >= clients)
            break;
        seen[id] = true;
        static u8 got[each];
        CHECK_EQ(recv_(fd, got, each, MSG_WAITALL), long(each));
        bool intact = true;
        for (size_t j = 0; j < each; j++)
            intact = intact && got[j] == pattern(j, 40 + id);
        CHECK(intact);
        CHECK_EQ(read(fd, got, 1), 0);
        close(fd);
    }
    for (int i = 0; i < clients; i++) {
        CHECK(seen[i]);
        wait_for_clean_exit(children[i]);
    }
    close(server);
}

} // namespace

int main(int, char**, char**)
{
    bring_loopback_up();
    transfers_both_ways(6000, false);
    transfers_both_ways(6001, true);
    slow_reader(6002);
    many_clients(6003);
    tiny_writes(6004);
    buffer_shrunk_after_handshake(6005);
    checks_done();
    return 0;
}
