// Prints its environment, one NAME=value a line, and then what getenv finds for each name it is given.
#include <runtime/runtime.h>

// argc is left unused on purpose: a warning does not stop the build of a program.
int main(int argc, char** argv, char** envp)
{
    for (char** entry = envp; *entry; entry++)
        printf("%s\n", *entry);
    for (char** name = argv + 1; *name; name++) {
        const char* value = getenv(*name);
        printf("getenv %s: %s\n", *name, value ? value : "(none)");
    }
    return 0;
}
