// A listener on the Ethernet test device whose SYN queue the scenario fills with peers that never answer.
// It waits for the queue to fill and to drain again, then accepts the connection that completes.
#include <tcp/guest/wire_guest.h>

using namespace wire;

int main(int, char**, char**)
{
    bring_device_up();
    int server = listening_server();
    long refused_before = tcp_counter("AttemptFails");
    puts("listening");

    // The scenario sends more SYNs than the queue holds; the rest are refused, each counted once.
    int queued = wait_for_requests([](int n) { return n >= 128; }, 20, 100);
    CHECK_EQ(queued, 128);
    sleep_ms(1000);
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
