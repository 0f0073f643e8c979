// A listener on the Ethernet test device whose SYN queue the scenario fills with peers that never answer.
// It waits for the queue to fill and to drain again, then accepts the connection that completes.
#include <tcp/guest/wire_guest.h>

using namespace wire;

namespace {

void sleep_ticks(long milliseconds)
{
    timespec span = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
    nanosleep(&span, nullptr);
}

// Waits up to `seconds` for the number of open requests to satisfy the test; gives the last count.
template <typename Test>
int wait_for_requests(Test done, int seconds, int period_ms)
{
    int requests = lines_in_state("03");
    for (int i = 0; i < seconds * 1000 / period_ms && !done(requests); i++) {
        sleep_ticks(period_ms);
        requests = lines_in_state("03");
    }
    return requests;
}

} // namespace

int main(int, char**, char**)
{
    bring_device_up();
    int server = socket_(AF_INET, SOCK_STREAM);
    sockaddr_in here = inet_address(system_address, 80);
    CHECK_EQ(bind_(server, &here, sizeof here), 0);
    CHECK_EQ(listen_(server, 4), 0);
    long refused_before = tcp_counter("AttemptFails");
    puts("listening");

    // The scenario sends more SYNs than the queue holds; the rest are refused, each counted once.
    int queued = wait_for_requests([](int n) { return n >= 128; }, 20, 100);
    CHECK_EQ(queued, 128);
    sleep_ticks(1000);
    CHECK_EQ(tcp_counter("AttemptFails") - refused_before, 72);
    puts("queue full");

    // Unanswered SYN-ACKs are given up on, earlier while the old requests crowd out the young.
    int left = wait_for_requests([](int n) { return n == 0; }, 240, 1000);
    CHECK_EQ(left, 0);
    puts("drained");

    int child = accept_(server);
    CHECK_GE(child, 0);
    char text[8] = {};
    CHECK_EQ(read(child, text, 5), 5);
    CHECK_EQ(strcmp(text, "hello"), 0);
    close(child);
    close(server);
    checks_done();
    return 0;
}
