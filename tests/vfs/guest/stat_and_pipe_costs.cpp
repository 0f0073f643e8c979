// What stat and pipes cost. Each stretch to be counted lies between two notes, at which the scenario reads
// the processor's count of executed instructions.

#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

constexpr int stat_rounds = 200;
constexpr int pipe_rounds = 64;
constexpr int trip_rounds = 200;

char block[4096];
char sink[4096];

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
    NOTE("pipe alone");
    for (int i = 0; i < pipe_rounds; i++) {
        write(fds[1], block, sizeof block);
        read(fds[0], block, sizeof block);
    }
    NOTE("pipe alone done");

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

    // A writer that says it is ready, writes when told, and then waits until the reader is done, so that
    // neither its first steps nor its exit fall into the count.
    int data[2], go[2];
    CHECK_EQ(pipe(data), 0);
    CHECK_EQ(pipe(go), 0);
    pid_t writer = fork();
    if (writer == 0) {
        close(data[0]);
        close(go[1]);
        char start = 'r';
        write(data[1], &start, 1);
        if (read(go[0], &start, 1) == 1)
            for (int i = 0; i < pipe_rounds; i++)
                write(data[1], block, sizeof block);
        read(go[0], &start, 1);
        _exit(0);
    }
    CHECK_GT(writer, 0);
    close(data[1]);
    close(go[0]);
    char ready = 0;
    CHECK_EQ(read(data[0], &ready, 1), 1);
    // The reader's pages are shared with the writer since the fork: its first writes to them copy them, and
    // they are made here rather than in the count.
    for (size_t i = 0; i < sizeof sink; i++)
        sink[i] = 0;
    volatile char on_stack = 0;
    on_stack = on_stack + 1;
    NOTE("pipe");
    write(go[1], &ready, 1);
    size_t received = 0;
    while (received < pipe_rounds * sizeof block) {
        long got = read(data[0], sink, sizeof sink);
        if (got <= 0)
            break;
        received += size_t(got);
    }
    NOTE("pipe done");
    CHECK_EQ(received, pipe_rounds * sizeof block);
    close(go[1]);
    CHECK_EQ(waitpid(writer, nullptr, 0), writer);
    checks_done();
    for (;;)
        pause();
}
