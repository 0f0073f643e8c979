// A full send buffer: -EAGAIN without waiting, poll that tells when there is room, SIGIO for the
// room, a send time-out, and a writer that sleeps until a reader makes room. A full datagram queue, too.
#include <kavro/abi/poll.h>
#include <support/child.h>
#include <support/guest_calls.h>

#include "sockets.h"

using namespace net;

namespace {

volatile int sigio_count = 0;
volatile int last_code = 0;

void count_sigio(int, signal_info* info, void*)
{
    sigio_count = sigio_count + 1;
    last_code = info->si_code;
}

char block[4096];

size_t fill(int fd)
{
    size_t queued = 0;
    for (;;) {
        long n = send_(fd, block, sizeof block, MSG_DONTWAIT);
        if (n < 0) {
            CHECK_EQ(n, -EAGAIN);
            return queued;
        }
        queued += static_cast<size_t>(n);
    }
}

void drain(int fd, size_t count)
{
    while (count) {
        long n = recv_(fd, block, min(count, sizeof block));
        CHECK_GT(n, 0);
        if (n <= 0)
            return;
        count -= static_cast<size_t>(n);
    }
}

u16 poll_events(int fd, u16 wanted)
{
    pollfd one{fd, wanted, 0};
    CHECK_EQ(poll(&one, 1, 0), one.revents ? 1 : 0);
    return one.revents;
}

void refuses_then_polls_then_signals()
{
    int pair[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_STREAM, pair), 0);
    CHECK_EQ(set_int_option(pair[0], SO_SNDBUF, 8192), 0);
    CHECK(poll_events(pair[0], POLLOUT) & POLLOUT);
    CHECK_EQ(poll_events(pair[1], POLLIN), 0);

    signal_action action{.sa_flags = SA_SIGINFO, .sa_handler = reinterpret_cast<uintptr_t>(count_sigio)};
    CHECK_EQ(sigaction(SIGIO, &action, nullptr), 0);
    CHECK_EQ(fcntl(pair[0], F_SETOWN, getpid()), 0);
    CHECK_EQ(fcntl(pair[0], F_SETFL, FASYNC), 0);
    // A signal of the owner's choosing carries the band.
    CHECK_EQ(fcntl(pair[0], F_SETSIG, SIGIO), 0);

    size_t queued = fill(pair[0]);
    CHECK_GE(queued, 8192u);
    CHECK_EQ(poll_events(pair[0], POLLOUT), 0);
    CHECK(poll_events(pair[1], POLLIN) & POLLIN);
    int outstanding = -1;
    CHECK_EQ(ioctl(pair[0], SIOCOUTQ, reinterpret_cast<long>(&outstanding)), 0);
    CHECK_GT(outstanding, 8192);
    CHECK_EQ(sigio_count, 0);

    drain(pair[1], queued);
    CHECK(poll_events(pair[0], POLLOUT) & POLLOUT);
    CHECK_EQ(sigio_count, 1);
    CHECK_EQ(last_code, 2); // the band: output

    // The time-out: a blocking send waits a fifth of a second, then gives up.
    timeval wait{0, 200000};
    CHECK_EQ(setsockopt_(pair[0], SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait), 0);
    queued = fill(pair[0]);
    timeval before, after;
    gettimeofday(&before, nullptr);
    CHECK_EQ(send_(pair[0], block, sizeof block), -EAGAIN);
    gettimeofday(&after, nullptr);
    long waited = (after.tv_sec - before.tv_sec) * 1000000 + (after.tv_usec - before.tv_usec);
    CHECK_GE(waited, 190000);
    CHECK_LT(waited, 400000);
    CHECK_EQ(fcntl(pair[0], F_SETFL, 0), 0);
    drain(pair[1], queued);
    close(pair[0]);
    close(pair[1]);
}

