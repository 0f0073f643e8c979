// The exception table, and the reports of a kernel that has gone wrong.
#pragma once

#include <asm/exception_frame.h>
#include <kavro/lib/span.h>

// An instruction that may fault on a program's address, and where to go on if it does. A table is sorted
// by instruction.
struct extable_entry {
    uintptr_t instruction;
    uintptr_t fixup;
};

// The kernel's own two: for faults, and for bus errors.
extern "C" extable_entry __ex_table_begin[], __ex_table_end[], __dbe_table_begin[], __dbe_table_end[];

// Both give 0 when there is none. The second asks the kernel and every module.
uintptr_t search_exception_table(span<const extable_entry> table, uintptr_t instruction);
uintptr_t find_exception_fixup(uintptr_t instruction);

// Prints the report and stops the machine. `file` may be null.
[[noreturn, gnu::cold, gnu::noinline]] void kernel_oops(const char* message, const exception_frame& frame,
                                                        const char* file, long line);

void show_registers(const exception_frame& frame);
void show_stack(uintptr_t sp);
void show_trace(uintptr_t sp);
void show_code(uintptr_t pc);
