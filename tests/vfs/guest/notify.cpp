// Asynchronous notification from the serial line: the owner of the open file gets the signal it chose,
// with the descriptor and the band in its information, or a plain SIGIO.
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

volatile int arrived;
volatile int signal_number, code, band, descriptor;

void on_signal(int number, signal_info* info, void*)
{
    signal_number = number;
    code = info->si_code;
    band = info->si_band;
    descriptor = info->si_fd;
    arrived = arrived + 1;
}

void catch_signal(int number)
{
    signal_action action;
    action.sa_flags = SA_SIGINFO;
    action.sa_handler = reinterpret_cast<uintptr_t>(on_signal);
    CHECK_EQ(sigaction(number, &action, nullptr), 0);
}

void await(int count)
{
    for (int slept = 0; arrived < count && slept < 500; slept++) {
        sleep_ms(10);
    }
    CHECK_EQ(arrived, count);
}

void drain(int fd)
{
    char line[64];
    while (read(fd, line, sizeof line) > 0)
        ;
}

} // namespace

int main(int, char**, char**)
{
    int fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    CHECK_GE(fd, 0);
    catch_signal(SIGUSR1);
    catch_signal(SIGIO);
    CHECK_EQ(fcntl(fd, F_SETOWN, getpid()), 0);
    CHECK_EQ(fcntl(fd, F_SETSIG, SIGUSR1), 0);
    CHECK_EQ(fcntl(fd, F_SETFL, O_NONBLOCK | FASYNC), 0);
    NOTE("chosen signal");
    await(1);
    CHECK_EQ(signal_number, SIGUSR1);
    CHECK_EQ(code, 1);
    CHECK_EQ(band, POLLIN | POLLRDNORM);
    CHECK_EQ(descriptor, fd);
    drain(fd);

    CHECK_EQ(fcntl(fd, F_SETSIG, 0), 0);
    int before = arrived;
    NOTE("plain signal");
    await(before + 1);
    CHECK_EQ(signal_number, SIGIO);
    drain(fd);

    // Without the flag nothing more comes.
    CHECK_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    before = arrived;
    NOTE("no signal");
    sleep_ms(300);
    CHECK_EQ(arrived, before);
    drain(fd);

    // A terminal waits on two queues, so many of them need more room than one entry a descriptor.
    constexpr int many = 300;
    static pollfd records[many];
    for (int i = 0; i < many; i++) {
        records[i].fd = i == 0 ? fd : dup(fd);
        records[i].events = POLLIN;
        CHECK_GE(records[i].fd, 0);
    }
    CHECK_EQ(poll(records, many, 50), 0);
    NOTE("many waiting");
    CHECK_EQ(poll(records, many, -1), many);
    CHECK_EQ(records[many - 1].revents, POLLIN);
    checks_done();
    for (;;)
        pause();
}
