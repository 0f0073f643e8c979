// Pids run up to 32767 and go on from 300, passing over numbers still in use.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

pid_t fork_and_reap()
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

} // namespace

int main(int, char**, char**)
{
    // A process that lives through the wrap, with a pid above 300, and a group of that number.
    pid_t keeper = 0;
    int ends[2];
    CHECK_EQ(pipe(ends), 0);
    pid_t last = fork_and_reap();
    while (last < 310)
        last = fork_and_reap();
    keeper = fork();
    if (keeper == 0) {
        setpgid(0, 0);
        char byte;
        read(ends[0], &byte, 1);
        _exit(0);
    }
    last = keeper;

    int gaps = 0;
    pid_t wrapped = 0;
    for (;;) {
        pid_t next = fork_and_reap();
        if (next < last) {
            wrapped = next;
            break;
        }
        gaps += next != last + 1;
        last = next;
    }
    CHECK_EQ(gaps, 0);
    CHECK_EQ(last, 32767);
    CHECK_EQ(wrapped, 300);

    // On from 300 the keeper's number is passed over.
    bool reused = false;
    for (last = wrapped; last < keeper + 5;) {
        last = fork_and_reap();
        reused |= last == keeper;
    }
    CHECK(!reused);
    write(ends[1], "x", 1);
    CHECK_EQ(waitpid(keeper, nullptr, 0), keeper);
    checks_done();
    return 0;
}
