// Where a program begins and ends.
//
// The kernel starts a program with sp at argc, followed by the argument and environment vectors.
#include "calls.h"

// _start takes argc and argv off the stack and calls start_program, which sets `environ`, runs the
// constructors, then calls main and hands its result to exit. exit runs the functions given to
// atexit before _exit ends the process.
int main(int argc, char** argv, char** envp);

namespace {

constexpr int max_exit_functions = 32;
void (*exit_functions[max_exit_functions])();
int exit_function_count;

using constructor = void (*)();

} // namespace

extern "C" {

extern constructor __init_array_start[];
extern constructor __init_array_end[];

[[noreturn]] void start_program(int argc, char** argv)
{
    // argv[argc] is null, so the environment begins one entry later.
    environ = argv + argc + 1;
    for (constructor* run = __init_array_start; run != __init_array_end; run++)
        (*run)();
    exit(main(argc, argv, environ));
}

[[gnu::naked, gnu::section(".text.start")]] void _start()
{
    asm volatile(".set noreorder\n"
                 "lw $a0, 0($sp)\n"
                 "addiu $a1, $sp, 4\n"
                 "li $t0, -8\n"
                 "and $sp, $sp, $t0\n"
                 "addiu $sp, $sp, -16\n"
                 "move $ra, $zero\n"
                 "jal start_program\n"
                 "nop\n"
                 ".set reorder\n");
}

int atexit(void (*function)())
{
    if (exit_function_count == max_exit_functions)
        return -1;
    exit_functions[exit_function_count++] = function;
    return 0;
}

void exit(int status)
{
    // The count drops before the call, so functions run newest first and one registered meanwhile
    // still runs.
    while (exit_function_count)
        exit_functions[--exit_function_count]();
    _exit(status);
}
}
