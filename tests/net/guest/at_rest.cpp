// Runs the guest named by its arguments, and tells the scenario what the kernel held before and after:
// socks, and buffer heads, of which the scenario counts those that wait in the pool of free heads.
#include "sockets.h"
#include <support/guest_calls.h>

namespace {

// Long enough for the scenario to look while nothing moves.
void hold_still()
{
    sleep_ms(50);
}

} // namespace

int main(int argc, char** argv, char** envp)
{
    if (argc < 2)
        return 2;
    long socks = net::slab_in_use("sock");
    NOTE("buffer heads at start", net::slab_in_use("skbuff_head_cache"));
    hold_still();

    int status = 0;
    pid_t child = fork();
    if (child == 0) {
        execve(argv[1], argv + 1, envp);
        _exit(127);
    }
    CHECK_GT(child, 0);
    CHECK_EQ(waitpid(child, &status, 0), child);

    CHECK_EQ(net::slab_in_use("sock"), socks);
    NOTE("buffer heads at rest", net::slab_in_use("skbuff_head_cache"));
    hold_still();
    return status >> 8 & 0xff;
}
