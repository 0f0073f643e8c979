// Work whose cost the scenario counts in executed instructions, between notes that mark its stages.
#include <runtime/runtime.h>
#include <support/check.h>

// Calls come in batches, so that the cheapest batch shows the call's own cost without the ticks and daemons
// that happen to fall into another.
constexpr int batches = 10;
constexpr int calls = 100;
constexpr int touched_pages = 200;
constexpr int forks = 50;

// The children do nothing but exit: a write of theirs would copy the page it falls in.
void fork_children()
{
    for (int i = 0; i < forks; i++) {
        pid_t child = fork();
        if (child == 0)
            _exit(0);
        waitpid(child, nullptr, 0);
    }
}

int main(int, char**, char**)
{
    auto* region = static_cast<volatile u8*>(
        mmap(nullptr, touched_pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK_NE(reinterpret_cast<long>(region), -1);
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);

    for (int batch = 0; batch < batches; batch++) {
        NOTE("getpid");
        for (int i = 0; i < calls; i++)
            getpid();
    }
    NOTE("small program");
    fork_children();
    NOTE("first touch");
    for (int i = 0; i < touched_pages; i++)
        region[i * 4096] = 1;
    NOTE("touched");
    fork_children();
    NOTE("end");
    checks_done();
    return 0;
}
