// The socket calls, each case through both the direct numbers and socketcall: errors, truncated
// addresses, option round trips, bad pointers and lengths that would wrap.
#include <kavro/abi/poll.h>

#include "sockets.h"
#include <support/guest_calls.h>

using namespace net;

namespace {

int* const bad_pointer = reinterpret_cast<int*>(0xc0000000);

void refuses_bad_creations()
{
    struct {
        int family, type, protocol;
        long expected;
    } cases[] = {
        {32, SOCK_STREAM, 0, -EINVAL},
        {-1, SOCK_STREAM, 0, -EINVAL},
        {10, SOCK_STREAM, 0, -EINVAL},
        {AF_UNIX, 7, 0, -ESOCKTNOSUPPORT},
        {AF_UNIX, SOCK_STREAM, 5, -EPROTONOSUPPORT},
    };
    for (auto& c : cases)
        CHECK_EQ(socket_(c.family, c.type, c.protocol), c.expected);
    // A raw local socket is a datagram one.
    int fd = socket_(AF_UNIX, SOCK_RAW);
    CHECK_GE(fd, 0);
    CHECK_EQ(int_option(fd, SO_TYPE), SOCK_DGRAM);
    close(fd);
}

void refuses_what_is_no_socket()
{
    int pipe_ends[2];
    CHECK_EQ(pipe(pipe_ends), 0);
    local_address name("@x");
    CHECK_EQ(bind_(pipe_ends[0], &name.address, name.length), -ENOTSOCK);
    CHECK_EQ(bind_(1000, &name.address, name.length), -EBADF);
    CHECK_EQ(listen_(-1, 1), -EBADF);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    // The numbers on either side of the calls that socketcall knows.
    CHECK_EQ(kernel_call(call_number::socketcall, long(socket_call::socket) - 1, 0), -EINVAL);
    CHECK_EQ(kernel_call(call_number::socketcall, long(socket_call::recvmsg) + 1, 0), -EINVAL);
    CHECK_EQ(
        kernel_call(call_number::socketcall, long(socket_call::socket), reinterpret_cast<long>(bad_pointer)),
        -EFAULT);
}

void checks_addresses()
{
    int fd = socket_(AF_UNIX, SOCK_DGRAM);
    CHECK_GE(fd, 0);
    local_address name("@calls-name");
    CHECK_EQ(bind_(fd, &name.address, 129), -EINVAL);
    CHECK_EQ(bind_(fd, &name.address, -1), -EINVAL);
    CHECK_EQ(bind_(fd, &name.address, 1), -EINVAL);
    CHECK_EQ(bind_(fd, bad_pointer, name.length), -EFAULT);
    CHECK_EQ(bind_(fd, &name.address, name.length), 0);
    CHECK_EQ(bind_(fd, &name.address, name.length), -EINVAL);

    // A short buffer takes what fits, and learns the whole length.
    sockaddr_un got{};
    int length = 4;
    CHECK_EQ(getsockname_(fd, &got, &length), 0);
    CHECK_EQ(length, name.length);
    CHECK_EQ(got.sun_family, AF_UNIX);
    CHECK_EQ(got.sun_path[0], 0);
    CHECK_EQ(got.sun_path[1], 'c');
    CHECK_EQ(got.sun_path[2], 0);
    length = -1;
    CHECK_EQ(getsockname_(fd, &got, &length), -EINVAL);
    CHECK_EQ(getsockname_(fd, &got, bad_pointer), -EFAULT);
    length = sizeof got;
    CHECK_EQ(getpeername_(fd, &got, &length), -ENOTCONN);

    // A second socket of the same type may not have the name; one of another type may.
    int same = socket_(AF_UNIX, SOCK_DGRAM);
    int other = socket_(AF_UNIX, SOCK_STREAM);
    CHECK_EQ(bind_(same, &name.address, name.length), -EADDRINUSE);
    CHECK_EQ(bind_(other, &name.address, name.length), 0);

    // Only the family: a name of the system's choosing, a zero and five hexadecimal digits.
    u16 family_only = AF_UNIX;
    CHECK_EQ(bind_(same, &family_only, sizeof family_only), 0);
    length = sizeof got;
    CHECK_EQ(getsockname_(same, &got, &length), 0);
    CHECK_EQ(length, 8);
    CHECK_EQ(got.sun_path[0], 0);
    CHECK_EQ(connect_(same, &family_only, sizeof family_only), -EINVAL);
    close(fd);
    close(same);
    close(other);
}

void round_trips_options()
{
    int fd = socket_(AF_UNIX, SOCK_STREAM);
    CHECK_EQ(set_int_option(fd, SO_SNDBUF, 1000), 0);
    CHECK_EQ(int_option(fd, SO_SNDBUF), 2048);
    CHECK_EQ(set_int_option(fd, SO_SNDBUF, 5000), 0);
    CHECK_EQ(int_option(fd, SO_SNDBUF), 10000);
    CHECK_EQ(set_int_option(fd, SO_RCVBUF, 1 << 30), 0);
    CHECK_EQ(int_option(fd, SO_RCVBUF), 65534);
    CHECK_EQ(set_int_option(fd, SO_PASSCRED, 7), 0);
    CHECK_EQ(int_option(fd, SO_PASSCRED), 1);
    CHECK_EQ(set_int_option(fd, SO_RCVLOWAT, 0), 0);
    CHECK_EQ(int_option(fd, SO_RCVLOWAT), 1);
    CHECK_EQ(int_option(fd, SO_TYPE), SOCK_STREAM);
    CHECK_EQ(int_option(fd, SO_ERROR), 0);
    CHECK_EQ(set_int_option(fd, SO_TYPE, 1), -ENOPROTOOPT);
    constexpr int no_such_option = 9999;
    CHECK_EQ(set_int_option(fd, no_such_option, 1), -ENOPROTOOPT);

    timeval wait{1, 500000};
    CHECK_EQ(setsockopt_(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    timeval back{};
    int length = sizeof back;
    CHECK_EQ(getsockopt_(fd, SOL_SOCKET, SO_RCVTIMEO, &back, &length), 0);
    CHECK_EQ(back.tv_sec, 1);
    CHECK_EQ(back.tv_usec, 500000);
    CHECK_EQ(setsockopt_(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, 4), -EINVAL);
    // Past the longest wait whose ticks leave room for the microseconds, a wait for ever, which reads
    // back as none; so too when the microseconds alone carry the ticks past their range.
    struct {
        timeval given, read_back;
    } long_waits[] = {
        {{21474834, 0}, {21474834, 0}},    {{21474835, 0}, {0, 0}},          {{0x7fffffff, 0}, {0, 0}},
        {{0, 0x7fffffff}, {2147, 490000}}, {{21474834, 0x7fffffff}, {0, 0}},
    };
    for (auto& c : long_waits) {
        CHECK_EQ(setsockopt_(fd, SOL_SOCKET, SO_SNDTIMEO, &c.given, sizeof c.given), 0);
        length = sizeof back;
        CHECK_EQ(getsockopt_(fd, SOL_SOCKET, SO_SNDTIMEO, &back, &length), 0);
        if (!CHECK_EQ(back.tv_sec, c.read_back.tv_sec) || !CHECK_EQ(back.tv_usec, c.read_back.tv_usec)) {
            NOTE("seconds", c.given.tv_sec);
            NOTE("microseconds", c.given.tv_usec);
        }
    }

    linger held{1, 7};
    CHECK_EQ(setsockopt_(fd, SOL_SOCKET, SO_LINGER, &held, sizeof held), 0);
    linger read_back{};
    length = sizeof read_back;
    CHECK_EQ(getsockopt_(fd, SOL_SOCKET, SO_LINGER, &read_back, &length), 0);
    CHECK_EQ(read_back.l_onoff, 1);
    CHECK_EQ(read_back.l_linger, 7);

    // Short values and bad pointers.
    int value = 1;
    CHECK_EQ(setsockopt_(fd, SOL_SOCKET, SO_REUSEADDR, &value, 3), -EINVAL);
    CHECK_EQ(setsockopt_(fd, SOL_SOCKET, SO_REUSEADDR, bad_pointer, 4), -EFAULT);
    length = 2;
    short small = -1;
    CHECK_EQ(getsockopt_(fd, SOL_SOCKET, SO_TYPE, &small, &length), 0);
    CHECK_EQ(length, 2);
    CHECK_EQ(small, SOCK_STREAM);
    length = -5;
    CHECK_EQ(getsockopt_(fd, SOL_SOCKET, SO_TYPE, &value, &length), -EFAULT);
    CHECK_EQ(getsockopt_(fd, SOL_SOCKET, SO_TYPE, &value, bad_pointer), -EFAULT);
    length = sizeof value;
    // A level other than the socket's own: a local socket has no options of its protocol.
    constexpr int protocol_level = 1, protocol_option = 1;
    CHECK_EQ(getsockopt_(fd, protocol_level, protocol_option, &value, &length), -EOPNOTSUPP);

    // Peer credentials of a pair are nobody's.
    int pair[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_STREAM, pair), 0);
    ucred peer{};
    length = 100;
    CHECK_EQ(getsockopt_(pair[0], SOL_SOCKET, SO_PEERCRED, &peer, &length), 0);
    CHECK_EQ(length, 12);
    CHECK_EQ(peer.pid, 0);
    CHECK_EQ(peer.uid, static_cast<uid_t>(-1));
    close(pair[0]);
    close(pair[1]);
    close(fd);
}

void refuses_wrapping_lengths()
{
    int pair[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_DGRAM, pair), 0);
    char data[100] = {};
    iovec vector[2] = {{data, 100}, {data, 0xffffffff}};
    msghdr header{};
    header.msg_iov = vector;
    header.msg_iovlen = 2;
    CHECK_EQ(sendmsg_(pair[0], &header), -EMSGSIZE);
    // Two elements that each fit, but not together.
    vector[0].iov_len = vector[1].iov_len = 0x7fffffff;
    CHECK_EQ(sendmsg_(pair[0], &header), -EMSGSIZE);
    header.msg_iovlen = 1025;
    CHECK_EQ(sendmsg_(pair[0], &header), -EINVAL);
    header.msg_iovlen = 1;
    header.msg_controllen = 0x80000000u;
    header.msg_control = data;
    CHECK_EQ(sendmsg_(pair[0], &header), -ENOBUFS);
    CHECK_EQ(sendmsg_(pair[0], reinterpret_cast<msghdr*>(bad_pointer)), -EFAULT);

    // A datagram of nearly 4 GB cannot be had: the allocation fails, and the sender does not wait.
    CHECK_EQ(send_(pair[0], data, 0xfffffff0u), -ENOBUFS);
    CHECK_EQ(send_(pair[0], data, 200000), -ENOBUFS);
    CHECK_EQ(send_(pair[0], bad_pointer, 10), -EFAULT);

    // An empty vector and a zero-byte message are fine.
    header = {};
    CHECK_EQ(sendmsg_(pair[0], &header), 0);
    char in[4];
    CHECK_EQ(recv_(pair[1], in, sizeof in), 0);
    CHECK_EQ(recv_(pair[1], in, sizeof in, MSG_DONTWAIT), -EAGAIN);
    close(pair[0]);
    close(pair[1]);
}

void treats_files_as_streams()
{
    int pair[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_STREAM, pair), 0);
    CHECK_EQ(write(pair[0], "abc", 0), 0);
    CHECK_EQ(outcome(pwrite(pair[0], "abc", 3, 0)), -ESPIPE);
    CHECK_EQ(outcome(lseek(pair[0], 0, SEEK_SET)), -ESPIPE);
    CHECK_EQ(write(pair[0], "abc", 3), 3);
    char in[8] = {};
    CHECK_EQ(outcome(pread(pair[1], in, 3, 0)), -ESPIPE);
    int queued = -1;
    CHECK_EQ(ioctl(pair[1], FIONREAD, reinterpret_cast<long>(&queued)), 0);
    CHECK_EQ(queued, 3);
    CHECK_EQ(read(pair[1], in, sizeof in), 3);
    CHECK_EQ(memcmp(in, "abc", 3), 0);
    constexpr unsigned unknown_request = 0x1234;
    CHECK_EQ(outcome(ioctl(pair[1], unknown_request, 0)), -EINVAL);
    CHECK_EQ(listen_(pair[0], 1), -EINVAL);
    CHECK_EQ(accept_(pair[0]), -EINVAL);
    // A bad `how` changes nothing, even one at the top of its range.
    CHECK_EQ(shutdown_(pair[0], SHUT_RDWR + 1), 0);
    CHECK_EQ(shutdown_(pair[0], 0x7fffffff), 0);
    CHECK_EQ(write(pair[0], "x", 1), 1);
    close(pair[0]);
    close(pair[1]);
    int dgram = socket_(AF_UNIX, SOCK_DGRAM);
    CHECK_EQ(listen_(dgram, 1), -EOPNOTSUPP);
    CHECK_EQ(accept_(dgram), -EOPNOTSUPP);
    CHECK_EQ(send_(dgram, "x", 1), -ENOTCONN);
    CHECK_EQ(send_(dgram, "x", 1, MSG_OOB), -EOPNOTSUPP);
    close(dgram);
}

