// A program that reads memory which answers with a bus error gets SIGBUS; the system goes on.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

// The scenario makes this page, just past the RAM, fail on the bus.
constexpr off_t faulty_page = 0x01000000;

} // namespace

int main(int, char**, char**)
{
    pid_t child = fork();
    if (child == 0) {
        int mem = open("/dev/mem", O_RDONLY);
        auto* page = static_cast<volatile int*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mem, faulty_page));
        if (reinterpret_cast<long>(page) == -1)
            _exit(2);
        int value = page[0];
        _exit(value == 12345 ? 3 : 4);
    }
    CHECK_GT(child, 0);
    int status = 0;
    CHECK_EQ(waitpid(child, &status, 0), child);
    NOTE("status", status);
    CHECK(WIFSIGNALED(status));
    CHECK_EQ(WTERMSIG(status), SIGBUS);
    checks_done();
    for (;;)
        pause();
}
