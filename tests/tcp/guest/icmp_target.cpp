// A listener on the Ethernet test device whose open request an ICMP error ends, and a connection whose
// path MTU an ICMP error lowers while its data are in flight.
#include <tcp/guest/wire_guest.h>

using namespace wire;

namespace {

void sleep_ms(long milliseconds)
{
    timespec span = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
    nanosleep(&span, nullptr);
}

int wait_for_requests(int wanted)
{
    int requests = lines_in_state("03");
    for (int i = 0; i < 100 && requests != wanted; i++) {
        sleep_ms(100);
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
