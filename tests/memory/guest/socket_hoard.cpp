// One unprivileged user queues all it can on Unix datagram sockets and never reads, while another process
// stats and writes files. The sends past what the user may hold are refused as a full buffer is, the
// machine keeps free memory, and the file writer still dies of SIGKILL. The same user's TCP connections
// over the loopback, never read, stop at the same bound.
#include <kavro/abi/poll.h>
#include <support/guest_calls.h>

#include <tcp/guest/loopback.h>

using namespace tcp;

namespace {

constexpr uid_t hoarder_user = 100;
constexpr int most_pairs = 400;
constexpr size_t datagram_size = 2000;
constexpr u32 free_pages_kept = 1024;           // 4 MB of the 16
constexpr size_t most_queued = 4 * 1024 * 1024; // twice what all sockets may hold on 16 MB

char datagram[datagram_size];
volatile int alarms;

void count_alarm(int)
{
    alarms = alarms + 1;
}

// Gives the bytes that the socket took before it refused one.
size_t fill_nonblocking(int fd, long& refusal)
{
    size_t queued = 0;
    for (;;) {
        long n = send_(fd, datagram, sizeof datagram, MSG_DONTWAIT);
        if (n < 0) {
            refusal = n;
            return queued;
        }
        queued += static_cast<size_t>(n);
    }
}

u32 free_pages()
{
    system_info info{};
    CHECK_EQ(sysinfo(&info), 0);
    return info.freeram;
}

// Pairs until one, fresh, cannot take its first datagram: then no socket can, whatever its own queue holds.
// A blocking send on it waits, and a signal ends the wait. Tells the parent through `ready`, then holds on.
[[noreturn]] void hoard(int ready)
{
    if (setuid(hoarder_user) != 0)
        _exit(100);
    size_t queued = 0;
    int pairs = 0;
    bool bounded = false;
    for (; pairs < most_pairs && !bounded; pairs++) {
        int ends[2];
        if (!CHECK_EQ(socketpair_(AF_UNIX, SOCK_DGRAM, ends), 0))
            break;
        long refusal = 0;
        size_t first = fill_nonblocking(ends[0], refusal);
        CHECK_EQ(refusal, -EAGAIN);
        bounded = first == 0;
        queued += first + fill_nonblocking(ends[1], refusal);
        CHECK_EQ(refusal, -EAGAIN);
    }
    NOTE("pairs", pairs);
    NOTE("bytes queued", queued);
    CHECK(bounded);
    CHECK_LT(queued, most_queued);

    int ends[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_DGRAM, ends), 0);
    pollfd one{ends[0], POLLOUT, 0};
    CHECK_EQ(poll(&one, 1, 0), 0);
    signal(SIGALRM, reinterpret_cast<uintptr_t>(count_alarm), 0);
    alarm(1);
    CHECK_EQ(send_(ends[0], datagram, sizeof datagram), -EINTR);
    CHECK_EQ(alarms, 1);

    write(ready, "!", 1);
    for (;;)
        pause();
}

constexpr u16 hoard_port = 7300;
constexpr int most_connections = 100;

// Connections until a new one cannot be made or cannot take its first segment. Each is written until it
// refuses, and again once what it sent has been taken in at the other end.
[[noreturn]] void hoard_on_tcp(int ready)
{
    if (setuid(hoarder_user) != 0)
        _exit(100);
    int server = listener(hoard_port, most_connections);
    size_t queued = 0;
    int connections = 0;
    bool bounded = false;
    for (; connections < most_connections && !bounded; connections++) {
        int active = socket_(AF_INET, SOCK_STREAM);
        sockaddr_in there = loopback(hoard_port);
        long connected = connect_(active, &there, sizeof there);
        if (connected != 0) {
            CHECK_EQ(connected, -ENOBUFS);
            bounded = true;
            break;
        }
        CHECK_GE(accept_(server), 0);
        long refusal = 0;
        size_t first = fill_nonblocking(active, refusal);
        CHECK_EQ(refusal, -EAGAIN);
        sleep_ms(20);
        size_t second = fill_nonblocking(active, refusal);
        CHECK_EQ(refusal, -EAGAIN);
        bounded = first == 0;
        queued += first + second;
    }
    NOTE("connections", connections);
    NOTE("bytes queued on TCP", queued);
    CHECK(bounded);
    CHECK_LT(queued, most_queued);
    write(ready, "!", 1);
    for (;;)
        pause();
}

