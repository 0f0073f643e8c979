// Descriptors and credentials pass between processes; forged credentials fail; cycles of sockets in
// flight are collected while reachable ones survive; a chain hundreds deep closes without deep recursion.
#include "sockets.h"

#include <support/child.h>
#include <support/guest_calls.h>

using namespace net;

namespace {

// Passes descriptors and credentials over Unix socket pairs and checks what arrives, what is
// refused and what is freed. control_buffer lays control messages one behind the other; send_with
// and send_fds hand them to sendmsg, and receive fills a `received`, whose control bytes the tests
// then read by offset. Callers keep the total within the buffer: the largest list, 256
// descriptors, takes 12 + 1024 = 1036 of 1100 bytes. A received descriptor is a new one that the
// test must close, since the socket counts are compared at the end.
struct control_buffer {
    alignas(4) u8 bytes[1100] = {};
    size_t used = 0;

    // Appends one message and moves on by its padded size: 11 bytes of data give a length of 23
    // but advance `used` by 24, so the next header stays aligned.
    void add(int level, int type, const void* data, size_t length)
    {
        cmsghdr header{CMSG_LEN(length), level, type};
        memcpy(bytes + used, &header, sizeof header);
        memcpy(bytes + used + sizeof header, data, length);
        used += CMSG_SPACE(length);
    }

    const cmsghdr& at(size_t offset) const { return *reinterpret_cast<const cmsghdr*>(bytes + offset); }
    // The data behind the header at `offset`; the credentials are copied out from here too.
    const int* ints(size_t offset) const
    {
        return reinterpret_cast<const int*>(bytes + offset + sizeof(cmsghdr));
    }
};

// sendmsg only reads through these pointers, so casting const away changes nothing. An empty
// control buffer goes out with length 0.
long send_with(int fd, const void* data, size_t size, const control_buffer& control)
{
    iovec element{const_cast<void*>(data), size};
    msghdr header{};
    header.msg_iov = &element;
    header.msg_iovlen = 1;
    header.msg_control = const_cast<u8*>(control.bytes);
    header.msg_controllen = control.used;
    return sendmsg_(fd, &header);
}

// One byte of data goes with the list, so success is 1. The descriptors must be ints, as the
// braces refuse narrowing.
template <typename... Fds>
long send_fds(int fd, Fds... fds)
{
    control_buffer control;
    int list[] = {fds...};
    control.add(SOL_SOCKET, SCM_RIGHTS, list, sizeof list);
    return send_with(fd, "f", 1, control);
}

// header.msg_control points into `control` of the same object, so the two are kept together.
struct received {
    long result;
    msghdr header;
    control_buffer control;
};

// `control_room` may be less than the buffer to force a cut, and 0 passes a null pointer. The
// control bytes of an earlier call are not cleared, so only msg_controllen tells how much is
// fresh. The data land in a static buffer that callers do not see.
void receive(int fd, received& into, size_t control_room, unsigned flags = 0)
{
    static char data[64];
    static iovec element{data, sizeof data};
    element = {data, sizeof data};
    into.header = {};
    into.header.msg_iov = &element;
    into.header.msg_iovlen = 1;
    into.header.msg_control = control_room ? into.control.bytes : nullptr;
    into.header.msg_controllen = control_room;
    into.result = recvmsg_(fd, &into.header, flags);
}

// Gives 'z' when a byte written to one descriptor comes out of the other, and 0 when either call
// fails. The read is tried only after the write succeeded.
int pipe_check(int write_end, int read_end)
{
    char c = 0;
    if (write(write_end, "z", 1) != 1 || read(read_end, &c, 1) != 1)
        return 0;
    return c;
}

void passes_descriptors()
{
    int pair[2], pipe_ends[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_STREAM, pair), 0);
    CHECK_EQ(pipe(pipe_ends), 0);
    CHECK_EQ(send_fds(pair[0], pipe_ends[1]), 1);
    received got;
    receive(pair[1], got, sizeof got.control.bytes);
    CHECK_EQ(got.result, 1);
    CHECK_EQ(got.header.msg_controllen, CMSG_LEN(sizeof(int)));
    CHECK_EQ(got.control.at(0).cmsg_type, SCM_RIGHTS);
    int passed = got.control.ints(0)[0];
    // New descriptors take the lowest free number, and nothing was closed since the pipe was
    // opened, so the passed one must be higher.
    CHECK_GT(passed, pipe_ends[1]);
    CHECK_EQ(pipe_check(passed, pipe_ends[0]), 'z');
    close(passed);

