// Megabytes both ways at once over one loopback connection, written and read in odd sizes, arrive intact
// and in order; each side sends from a child process while it reads, so that neither blocks the other.
#include "loopback.h"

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

void send_all(int fd, int seed)
{
    size_t done = 0;
    for (size_t i = 0; done < total; i++) {
        size_t size = min(odd_sizes[i % size_count], total - done);
        for (size_t j = 0; j < size; j++)
            buffer[j] = pattern(done + j, seed);
        for (size_t sent = 0; sent < size;) {
            long n = write(fd, buffer + sent, size - sent);
            if (n <= 0)
                _exit(2);
            sent += size_t(n);
        }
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
    int status = -1;
    CHECK_EQ(waitpid(sender, &status, 0), sender);
    CHECK_EQ(status, 0);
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
    int status = -1;
    CHECK_EQ(waitpid(active, &status, 0), active);
    CHECK_EQ(status, 0);
    CHECK_EQ(waitpid(passive, &status, 0), passive);
    CHECK_EQ(status, 0);
}

} // namespace

int main(int, char**, char**)
{
    bring_loopback_up();
    transfers_both_ways(6000, false);
    transfers_both_ways(6001, true);
    checks_done();
    return 0;
}
