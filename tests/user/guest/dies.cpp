// A command that ends by a signal, or with the status it is given as its argument.
#include <runtime/runtime.h>

int main(int argc, char** argv, char**)
{
    if (argc > 1)
        return atoi(argv[1]);
    kill(getpid(), SIGSEGV);
    return 0;
}
