// The user's tools: swapon and swapoff switch an area, and free shows it.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

char output[1024];

// Runs the program with its output into `output`; gives its wait status.
int run(char* const argv[])
{
    int pipe_ends[2];
    CHECK_EQ(pipe(pipe_ends), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], 1);
        dup2(pipe_ends[1], 2);
        char* const environment[] = {nullptr};
        execve(argv[0], argv, environment);
        _exit(127);
    }
    // With this copy of the write end left open, the read loop below would never meet the end of
    // the output.
    close(pipe_ends[1]);
    long got = 0;
    // One byte is kept back for the terminator. Output that fills the rest makes the count 0, so
    // the read gives 0 and the loop ends as at end of file.
    for (long more; (more = read(pipe_ends[0], output + got, sizeof output - 1 - got)) > 0;)
        got += more;
    output[got] = 0;
    close(pipe_ends[0]);
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    return status;
}

} // namespace

int main(int, char**, char**)
{
    char swapon[] = "/bin/swapon", swapoff[] = "/bin/swapoff", free[] = "/bin/free";
    char priority_flag[] = "-p", priority[] = "7", area[] = "/swapfile", bad[] = "x";
    char* const on[] = {swapon, priority_flag, priority, area, nullptr};
    CHECK_EQ(run(on), 0);
    char* const show[] = {free, nullptr};
    CHECK_EQ(run(show), 0);
    NOTE(output);
    CHECK(strstr(output, "Swap:       4088          0       4088"));
    char* const bad_priority[] = {swapon, priority_flag, bad, area, nullptr};
    // A wait status holds the exit code in its second byte: 2 << 8 is 512, a normal exit with code
    // 2.
    CHECK_EQ(run(bad_priority), 2 << 8);
    char* const again[] = {swapon, area, nullptr};
    // The area is still on from the first run, so this one must fail; its message is captured
    // whether it goes to standard output or standard error.
    CHECK_EQ(run(again), 1 << 8);
    NOTE(output);
    CHECK(strstr(output, "swapon: /swapfile: "));
    char* const off[] = {swapoff, area, nullptr};
    CHECK_EQ(run(off), 0);
    CHECK_EQ(run(show), 0);
    CHECK(strstr(output, "Swap:          0          0          0"));
    checks_done();
    return 0;
}
