// A listener on the Ethernet test device that allows the most SYN-ACK retries: its one open request is
// retried for an hour before the handshake completes.
#include <tcp/guest/wire_guest.h>

using namespace wire;

int main(int, char**, char**)
{
    bring_device_up();
    int server = server_socket();
    int retries = 127;
    CHECK_EQ(setsockopt_(server, SOL_TCP, TCP_SYNCNT, &retries, sizeof retries), 0);
    CHECK_EQ(listen_(server, 4), 0);
    puts("listening");
    int child = accept_(server);
    CHECK_GE(child, 0);
    close(child);
    close(server);
    checks_done();
    return 0;
}