void wakes_a_sleeping_writer()
{
    int pair[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_STREAM, pair), 0);
    CHECK_EQ(set_int_option(pair[0], SO_SNDBUF, 4096), 0);
    size_t queued = fill(pair[0]);
    pid_t child = fork();
    if (child == 0) {
        // Blocks until the parent reads.
        long n = send_(pair[0], block, 3000);
        _exit(n == 3000 ? 0 : 1);
    }
    sleep_ms(100);
    int status = -1;
    CHECK_EQ(waitpid(child, &status, WNOHANG), 0);
    drain(pair[1], queued + 3000);
    wait_for_clean_exit(child);

    // The peer's going wakes a writer too, and a later send raises SIGPIPE unless told not to.
    CHECK_EQ(shutdown_(pair[1], SHUT_RD), 0);
    CHECK_EQ(send_(pair[0], block, 10, MSG_NOSIGNAL), -EPIPE);
    close(pair[0]);
    close(pair[1]);
}

void limits_the_datagram_queue()
{
    int pair[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_DGRAM, pair), 0);
    for (int i = 0; i < 11; i++)
        CHECK_EQ(send_(pair[0], block, 1), 1);
    CHECK_EQ(send_(pair[0], block, 1, MSG_DONTWAIT), -EAGAIN);
    CHECK_EQ(recv_(pair[1], block, 1), 1);
    CHECK_EQ(send_(pair[0], block, 1, MSG_DONTWAIT), 1);
    // A short read cuts the datagram and says so.
    char big[100];
    CHECK_EQ(send_(pair[0], big, 0, MSG_DONTWAIT), -EAGAIN);
    for (int i = 0; i < 11; i++)
        CHECK_EQ(recv_(pair[1], block, 1), 1);
    CHECK_EQ(send_(pair[0], big, sizeof big), 100);
    iovec element{block, 10};
    msghdr header{};
    header.msg_iov = &element;
    header.msg_iovlen = 1;
    CHECK_EQ(recvmsg_(pair[1], &header), 10);
    CHECK(header.msg_flags & MSG_TRUNC);
    CHECK_EQ(recv_(pair[1], block, 1, MSG_DONTWAIT), -EAGAIN);

    // The peer's death ends the association.
    close(pair[1]);
    CHECK_EQ(send_(pair[0], block, 1), -ECONNREFUSED);
    CHECK_EQ(send_(pair[0], block, 1), -ENOTCONN);
    close(pair[0]);
}

// A sender asleep on a full peer whose association changes meanwhile, and whose old peer then dies, has
// no name to look the peer up by: it is refused, and the new association stands.
void peer_changes_under_a_sleeping_sender()
{
    local_address old_at("@old-peer"), new_at("@new-peer");
    int old_peer = socket_(AF_UNIX, SOCK_DGRAM);
    int new_peer = socket_(AF_UNIX, SOCK_DGRAM);
    int sender = socket_(AF_UNIX, SOCK_DGRAM);
    CHECK_EQ(bind_(old_peer, &old_at.address, old_at.length), 0);
    CHECK_EQ(bind_(new_peer, &new_at.address, new_at.length), 0);
    CHECK_EQ(connect_(sender, &old_at.address, old_at.length), 0);
    for (int i = 0; i < 11; i++)
        CHECK_EQ(send_(sender, block, 1), 1);
    pid_t child = fork();
    if (child == 0) {
        close(old_peer);
        close(new_peer);
        long n = send_(sender, block, 1);
        _exit(n == -ECONNREFUSED ? 0 : 1);
    }
    sleep_ms(100);
    int status = -1;
    CHECK_EQ(waitpid(child, &status, WNOHANG), 0);
    CHECK_EQ(connect_(sender, &new_at.address, new_at.length), 0);
    close(old_peer);
    wait_for_clean_exit(child);
    CHECK_EQ(send_(sender, block, 1), 1);
    CHECK_EQ(recv_(new_peer, block, 1, MSG_DONTWAIT), 1);
    close(sender);
    close(new_peer);
}

} // namespace

int main(int, char**, char**)
{
    long socks_before = slab_in_use("sock");
    refuses_then_polls_then_signals();
    wakes_a_sleeping_writer();
    limits_the_datagram_queue();
    peer_changes_under_a_sleeping_sender();
    CHECK_EQ(slab_in_use("sock"), socks_before);
    checks_done();
    return 0;
}
