// What stat and pipes cost. Each stretch to be counted lies between two notes, at which the scenario reads
// the processor's count of executed instructions.

#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

constexpr int stat_rounds = 200;
constexpr int pipe_rounds = 64;
constexpr int trip_rounds = 200;

char block[4096];

int main(int, char**, char**)
{
    stat_record record;
    CHECK_EQ(stat("/a/b/c", &record), 0);
    NOTE("stat");
    for (int i = 0; i < stat_rounds; i++)
        stat("/a/b/c", &record);
    NOTE("stat done");

    int fds[2];
    CHECK_EQ(pipe(fds), 0);
    for (size_t i = 0; i < sizeof block; i++)
        block[i] = char(i);
    NOTE("pipe");
    for (int i = 0; i < pipe_rounds; i++) {
        write(fds[1], block, sizeof block);
        read(fds[0], block, sizeof block);
    }
    NOTE("pipe done");

    int there[2], back[2];
    CHECK_EQ(pipe(there), 0);
    CHECK_EQ(pipe(back), 0);
    pid_t child = fork();
    if (child == 0) {
        close(there[1]);
        close(back[0]);
        char byte;
        while (read(there[0], &byte, 1) == 1)
            write(back[1], &byte, 1);
        _exit(0);
    }
    CHECK_GT(child, 0);
    close(there[0]);
    close(back[1]);
    char byte = 'x';
    // One trip first, so that both sides are waiting where they wait in the loop.
    CHECK_EQ(write(there[1], &byte, 1), 1);
    CHECK_EQ(read(back[0], &byte, 1), 1);
    NOTE("trips");
    for (int i = 0; i < trip_rounds; i++) {
        write(there[1], &byte, 1);
        read(back[0], &byte, 1);
    }
    NOTE("trips done");
    close(there[1]);
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    checks_done();
    for (;;)
        pause();
}
