// A listener on the Ethernet test device that takes one connection under a barrage of mutated segments,
// and then one more that must still work.
#include <tcp/guest/wire_guest.h>

using namespace wire;

int main(int, char**, char**)
{
    bring_device_up();
    int server = listening_server();
    puts("listening");

    // Whatever the barrage does to the first connection, reading it ends.
    int first = accept_(server);
    CHECK_GE(first, 0);
    timeval patience = {2, 0};
    CHECK_EQ(setsockopt_(first, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    static char junk[4096];
    while (read(first, junk, sizeof junk) > 0) {
    }
    close(first);
    puts("first done");

    int second = accept_(server);
    CHECK_GE(second, 0);
    char text[16] = {};
    long got = 0;
    for (long n; got < 5 && (n = read(second, text + got, sizeof text - 1 - got)) > 0;)
        got += n;
    CHECK_EQ(got, 5);
    CHECK_EQ(strcmp(text, "after"), 0);
    close(second);
    close(server);
    checks_done();
    return 0;
}
