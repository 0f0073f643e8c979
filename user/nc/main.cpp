// nc: a TCP connection between the terminal and a peer. Standard input goes to the peer until it ends,
// which shuts the sending side; what the peer sends goes to standard output until it shuts its own. nc ends
// when both are done, in whichever order.
//
//     nc address port      connect
//     nc -l port           wait for one connection on the port, from any address
#include <kavro/abi/in.h>
#include <runtime/inet.h>
#include <runtime/runtime.h>

namespace {

int usage()
{
    eprintf("usage: nc address port\n       nc -l port\n");
    return 2;
}

constexpr long largest_port = 0xffff;

bool parse_port(const char* text, u16& port)
{
    long value;
    if (!parse_number(text, value) || value <= 0 || value > largest_port)
        return false;
    port = u16(value);
    return true;
}

// Copies both ways until each way is done: all of standard input sent, which shuts the sending side, and
// all that the peer sends received, up to its own shutdown. Either may come first.
int relay(int peer)
{
    static char buffer[4096];
    pollfd watched[2] = {{.fd = 0, .events = POLLIN}, {.fd = peer, .events = POLLIN}};
    while (watched[0].fd >= 0 || watched[1].fd >= 0) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return fail("nc", "poll");
        }
        if (watched[0].fd >= 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            long got = read(0, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return fail("nc", "standard input");
            if (got == 0) {
                watched[0].fd = -1;
                shutdown(peer, SHUT_WR);
            } else if (write_all(peer, buffer, size_t(got)) < 0) {
                return fail("nc", "send");
            }
        }
        if (watched[1].fd >= 0 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            long got = read(peer, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return fail("nc", "receive");
            if (got == 0)
                watched[1].fd = -1;
            else if (write_all(1, buffer, size_t(got)) < 0)
                return fail("nc", "write");
        }
    }
    return 0;
}

int connect_to(ip_address address, u16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return fail("nc", "socket");
    sockaddr_in peer = {.sin_family = AF_INET, .sin_port = port, .sin_addr = address};
    if (connect(fd, &peer, sizeof peer) < 0)
        return fail("nc", "connect");
    return relay(fd);
}

int listen_on(u16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return fail("nc", "socket");
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in here = {.sin_family = AF_INET, .sin_port = port, .sin_addr = INADDR_ANY};
    if (bind(fd, &here, sizeof here) < 0)
        return fail("nc", "bind");
    if (listen(fd, 1) < 0)
        return fail("nc", "listen");
    int peer = accept(fd, nullptr, nullptr);
    if (peer < 0)
        return fail("nc", "accept");
    close(fd);
    return relay(peer);
}

} // namespace

int main(int argc, char** argv, char**)
{
    u16 port;
    if (argc == 3 && !strcmp(argv[1], "-l"))
        return parse_port(argv[2], port) ? listen_on(port) : usage();
    ip_address address;
    if (argc == 3 && parse_ip_address(argv[1], address) && parse_port(argv[2], port))
        return connect_to(address, port);
    return usage();
}
