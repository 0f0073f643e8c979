// Runs as init: starts pppd on the serial line, with the options of the first line of /etc/pppd.options,
// and waits for it to report the link up as that file's second line says.
#include <kavro/abi/fcntl.h>
#include <runtime/runtime.h>
#include <support/check.h>

int main(int, char**, char**)
{
    char options[256] = {};
    int file = open("/etc/pppd.options", O_RDONLY);
    CHECK_GE(file, 0);
    CHECK_GT(read(file, options, sizeof options - 1), 0);
    close(file);
    char* expected = strchr(options, '\n');
    CHECK(expected != nullptr);
    *expected++ = 0;
    if (char* end = strchr(expected, '\n'))
        *end = 0;

    int output[2];
    CHECK_EQ(pipe(output), 0);
    pid_t daemon = fork();
    if (daemon == 0) {
        dup2(output[1], 1);
        dup2(output[1], 2);
        char* words[8] = {const_cast<char*>("pppd")};
        int count = 1;
        for (char* at = options; *at && count < 6;) {
            words[count++] = at;
            at += strcspn(at, " ");
            while (*at == ' ')
                *at++ = 0;
        }
        words[count] = const_cast<char*>("/dev/ttyS0");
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
    CHECK(strstr(said, expected) != nullptr);
    NOTE(said);
    checks_done(0);
    for (;;)
        pause();
}
