// The memory of all sockets is shared among users. One unprivileged user queues all it can on Unix datagram
// sockets and reads none: its sends past its part are refused, and root and another user still open
// sockets and carry datagrams over UDP and Unix sockets and streams over TCP, on the loopback and over a
// PPP line whose far end this program plays. When more users hoard until the users' room is gone, root's
// traffic still finds the reserve.
#include <support/child.h>
#include <support/guest_calls.h>

#include <soak/guest/line_peer.h>
#include <tcp/guest/loopback.h>

#include <kavro/abi/termios.h>

namespace {

constexpr uid_t hoarder = 100, other_user = 101;
constexpr uid_t more_hoarders[] = {102, 103, 104};
constexpr int most_pairs = 200;
constexpr size_t datagram_size = 2000;
constexpr size_t share_bytes = 2 * 1024 * 1024; // an eighth of the 16 MB
constexpr size_t stream_bytes = 16 * 1024;
constexpr u16 udp_port = 7500, tcp_port = 7501, peer_port = 7502, peer_udp_port = 7503;
constexpr ip_address ppp_local = make_ip_address(10, 2, 0, 1), ppp_peer = make_ip_address(10, 2, 0, 2);

constexpr int inherited_descriptors = 32; // more than the program opens before it starts a hoard

char datagram[datagram_size];
char stream[stream_bytes];
char taken[stream_bytes];

// Gives the bytes that the socket took before it refused one, and the refusal.
size_t fill_nonblocking(int fd, long& refusal)
{
    size_t queued = 0;
    for (;;) {
        long n = net::send_(fd, datagram, sizeof datagram, MSG_DONTWAIT);
        if (n < 0) {
            refusal = n;
            return queued;
        }
        queued += static_cast<size_t>(n);
    }
}

// Pairs until a fresh one cannot take its first datagram. Tells the bytes through `to_parent` and holds on.
[[noreturn]] void hoard(uid_t user, int to_parent)
{
    // It keeps none of root's sockets open, so that root can put its listeners elsewhere.
    for (int fd = 3; fd < inherited_descriptors; fd++) {
        if (fd != to_parent)
            close(fd);
    }
    if (setuid(user) != 0)
        _exit(100);
    size_t queued = 0;
    bool bounded = false;
    for (int pairs = 0; pairs < most_pairs && !bounded; pairs++) {
        int ends[2];
        if (!CHECK_EQ(net::socketpair_(AF_UNIX, SOCK_DGRAM, ends), 0))
            break;
        long refusal = 0;
        size_t first = fill_nonblocking(ends[0], refusal);
        CHECK_EQ(refusal, -EAGAIN);
        bounded = first == 0;
        queued += first + fill_nonblocking(ends[1], refusal);
        CHECK_EQ(refusal, -EAGAIN);
    }
    CHECK(bounded);
    write(to_parent, &queued, sizeof queued);
    for (;;)
        pause();
}

struct hoard_started {
    pid_t pid;
    size_t queued;
};

hoard_started start_hoard(uid_t user)
{
    int ends[2];
    CHECK_EQ(pipe(ends), 0);
    pid_t child = fork();
    if (child == 0)
        hoard(user, ends[1]);
    size_t queued = 0;
    CHECK_EQ(read(ends[0], &queued, sizeof queued), long(sizeof queued));
    close(ends[0]);
    close(ends[1]);
    return {child, queued};
}

// Past its part the hoarding user finds no room for a connection's first segment, and its connect says so
// at once rather than waiting.
void hoarder_refused_on_tcp()
{
    run_in_child([] {
        CHECK_EQ(setuid(hoarder), 0);
        int server = tcp::listener(tcp_port + 10);
        int active = net::socket_(AF_INET, SOCK_STREAM);
        sockaddr_in there = tcp::loopback(tcp_port + 10);
        CHECK_EQ(net::connect_(active, &there, sizeof there), -ENOBUFS);
        close(active);
        close(server);
    });
}

void carries_udp(ip_address to, u16 port)
{
    int receiver = net::socket_(AF_INET, SOCK_DGRAM);
    sockaddr_in here = net::inet_address(to, port);
    CHECK_EQ(net::bind_(receiver, &here, sizeof here), 0);
    int sender = net::socket_(AF_INET, SOCK_DGRAM);
    CHECK_EQ(net::sendto_(sender, datagram, sizeof datagram, MSG_DONTWAIT, &here, sizeof here),
             long(sizeof datagram));
    CHECK_EQ(net::recv_(receiver, taken, sizeof taken, MSG_DONTWAIT), long(sizeof datagram));
    close(sender);
    close(receiver);
}

void carries_unix()
{
    int ends[2];
    CHECK_EQ(net::socketpair_(AF_UNIX, SOCK_DGRAM, ends), 0);
    CHECK_EQ(net::send_(ends[0], datagram, sizeof datagram, MSG_DONTWAIT), long(sizeof datagram));
    CHECK_EQ(net::recv_(ends[1], taken, sizeof taken, MSG_DONTWAIT), long(sizeof datagram));
    close(ends[0]);
    close(ends[1]);
}

void carries_tcp(u16 port)
{
    tcp::pair ends = tcp::connection(port);
    for (size_t i = 0; i < sizeof stream; i++)
        stream[i] = static_cast<char>(i * 7 + port);
    CHECK_EQ(net::send_(ends.active, stream, sizeof stream), long(sizeof stream));
    CHECK_EQ(net::recv_(ends.passive, taken, sizeof taken, MSG_WAITALL), long(sizeof taken));
    CHECK_EQ(memcmp(stream, taken, sizeof stream), 0);
    ends.close_both();
}

// A UDP datagram for the far end of the line goes out on it.
void sends_over_ppp()
{
    int sender = net::socket_(AF_INET, SOCK_DGRAM);
    sockaddr_in there = net::inet_address(ppp_peer, peer_udp_port);
    CHECK_EQ(net::sendto_(sender, datagram, sizeof datagram, MSG_DONTWAIT, &there, sizeof there),
             long(sizeof datagram));
    close(sender);
}

void carries_everything_on_the_loopback(u16 port)
{
    carries_udp(INADDR_LOOPBACK, udp_port);
    carries_unix();
    carries_tcp(port);
}

// The PPP unit on a pseudo terminal, whose master side this program serves as the far host.
struct ppp_line {
    int master = -1;
    int line = -1;
    int unit = -1;
    int listener = -1; // root's, on the unit's address, for the far host's connections
};

void make_raw(int fd)
{
    termios settings = {};
    CHECK_EQ(ioctl(fd, TCGETS, long(&settings)), 0);
    settings.c_iflag &= ~(ICRNL | IXON);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ICANON | ECHO | ISIG);
    CHECK_EQ(ioctl(fd, TCSETS, long(&settings)), 0);
}

