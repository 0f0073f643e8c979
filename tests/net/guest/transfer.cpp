// Megabytes in odd sizes over path, abstract and paired local sockets, stream and datagram, arrive intact
// and in order.
#include "sockets.h"

#include <support/child.h>

using namespace net;

namespace {

constexpr size_t stream_total = 1 << 20;
constexpr size_t datagram_total = 256 << 10;
// The loops index with % 10, so the count must stay ten, and no size may exceed the buffer.
// Several sizes fall just beside a power of two, such as 4093, 4097 and 16385.
constexpr size_t odd_sizes[] = {1, 7, 333, 4093, 4097, 9999, 17, 16385, 2, 30001};

// The shifted term makes neighbouring blocks of 512 bytes differ, where offset * 7 alone repeats
// every 256: with seed 1, offset 0 gives 1 and offset 512 gives 2.
u8 pattern(size_t offset, int seed)
{
    return static_cast<u8>(offset * 7 + (offset >> 9) + seed);
}

// After fork each process has its own copy, so writer and reader do not disturb each other.
u8 buffer[40000];

void write_stream(int fd, int seed)
{
    size_t done = 0;
    for (size_t i = 0; done < stream_total; i++) {
        size_t size = min(odd_sizes[i % 10], stream_total - done);
        for (size_t j = 0; j < size; j++)
            buffer[j] = pattern(done + j, seed);
        if (write_all(fd, buffer, size) < 0)
            _exit(2);
        done += size;
    }
}

void read_stream(int fd, int seed)
{
    size_t done = 0;
    bool intact = true;
    // Starting at index 3 keeps reads out of step with writes: the first read asks for 4093 bytes,
    // the first write gives 1.
    for (size_t i = 3; done < stream_total; i++) {
        long n = read(fd, buffer, odd_sizes[i % 10]);
        CHECK_GT(n, 0);
        if (n <= 0)
            return;
        for (long j = 0; j < n; j++)
            intact = intact && buffer[j] == pattern(done + static_cast<size_t>(j), seed);
        done += static_cast<size_t>(n);
    }
    CHECK(intact);
    // End of file comes only when every copy of the writing end is closed.
    CHECK_EQ(read(fd, buffer, 1), 0);
}

void send_datagrams(int fd, int seed)
{
    size_t done = 0;
    for (size_t i = 0; done < datagram_total; i++) {
        // The remainder plus one keeps each datagram between 1 and 7386 bytes: 9999 becomes 1000,
        // 16385 becomes 7386.
        size_t size = min(odd_sizes[i % 10] % 9000 + 1, datagram_total - done);
        for (size_t j = 0; j < size; j++)
            buffer[j] = pattern(done + j, seed);
        if (send_(fd, buffer, size) != static_cast<long>(size))
            _exit(3);
        done += size;
    }
}

void receive_datagrams(int fd, int seed)
{
    size_t done = 0;
    bool intact = true;
    for (size_t i = 0; done < datagram_total; i++) {
        // Must repeat the sender's size sequence exactly, since each datagram has to arrive with
        // its own boundary.
        size_t size = min(odd_sizes[i % 10] % 9000 + 1, datagram_total - done);
        // Offering the whole buffer lets a datagram that is too long show up in the count instead
        // of being cut to the expected size.
        long n = recv_(fd, buffer, sizeof buffer);
        CHECK_EQ(n, static_cast<long>(size));
        if (n != static_cast<long>(size))
            return;
        for (size_t j = 0; j < size; j++)
            intact = intact && buffer[j] == pattern(done + j, seed);
        done += size;
    }
    CHECK(intact);
}

// A listener at the name; a child connects and writes, the parent accepts and reads.
void stream_over_name(const char* name, int seed)
{
    local_address at(name);
    int listener = socket_(AF_UNIX, SOCK_STREAM);
    CHECK_EQ(bind_(listener, &at.address, at.length), 0);
    // Listening before the fork means the child's connect cannot come too early.
    CHECK_EQ(listen_(listener, 4), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = socket_(AF_UNIX, SOCK_STREAM);
        if (connect_(fd, &at.address, at.length) != 0)
            _exit(1);
        write_stream(fd, seed);
        _exit(0);
    }
    sockaddr_un peer{};
    int length = sizeof peer;
    int fd = accept_(listener, &peer, &length);
    CHECK_GE(fd, 0);
    CHECK_EQ(length, 2); // the connecting side has no name
    // Reading comes before the wait, because the child can block on a full socket buffer until
    // someone reads.
    read_stream(fd, seed);
    wait_for_clean_exit(child);
    close(fd);
    close(listener);
}

void datagrams_over_name(const char* name, int seed)
{
    local_address at(name);
    int receiver = socket_(AF_UNIX, SOCK_DGRAM);
    CHECK_EQ(bind_(receiver, &at.address, at.length), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = socket_(AF_UNIX, SOCK_DGRAM);
        if (connect_(fd, &at.address, at.length) != 0)
            _exit(1);
        send_datagrams(fd, seed);
        _exit(0);
    }
    receive_datagrams(receiver, seed);
    wait_for_clean_exit(child);
    close(receiver);
}

void over_a_pair(int type, int seed)
{
    int pair[2];
    CHECK_EQ(socketpair_(AF_UNIX, type, pair), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pair[1]);
        if (type == SOCK_STREAM)
            write_stream(pair[0], seed);
        else
            send_datagrams(pair[0], seed);
        _exit(0);
    }
    // Without this close the parent would itself hold the writing end open, and read_stream's last
    // read would never see end of file.
    close(pair[0]);
    if (type == SOCK_STREAM)
        read_stream(pair[1], seed);
    else
        receive_datagrams(pair[1], seed);
    wait_for_clean_exit(child);
    close(pair[1]);
}

} // namespace

int main(int, char**, char**)
{
    // Taken before the first socket exists, so a sock left behind by any of the six transfers
    // shows in the comparison at the end.
    long socks_before = slab_in_use("sock");
    stream_over_name("/tmp/stream-socket", 1);
    stream_over_name("@abstract-stream", 2);
    over_a_pair(SOCK_STREAM, 3);
    datagrams_over_name("/tmp/datagram-socket", 4);
    datagrams_over_name("@abstract-datagram", 5);
    over_a_pair(SOCK_DGRAM, 6);
    CHECK_EQ(unlink("/tmp/stream-socket"), 0);
    CHECK_EQ(slab_in_use("sock"), socks_before);
    checks_done();
    return 0;
}