// An owner at the very end of the range of process numbers names a group that cannot be, and its I/O
// signals go nowhere.
void takes_an_owner_at_the_end_of_the_range()
{
    constexpr int most_negative_pid = -0x7fffffff - 1;
    int pair[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_STREAM, pair), 0);
    int owner = most_negative_pid;
    int datagrams = socket_(AF_INET, SOCK_DGRAM);
    CHECK_EQ(outcome(ioctl(datagrams, SIOCSPGRP, reinterpret_cast<long>(&owner))), 0);
    close(datagrams);
    CHECK_EQ(outcome(fcntl(pair[0], F_SETOWN, most_negative_pid)), 0);
    CHECK_EQ(outcome(fcntl(pair[0], F_SETFL, FASYNC)), 0);
    CHECK_EQ(write(pair[1], "x", 1), 1);
    close(pair[0]);
    close(pair[1]);
}

void lists_local_sockets()
{
    int listener = socket_(AF_UNIX, SOCK_STREAM);
    local_address name("@listed-name");
    CHECK_EQ(bind_(listener, &name.address, name.length), 0);
    CHECK_EQ(listen_(listener, 2), 0);
    const char* text = proc_text("/proc/net/unix");
    CHECK_EQ(strncmp(text, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56), 0);
    const char* line = strstr(text, "@listed-name");
    CHECK(line != nullptr);
    CHECK(strstr(text, "00000000 00010000 0002 01") != nullptr);
    close(listener);
    CHECK(strstr(proc_text("/proc/net/unix"), "@listed-name") == nullptr);
    CHECK(strstr(proc_text("/proc/net/softnet_stat"), "\n") != nullptr);
}

} // namespace

int main(int, char**, char**)
{
    long socks_before = slab_in_use("sock");
    for (int pass = 0; pass < 2; pass++) {
        bool multiplexed = pass == 1;
        through_socketcall = multiplexed;
        refuses_bad_creations();
        refuses_what_is_no_socket();
        checks_addresses();
        round_trips_options();
        refuses_wrapping_lengths();
        treats_files_as_streams();
    }
    lists_local_sockets();
    takes_an_owner_at_the_end_of_the_range();
    CHECK_EQ(slab_in_use("sock"), socks_before);
    checks_done();
    return 0;
}