void configure(int control, unsigned request, ip_address address)
{
    ifreq r = net::interface_request("ppp0");
    reinterpret_cast<sockaddr_in&>(r.ifr_addr) = net::inet_address(address, 0);
    CHECK_EQ(ioctl(control, request, long(&r)), 0);
}

// The connections that the far host opened before leave the address bound while they close.
void listen_on_the_line(ppp_line& p)
{
    CHECK_EQ(net::set_int_option(p.listener, SO_REUSEADDR, 1), 0);
    sockaddr_in here = net::inet_address(ppp_local, peer_port);
    CHECK_EQ(net::bind_(p.listener, &here, sizeof here), 0);
    CHECK_EQ(net::listen_(p.listener, 4), 0);
    fcntl(p.listener, F_SETFL, O_NONBLOCK);
}

// Puts a fresh listener of `user` on the unit's address, in the descriptor that the far host serves, so that
// the connections it opens next are that user's.
void listen_on_the_line_as(uid_t user, ppp_line& p)
{
    CHECK_EQ(setreuid(-1, user), 0);
    int fresh = net::socket_(AF_INET, SOCK_STREAM);
    CHECK_EQ(setreuid(-1, 0), 0);
    CHECK_EQ(dup2(fresh, p.listener), p.listener);
    close(fresh);
    listen_on_the_line(p);
}

