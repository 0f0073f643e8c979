// The exception table, and the reports of a kernel that has gone wrong.
#pragma once

#include <asm/exception_frame.h>

// An instruction that may fault on a program's address, and where to go on if it does. A table is sorted
// by instruction.
struct extable_entry {
    uintptr_t instruction;
    uintptr_t fixup;
};

// 0 when neither the kernel nor a module has one.
uintptr_t find_exception_fixup(uintptr_t instruction);

// Prints the report and stops the machine. `file` may be null.
[[noreturn, gnu::cold, gnu::noinline]] void kernel_oops(const char* message, const exception_frame& frame,
                                                        const char* file, long line);

void show_registers(const exception_frame& frame);
void show_stack(uintptr_t sp);
void show_trace(uintptr_t sp);
void show_code(uintptr_t pc);
