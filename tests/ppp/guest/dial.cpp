// Runs as init: starts pppd on the serial line, and waits for it to report the link up.
#include <runtime/runtime.h>
#include <support/check.h>

int main(int, char**, char**)
{
    int output[2];
    CHECK_EQ(pipe(output), 0);
    pid_t daemon = fork();
    if (daemon == 0) {
        dup2(output[1], 1);
        dup2(output[1], 2);
        char* words[] = {const_cast<char*>("pppd"), const_cast<char*>("/dev/ttyS0"), nullptr};
        execv("/bin/pppd", words);
        _exit(127);
    }
    close(output[1]);
    char said[2048] = {};
    int length = 0;
    while (length < int(sizeof said) - 1 && !strstr(said, " up, ")) {
        int n = read(output[0], said + length, sizeof said - 1 - length);
        if (n <= 0)
            break;
        length += n;
    }
    CHECK(strstr(said, "pppd: ppp0 up, local 10.0.2.15, peer 10.0.2.2") != nullptr);
    NOTE(said);
    checks_done(0);
    for (;;)
        pause();
}