ppp_line open_ppp_line()
{
    ppp_line p;
    p.master = open("/dev/ptyp0", O_RDWR | O_NONBLOCK);
    CHECK_GE(p.master, 0);
    make_raw(p.master);
    p.line = open("/dev/ttyp0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    CHECK_GE(p.line, 0);
    make_raw(p.line);
    int discipline = N_PPP;
    CHECK_EQ(ioctl(p.line, TIOCSETD, long(&discipline)), 0);
    p.unit = open("/dev/ppp", O_RDWR | O_NONBLOCK);
    int number = -1;
    CHECK_EQ(ioctl(p.unit, PPP_IOC_NEW_UNIT, long(&number)), 0);
    CHECK_EQ(ioctl(p.line, PPP_IOC_ATTACH_UNIT, long(&number)), 0);
    npioctl pass = {PPP_IP, NPMODE_PASS};
    CHECK_EQ(ioctl(p.unit, PPP_IOC_SET_NPMODE, long(&pass)), 0);
    int control = net::socket_(AF_INET, SOCK_DGRAM);
    configure(control, SIOCSIFADDR, ppp_local);
    configure(control, SIOCSIFDSTADDR, ppp_peer);
    ifreq flags = net::interface_request("ppp0");
    CHECK_EQ(ioctl(control, SIOCGIFFLAGS, long(&flags)), 0);
    flags.ifr_flags |= IFF_UP;
    CHECK_EQ(ioctl(control, SIOCSIFFLAGS, long(&flags)), 0);
    close(control);

    p.listener = net::socket_(AF_INET, SOCK_STREAM);
    listen_on_the_line(p);
    return p;
}

void close_ppp_line(ppp_line& p)
{
    close(p.listener);
    close(p.unit);
    close(p.line);
    close(p.master);
}

void end_hoard(pid_t pid)
{
    CHECK_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    CHECK_EQ(waitpid(pid, &status, 0), pid);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

} // namespace

int main(int, char**, char**)
{
    CHECK_GT(net::bring_loopback_up(), 0);
    ppp_line line = open_ppp_line();
    soak::generator random(1);
    soak::line_peer peer(line.master, line.listener, ppp_peer, ppp_local, peer_port, random);

    hoard_started first = start_hoard(hoarder);
    NOTE("bytes the hoarder queued", long(first.queued));
    CHECK_GT(first.queued, 0u);
    CHECK_LE(first.queued, share_bytes / 2);
    hoarder_refused_on_tcp();

    // Root and another user find their room, on every path.
    carries_everything_on_the_loopback(tcp_port);
    sends_over_ppp();
    CHECK(peer.fresh_connection_carries(stream_bytes));
    run_in_child([] {
        CHECK_EQ(setuid(other_user), 0);
        carries_everything_on_the_loopback(tcp_port + 1);
        sends_over_ppp();
    });
    listen_on_the_line_as(other_user, line);
    CHECK(peer.fresh_connection_carries(stream_bytes));
    listen_on_the_line_as(0, line);

    // With every user's room taken, root's traffic still has the reserve.
    hoard_started more[sizeof more_hoarders / sizeof more_hoarders[0]];
    size_t all_queued = first.queued;
    for (size_t i = 0; i < sizeof more_hoarders / sizeof more_hoarders[0]; i++) {
        more[i] = start_hoard(more_hoarders[i]);
        all_queued += more[i].queued;
    }
    NOTE("bytes all hoarders queued", long(all_queued));
    CHECK_LT(all_queued, share_bytes);
    run_in_child([] {
        CHECK_EQ(setuid(other_user), 0);
        int ends[2];
        CHECK_EQ(net::socketpair_(AF_UNIX, SOCK_DGRAM, ends), 0);
        CHECK_EQ(net::send_(ends[0], datagram, sizeof datagram, MSG_DONTWAIT), -EAGAIN);
    });
    carries_everything_on_the_loopback(tcp_port + 2);
    sends_over_ppp();
    CHECK(peer.fresh_connection_carries(stream_bytes));

    for (const hoard_started& each : more)
        end_hoard(each.pid);
    end_hoard(first.pid);
    peer.close_all();
    close_ppp_line(line);
    checks_done();
    return 0;
}
