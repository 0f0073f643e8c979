// A command that ends by a signal, or with the status it is given as its argument, after writing as many
// lines as a second argument asks for.
#include <runtime/runtime.h>

int main(int argc, char** argv, char**)
{
    for (int line = 0; argc > 2 && line < strtol(argv[2], nullptr, 10); line++)
        printf("line %d of what the command says\n", line);
    if (argc > 1)
        return static_cast<int>(strtol(argv[1], nullptr, 10));
    kill(getpid(), SIGSEGV);
    return 0;
}
