// Local stream connections: the listener's backlog, resets when a listener goes, names that are taken or
// dead, shutdown, peeking, and writers whose bytes are never joined.
#include "sockets.h"
#include <support/guest_calls.h>

using namespace net;

namespace {

int listening_at(const local_address& at, int backlog)
{
    int fd = socket_(AF_UNIX, SOCK_STREAM);
    CHECK_EQ(bind_(fd, &at.address, at.length), 0);
    CHECK_EQ(listen_(fd, backlog), 0);
    return fd;
}

int connected_to(const local_address& at, unsigned flags = 0)
{
    int fd = socket_(AF_UNIX, SOCK_STREAM);
    if (flags)
        CHECK_EQ(fcntl(fd, F_SETFL, flags), 0);
    int result = connect_(fd, &at.address, at.length);
    if (result < 0) {
        close(fd);
        return result;
    }
    return fd;
}

void backlog_and_resets()
{
    local_address at("@backlog");
    int listener = listening_at(at, 2);
    // A backlog of two lets three connections wait.
    int waiting[3];
    for (int& fd : waiting)
        CHECK_GE(fd = connected_to(at), 0);
    CHECK_EQ(connected_to(at, O_NONBLOCK), -EAGAIN);
    int accepted = accept_(listener);
    CHECK_GE(accepted, 0);
    int fourth = connected_to(at, O_NONBLOCK);
    CHECK_GE(fourth, 0);
    CHECK_EQ(write(waiting[0], "hi", 2), 2);
    char in[4];
    CHECK_EQ(read(accepted, in, sizeof in), 2);

    // The listener goes: every connection still waiting is reset once, then sees the end.
    close(listener);
    int reset[] = {waiting[1], waiting[2], fourth};
    for (int fd : reset) {
        CHECK_EQ(recv_(fd, in, sizeof in), -ECONNRESET);
        CHECK_EQ(recv_(fd, in, sizeof in), 0);
        close(fd);
    }
    close(waiting[0]);
    CHECK_EQ(read(accepted, in, sizeof in), 0);
    close(accepted);
    // Nobody is there now.
    CHECK_EQ(connected_to(at), -ECONNREFUSED);
}

void names_taken_and_dead()
{
    local_address at("/tmp/conn-socket");
    int first = listening_at(at, 1);
    int second = socket_(AF_UNIX, SOCK_STREAM);
    CHECK_EQ(bind_(second, &at.address, at.length), -EADDRINUSE);
    close(first);
    // The node stays, but nobody listens behind it.
    CHECK_EQ(connected_to(at), -ECONNREFUSED);
    CHECK_EQ(bind_(second, &at.address, at.length), -EADDRINUSE);
    CHECK_EQ(unlink("/tmp/conn-socket"), 0);
    CHECK_EQ(bind_(second, &at.address, at.length), 0);
    // A datagram socket at a stream socket's node is the wrong type.
    int dgram = socket_(AF_UNIX, SOCK_DGRAM);
    CHECK_EQ(connect_(dgram, &at.address, at.length), -EPROTOTYPE);
    local_address missing("/tmp/no-such-socket");
    CHECK_EQ(connect_(dgram, &missing.address, missing.length), -ENOENT);
    close(dgram);
    close(second);
    CHECK_EQ(unlink("/tmp/conn-socket"), 0);

    // A listener whose receive side is shut has nothing to accept, and says so.
    local_address shut_at("@shut-listener");
    int listener = listening_at(shut_at, 1);
    CHECK_EQ(shutdown_(listener, SHUT_RD), 0);
    CHECK_EQ(accept_(listener), -EINVAL);
    close(listener);
}

void shutdown_peek_and_writers()
{
    int pair[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_STREAM, pair), 0);
    CHECK_EQ(write(pair[0], "abcdef", 6), 6);
    char in[16] = {};
    CHECK_EQ(recv_(pair[1], in, 3, MSG_PEEK), 3);
    CHECK_EQ(memcmp(in, "abc", 3), 0);
    CHECK_EQ(recv_(pair[1], in, sizeof in), 6);

    // Bytes of two writers with different credentials never come in one read.
    pid_t child = fork();
    if (child == 0) {
        _exit(write(pair[0], "child", 5) == 5 ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK_EQ(write(pair[0], "parent", 6), 6);
    CHECK_EQ(recv_(pair[1], in, sizeof in), 5);
    CHECK_EQ(memcmp(in, "child", 5), 0);
    CHECK_EQ(recv_(pair[1], in, sizeof in), 6);

    // MSG_WAITALL waits for all it asked for.
    child = fork();
    if (child == 0) {
        for (char c : "1234") {
            if (!c)
                break;
            sleep_ms(20);
            write(pair[0], &c, 1);
        }
        _exit(0);
    }
    CHECK_EQ(recv_(pair[1], in, 4, MSG_WAITALL), 4);
    CHECK_EQ(memcmp(in, "1234", 4), 0);
    CHECK_EQ(waitpid(child, &status, 0), child);

    // Shutting the write side ends the peer's reads and refuses further writes.
    CHECK_EQ(shutdown_(pair[0], SHUT_WR), 0);
    CHECK_EQ(recv_(pair[1], in, sizeof in), 0);
    CHECK_EQ(send_(pair[0], "x", 1, MSG_NOSIGNAL), -EPIPE);
    CHECK_EQ(write(pair[1], "y", 1), 1);
    CHECK_EQ(read(pair[0], in, 1), 1);
    close(pair[0]);
    close(pair[1]);
}

} // namespace

int main(int, char**, char**)
{
    long socks_before = slab_in_use("sock");
    backlog_and_resets();
    names_taken_and_dead();
    shutdown_peek_and_writers();
    CHECK_EQ(slab_in_use("sock"), socks_before);
    checks_done();
    return 0;
}