    // Three into room for two: two are installed, the third is closed, and the cut is reported.
    CHECK_EQ(send_fds(pair[0], pipe_ends[1], pipe_ends[1], pipe_ends[1]), 1);
    // A 12-byte header and two 4-byte descriptors make 20.
    receive(pair[1], got, 20);
    CHECK_EQ(got.result, 1);
    CHECK(got.header.msg_flags & MSG_CTRUNC);
    CHECK_EQ(got.header.msg_controllen, 20u);
    close(got.control.ints(0)[0]);
    close(got.control.ints(0)[1]);

    // With no control buffer at all, the descriptors are closed and the cut reported.
    CHECK_EQ(send_fds(pair[0], pipe_ends[1]), 1);
    receive(pair[1], got, 0);
    CHECK_EQ(got.result, 1);
    CHECK(got.header.msg_flags & MSG_CTRUNC);
    CHECK_EQ(got.header.msg_controllen, 0u);

    // A peek gives copies and leaves the message; the read then takes it.
    CHECK_EQ(send_fds(pair[0], pipe_ends[1]), 1);
    receive(pair[1], got, sizeof got.control.bytes, MSG_PEEK);
    CHECK_EQ(got.result, 1);
    int peeked = got.control.ints(0)[0];
    receive(pair[1], got, sizeof got.control.bytes);
    CHECK_EQ(got.result, 1);
    int taken = got.control.ints(0)[0];
    // The peek installed a descriptor of its own, so there are two to close.
    CHECK_NE(peeked, taken);
    CHECK_EQ(pipe_check(peeked, pipe_ends[0]), 'z');
    CHECK_EQ(pipe_check(taken, pipe_ends[0]), 'z');
    close(peeked);
    close(taken);

    // Bad lists: a closed descriptor, too many, a short header.
    CHECK_EQ(send_fds(pair[0], 999), -EBADF);
    // 255 descriptors are the most one message may carry: 256 are refused here and 255 pass below.
    // The same descriptor may be repeated.
    int many[256];
    for (int& one : many)
        one = pipe_ends[1];
    control_buffer control;
    control.add(SOL_SOCKET, SCM_RIGHTS, many, sizeof many);
    CHECK_EQ(send_with(pair[0], "f", 1, control), -EINVAL);
    control = {};
    control.add(SOL_SOCKET, SCM_RIGHTS, many, 255 * sizeof(int));
    CHECK_EQ(send_with(pair[0], "f", 1, control), 1);
    receive(pair[1], got, sizeof got.control.bytes);
    CHECK_EQ(got.header.msg_controllen, CMSG_LEN(255 * sizeof(int)));
    for (int i = 0; i < 255; i++)
        close(got.control.ints(0)[i]);
    control = {};
    control.add(SOL_SOCKET, SCM_RIGHTS, many, 4);
    // One less than the 12 bytes of the header itself.
    reinterpret_cast<cmsghdr*>(control.bytes)->cmsg_len = 11;
    CHECK_EQ(send_with(pair[0], "f", 1, control), -EINVAL);
    control = {};
    control.add(SOL_SOCKET, 99, many, 4);
    CHECK_EQ(send_with(pair[0], "f", 1, control), -EINVAL);
    control = {};
    // An unknown type is refused at SOL_SOCKET, but a message of another level is passed over and
    // the data go through.
    control.add(7, 99, many, 4);
    CHECK_EQ(send_with(pair[0], "f", 1, control), 1);
    char sink[8];
    // One byte is all that waits, so the two refused sends before it queued nothing.
    CHECK_EQ(recv_(pair[1], sink, sizeof sink), 1);

    close(pipe_ends[0]);
    close(pipe_ends[1]);
    close(pair[0]);
    close(pair[1]);
}

