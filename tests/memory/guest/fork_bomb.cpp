// Forks without end for the number of seconds given, each process writing pages of its own after each fork;
// then every one of them exits.
#include <runtime/runtime.h>

namespace {

char scribble[4 * 4096];

long seconds_now()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

} // namespace

int main(int count, char** arguments, char**)
{
    long deadline = seconds_now() + (count > 1 ? strtol(arguments[1], nullptr, 10) : 60);
    while (seconds_now() < deadline) {
        fork();
        for (size_t at = 0; at < sizeof scribble; at += 4096)
            scribble[at]++;
    }
    return 0;
}
