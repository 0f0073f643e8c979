// What reading cached file data and starting a program cost. Each stretch to be counted lies between two
// notes, at which the scenario reads the processor's count of executed instructions.
#include <runtime/runtime.h>
#include <support/check.h>

constexpr int read_rounds = 4;
constexpr int program_rounds = 10;
constexpr long chunk = 64 * 1024;

char buffer[chunk];

int main(int, char**, char**)
{
    int fd = open("/big", O_RDONLY);
    CHECK_GE(fd, 0);
    while (read(fd, buffer, chunk) > 0)
        ;
    CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
    NOTE("read");
    for (int i = 0; i < read_rounds; i++)
        read(fd, buffer, chunk);
    NOTE("read done");
    close(fd);

    char* argv[] = {(char*)"nothing", nullptr};
    char* envp[] = {nullptr};
    // One round first, so that the program is in the cache.
    for (int round = 0; round <= program_rounds; round++) {
        if (round == 1)
            NOTE("programs");
        pid_t child = fork();
        if (child == 0) {
            execve("/bin/nothing", argv, envp);
            _exit(127);
        }
        int status = -1;
        waitpid(child, &status, 0);
        CHECK_EQ(status, 0);
    }
    NOTE("programs done");
    checks_done();
    for (;;)
        pause();
}
