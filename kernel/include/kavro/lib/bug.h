// Broken invariants. A bug names its place, ends in the oops report and stops the machine, so it is for
// the kernel's own mistakes only: nothing that a program, a disk or a packet says may lead to one.
#pragma once

// Stops the kernel with a fault, whose oops report shows the caller's state. For misuse that a message
// has described already.
[[noreturn, gnu::cold]] void force_kernel_fault();

[[noreturn, gnu::cold]] void kernel_bug_report(const char* file = __builtin_FILE_NAME(),
                                               int line = __builtin_LINE());

[[gnu::always_inline]] inline void bug_on(bool broken, const char* file = __builtin_FILE_NAME(),
                                          int line = __builtin_LINE())
{
    if (broken) [[unlikely]]
        kernel_bug_report(file, line);
}
