// An init that leaves the machine to the kernel's own threads.
#include <runtime/runtime.h>

int main(int, char**, char**)
{
    for (;;)
        pause();
}
