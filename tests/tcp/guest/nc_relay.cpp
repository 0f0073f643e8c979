// nc over loopback: text written to one nc's input comes out of the other's output, both ways, and each
// ends when its peer has closed.
#include "loopback.h"

#include <support/child.h>

using namespace tcp;

namespace {

char* const no_environment[] = {nullptr};

// Starts nc with its input and output on the given descriptors.
pid_t start_nc(int input, int output, const char* first, const char* second)
{
    pid_t child = fork();
    if (child == 0) {
        dup2(input, 0);
        dup2(output, 1);
        for (int fd = 3; fd < 20; fd++)
            close(fd);
        char* argv[] = {const_cast<char*>("nc"), const_cast<char*>(first), const_cast<char*>(second),
                        nullptr};
        execve("/bin/nc", argv, no_environment);
        _exit(127);
    }
    return child;
}

long read_all(int fd, char* into, size_t room)
{
    long total = 0;
    for (long got; (got = read(fd, into + total, room - size_t(total))) > 0;)
        total += got;
    return total;
}

} // namespace

int main(int, char**, char**)
{
    bring_loopback_up();
    int server_in[2], server_out[2], client_in[2], client_out[2];
    CHECK_EQ(pipe(server_in), 0);
    CHECK_EQ(pipe(server_out), 0);
    CHECK_EQ(pipe(client_in), 0);
    CHECK_EQ(pipe(client_out), 0);

    pid_t server = start_nc(server_in[0], server_out[1], "-l", "9000");
    sleep_ticks(20);
    pid_t client = start_nc(client_in[0], client_out[1], "127.0.0.1", "9000");
    close(server_in[0]);
    close(server_out[1]);
    close(client_in[0]);
    close(client_out[1]);

    const char there[] = "from the client\n";
    const char back[] = "and from the server\n";
    CHECK_EQ(write(client_in[1], there, sizeof there - 1), long(sizeof there - 1));
    CHECK_EQ(write(server_in[1], back, sizeof back - 1), long(sizeof back - 1));
    close(client_in[1]);
    close(server_in[1]);

    static char text[256];
    long got = read_all(server_out[0], text, sizeof text);
    CHECK_EQ(got, long(sizeof there - 1));
    CHECK_EQ(memcmp(text, there, sizeof there - 1), 0);
    got = read_all(client_out[0], text, sizeof text);
    CHECK_EQ(got, long(sizeof back - 1));
    CHECK_EQ(memcmp(text, back, sizeof back - 1), 0);

    int status = -1;
    wait_for_clean_exit(server);
    wait_for_clean_exit(client);

    // Without a listener the connection is refused, and nc says so.
    pid_t refused = start_nc(0, 1, "127.0.0.1", "9001");
    CHECK_EQ(waitpid(refused, &status, 0), refused);
    CHECK_NE(status, 0);
    checks_done();
    return 0;
}