// Stats and writes files until it is killed.
[[noreturn]] void work_on_files()
{
    char name[32];
    for (unsigned round = 0;; round++) {
        stat_record about;
        stat("/", &about);
        snprintf(name, sizeof name, "/work-%u", round % 8);
        int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            for (int i = 0; i < 4; i++)
                write(fd, datagram, sizeof datagram);
            close(fd);
        }
        stat(name, &about);
    }
}

// A sender of the hoarding user, which waits for room in the user's part until the hoard goes.
pid_t start_patient_sender()
{
    pid_t child = fork();
    if (child == 0) {
        setuid(hoarder_user);
        int ends[2];
        if (socketpair_(AF_UNIX, SOCK_DGRAM, ends) != 0)
            _exit(2);
        _exit(send_(ends[0], datagram, sizeof datagram) == static_cast<long>(sizeof datagram) ? 0 : 1);
    }
    return child;
}

// Gives whether the child was reaped within the ticks, ended by the signal.
bool ended_by(pid_t child, int signal)
{
    for (int tries = 0; tries < 500; tries++) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFSIGNALED(status) && WTERMSIG(status) == signal;
        sleep_ms(10);
    }
    return false;
}

} // namespace

int main(int, char**, char**)
{
    int ready[2];
    CHECK_EQ(pipe(ready), 0);
    pid_t worker = fork();
    if (worker == 0)
        work_on_files();
    pid_t hoarder = fork();
    if (hoarder == 0)
        hoard(ready[1]);

    char byte = 0;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    sleep_ms(500);
    u32 left = free_pages();
    NOTE("free pages with the sockets full", left);
    CHECK_GT(left, free_pages_kept);

    CHECK_EQ(kill(worker, SIGKILL), 0);
    CHECK(ended_by(worker, SIGKILL));

    // The hoard's end makes room, and wakes a sender that waits for it.
    pid_t patient = start_patient_sender();
    sleep_ms(200);
    CHECK_EQ(waitpid(patient, nullptr, WNOHANG), 0);
    CHECK_EQ(kill(hoarder, SIGKILL), 0);
    CHECK(ended_by(hoarder, SIGKILL));
    sleep_ms(100);
    int status = -1;
    CHECK_EQ(waitpid(patient, &status, WNOHANG), patient);
    CHECK_EQ(status, 0);

    // With the hoard gone, sockets take datagrams again.
    int ends[2];
    CHECK_EQ(socketpair_(AF_UNIX, SOCK_DGRAM, ends), 0);
    CHECK_EQ(send_(ends[0], datagram, sizeof datagram, MSG_DONTWAIT), static_cast<long>(sizeof datagram));

    bring_loopback_up();
    pid_t tcp_hoarder = fork();
    if (tcp_hoarder == 0)
        hoard_on_tcp(ready[1]);
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    left = free_pages();
    NOTE("free pages with the connections full", left);
    CHECK_GT(left, free_pages_kept);
    CHECK_EQ(kill(tcp_hoarder, SIGKILL), 0);
    CHECK(ended_by(tcp_hoarder, SIGKILL));
    sleep_ms(100);
    pair fresh = connection(hoard_port + 1);
    CHECK_EQ(send_(fresh.active, datagram, sizeof datagram, MSG_DONTWAIT),
             static_cast<long>(sizeof datagram));
    checks_done();
    return 0;
}
