/*
 * Prints a greeting, forks a child that exits with 7, reaps it, prints its status and returns 3.
 */
#include <runtime/runtime.h>
int main(int argc, char** argv, char**)
{
    printf("hello from %s, %d args, pid %d\n", argv[0], argc, getpid());
    pid_t child = fork();
    if (child == 0) {
        printf("child %d\n", getpid());
        _exit(7);
    }
    int status = 0;
    pid_t got = wait4(child, &status, 0, nullptr);
    printf("reaped %d status %x\n", got, status);
    return 3;
}