void passes_credentials()
{
    int pair[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_DGRAM, pair), 0);
    // With this set on the receiving end, a plain send arrives with credentials that the sender
    // never attached.
    CHECK_EQ(set_int_option(pair[1], SO_PASSCRED, 1), 0);
    CHECK_EQ(send_(pair[0], "c", 1), 1);
    received got;
    receive(pair[1], got, sizeof got.control.bytes);
    CHECK_EQ(got.result, 1);
    CHECK_EQ(got.control.at(0).cmsg_type, SCM_CREDENTIALS);
    ucred creds;
    memcpy(&creds, got.control.ints(0), sizeof creds);
    CHECK_EQ(creds.pid, getpid());
    CHECK_EQ(creds.uid, getuid());

    // A small control buffer cuts the credentials.
    CHECK_EQ(send_(pair[0], "c", 1), 1);
    // The 20 bytes hold the header and 8 of the 12 bytes of credentials.
    receive(pair[1], got, 20);
    CHECK(got.header.msg_flags & MSG_CTRUNC);
    CHECK_EQ(got.header.msg_controllen, 20u);
    // Without any, the data come and the cut is reported.
    CHECK_EQ(send_(pair[0], "c", 1), 1);
    receive(pair[1], got, 0);
    CHECK_EQ(got.result, 1);
    CHECK(got.header.msg_flags & MSG_CTRUNC);

    pid_t child = fork();
    if (child == 0) {
        if (setresuid(1000, 1000, 1000) != 0)
            _exit(9);
        int failures = 0;
        control_buffer control;
        // The group is still 0, because setresuid changed only the user.
        ucred own{getpid(), 1000, 0};
        control.add(SOL_SOCKET, SCM_CREDENTIALS, &own, sizeof own);
        failures += send_with(pair[0], "o", 1, control) != 1;
        ucred forged_uid{getpid(), 0, 0};
        control = {};
        control.add(SOL_SOCKET, SCM_CREDENTIALS, &forged_uid, sizeof forged_uid);
        failures += send_with(pair[0], "x", 1, control) != -EPERM;
        ucred forged_pid{getpid() + 1, 1000, 0};
        control = {};
        control.add(SOL_SOCKET, SCM_CREDENTIALS, &forged_pid, sizeof forged_pid);
        failures += send_with(pair[0], "x", 1, control) != -EPERM;
        control = {};
        // One byte short of a whole ucred.
        control.add(SOL_SOCKET, SCM_CREDENTIALS, &own, sizeof own - 1);
        failures += send_with(pair[0], "x", 1, control) != -EINVAL;
        // The exit status is the number of wrong outcomes, so 0 means all four sends went as
        // expected.
        _exit(failures);
    }
    wait_for_clean_exit(child);
    // The child has ended by now, yet the message must still carry its pid and user.
    receive(pair[1], got, sizeof got.control.bytes);
    CHECK_EQ(got.result, 1);
    memcpy(&creds, got.control.ints(0), sizeof creds);
    CHECK_EQ(creds.pid, child);
    CHECK_EQ(creds.uid, 1000u);
    // Only the honest message was queued; the three refused ones left nothing to read.
    CHECK_EQ(recv_(pair[1], &creds, 1, MSG_DONTWAIT), -EAGAIN);
    close(pair[0]);
    close(pair[1]);
}

// Control data that cannot be written out is lost, and the header says so; the data were taken all the
// same, and the call reports them. Descriptors that came with them are closed.
void takes_data_when_the_control_buffer_is_bad()
{
    void* const unmapped = reinterpret_cast<void*>(0x50000000);
    struct {
        const char* what;
        int type;
        bool credentials, descriptor;
    } cases[] = {
        {"stream, credentials", SOCK_STREAM, true, false},
        {"stream, credentials and a descriptor", SOCK_STREAM, true, true},
        {"datagram, credentials and a descriptor", SOCK_DGRAM, true, true},
        {"stream, a descriptor", SOCK_STREAM, false, true},
    };
    for (auto& c : cases) {
        int pair[2], pipe_ends[2];
        CHECK_EQ(socketpair_(AF_UNIX, c.type, pair), 0);
        CHECK_EQ(pipe(pipe_ends), 0);
        // If a write end were still open, the read below would give -EAGAIN instead of waiting
        // forever.
        CHECK_EQ(fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK), 0);
        CHECK_EQ(set_int_option(pair[1], SO_PASSCRED, c.credentials), 0);
        control_buffer control;
        if (c.descriptor)
            control.add(SOL_SOCKET, SCM_RIGHTS, &pipe_ends[1], sizeof(int));
        CHECK_EQ(send_with(pair[0], "abcd", 4, control), 4);
        // From here on the descriptor in flight, if there is one, is all that keeps the pipe's
        // write end open.
        close(pipe_ends[1]);

        char data[16] = {};
        iovec element{data, sizeof data};
        msghdr header{};
        header.msg_iov = &element;
        header.msg_iovlen = 1;
        header.msg_control = unmapped;
        // Credentials take 24 bytes and a descriptor 16, so 64 would be room enough; it is the
        // address that fails.
        header.msg_controllen = 64;
        if (!CHECK_EQ(recvmsg_(pair[1], &header), 4))
            NOTE(c.what);
        CHECK_EQ(memcmp(data, "abcd", 4), 0);
        CHECK(header.msg_flags & MSG_CTRUNC);
        CHECK_EQ(header.msg_controllen, 0u);
        CHECK_EQ(recv_(pair[1], data, sizeof data, MSG_DONTWAIT), -EAGAIN);
        // No write end is left open anywhere.
        if (!CHECK_EQ(outcome(read(pipe_ends[0], data, 1)), 0))
            NOTE(c.what);
        close(pipe_ends[0]);
        close(pair[0]);
        close(pair[1]);
    }
}

