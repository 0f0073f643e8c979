// Run as init: the arguments and environment that the command line gave.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

bool same(const char* a, const char* b)
{
    return a && b && strcmp(a, b) == 0;
}

} // namespace

int main(int count, char** arguments, char** environment)
{
    CHECK_EQ(getpid(), 1);
    // "init=" dropped the word before it.
    CHECK_EQ(count, 2);
    CHECK(same(arguments[0], "init"));
    CHECK(same(arguments[1], "-b"));
    CHECK(arguments[2] == nullptr);
    CHECK(same(environment[0], "HOME=/"));
    CHECK(same(environment[1], "TERM=kavro"));
    CHECK(same(environment[2], "FOO=bar"));
    CHECK(environment[3] == nullptr);
    checks_done();
    for (;;)
        pause();
}
