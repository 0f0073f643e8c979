// Does nothing but sync, so that the scenario sees the volume as mounting left it.
#include <runtime/runtime.h>
#include <support/check.h>

int main(int, char**, char**)
{
    CHECK_EQ(access("/sbin/init", F_OK), 0);
    sync();
    checks_done();
    for (;;)
        pause();
}
