// A listener on the Ethernet test device whose open request an ICMP error ends, and a connection whose
// path MTU an ICMP error lowers while its data are in flight.
#include <tcp/guest/wire_guest.h>

using namespace wire;

namespace {

int wait_for_requests(int wanted)
{
    return wire::wait_for_requests([wanted](int n) { return n == wanted; }, 10, 100);
}

} // namespace

int main(int, char**, char**)
{
    bring_device_up();
    int server = listening_server();
    puts("listening");

    CHECK_EQ(wait_for_requests(1), 1);
    puts("queued");
    CHECK_EQ(wait_for_requests(0), 0);
    puts("request gone");

    int child = accept_(server);
    CHECK_GE(child, 0);
    static char data[4000];
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = char(i);
    CHECK_EQ(write(child, data, sizeof data), long(sizeof data));
    puts("written");
    char answer[8] = {};
    CHECK_EQ(read(child, answer, sizeof answer), 2);
    CHECK_EQ(strcmp(answer, "ok"), 0);
    CHECK_EQ(read(child, answer, sizeof answer), 0);
    close(child);
    close(server);
    checks_done();
    return 0;
}