void collects_cycles_and_keeps_the_reachable()
{
    long socks_before = slab_in_use("sock");
    // Reachable: x travels in a message on a pair that the process still holds.
    int holder[2], kept[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_STREAM, holder), 0);
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_STREAM, kept), 0);
    CHECK_EQ(send_fds(holder[0], kept[0]), 1);
    close(kept[0]);

    // Unreachable: each end of a pair travels to the other, then both are closed; and a socket that
    // carries its own descriptor.
    int cycle[2], self[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_STREAM, cycle), 0);
    // What is sent on cycle[0] waits at cycle[1], so each end is held by the other's queue.
    CHECK_EQ(send_fds(cycle[0], cycle[0]), 1);
    CHECK_EQ(send_fds(cycle[1], cycle[1]), 1);
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_DGRAM, self), 0);
    // The message waits in the queue of self[1], the very socket it carries.
    CHECK_EQ(send_fds(self[0], self[1]), 1);
    close(self[0]);
    close(self[1]);
    close(cycle[0]);
    close(cycle[1]);
    // Closing any local socket collects them; the two pairs that a process can reach stay.
    close(socket_(AF_UNIX, SOCK_DGRAM));
    // The four left are both ends of `holder` and of `kept`, with kept[0] alive only in the
    // message. The four sockets of `cycle` and `self` are gone.
    CHECK_EQ(slab_in_use("sock"), socks_before + 4);

    received got;
    receive(holder[1], got, sizeof got.control.bytes);
    CHECK_EQ(got.result, 1);
    int back = got.control.ints(0)[0];
    // The descriptor taken from the message must still be joined to kept[1].
    CHECK_EQ(write(back, "k", 1), 1);
    char c = 0;
    CHECK_EQ(read(kept[1], &c, 1), 1);
    CHECK_EQ(c, 'k');
    close(back);
    close(kept[1]);
    close(holder[0]);
    close(holder[1]);
    CHECK_EQ(slab_in_use("sock"), socks_before);
}

void closes_a_deep_chain()
{
    constexpr int depth = 400;
    long socks_before = slab_in_use("sock");
    int head[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_STREAM, head), 0);
    int current[2] = {head[0], head[1]};
    for (int i = 0; i < depth; i++) {
        int next[2];
        CHECK_EQ(socketpair_(AF_UNIX, SOCK_STREAM, next), 0);
        // Both ends of the next pair wait in the queue of current[1], so every pair is held by the
        // one before it.
        CHECK_EQ(send_fds(current[0], next[0], next[1]), 1);
        // The head stays open to hold the whole chain; every later pair is closed once it has been
        // sent and has carried the next.
        if (current[0] != head[0]) {
            close(current[0]);
            close(current[1]);
        }
        current[0] = next[0];
        current[1] = next[1];
    }
    close(current[0]);
    close(current[1]);
    // 400 links and the head make 401 pairs, 802 sockets, all still alive.
    CHECK_EQ(slab_in_use("sock"), socks_before + 2 * (depth + 1));
    close(head[0]);
    // With both ends of the head closed nothing holds the first message, and its release must free
    // the rest, pair after pair.
    close(head[1]);
    CHECK_EQ(slab_in_use("sock"), socks_before);
}

} // namespace

int main(int, char**, char**)
{
    long socks_before = slab_in_use("sock");
    passes_descriptors();
    passes_credentials();
    takes_data_when_the_control_buffer_is_bad();
    collects_cycles_and_keeps_the_reachable();
    closes_a_deep_chain();
    // The first three tests do not count sockets themselves, so a leak in them shows here.
    CHECK_EQ(slab_in_use("sock"), socks_before);
    checks_done();
    return 0;
}
