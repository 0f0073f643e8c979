// The program whose damaged copies the files campaign runs: it does a little of everything a program does
// at its start.
#include <runtime/runtime.h>

int main(int argc, char** argv, char**)
{
    char* memory = static_cast<char*>(malloc(64 * 1024));
    if (memory)
        memset(memory, argc, 64 * 1024);
    printf("%s ran\n", argv[0]);
    free(memory);
    return 0;
}
