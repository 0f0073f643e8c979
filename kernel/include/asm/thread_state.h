// The processor's share of a task: what a switch saves, and the routines that switch and create.
#pragma once

#include <asm/exception_frame.h>

struct task;

struct switch_registers {
    u32 s[8];
    u32 sp;
    u32 fp;
    u32 ra;
    u32 status;
};

struct alignas(8) fpu_state {
    u32 regs[32];
    u32 fcsr;
    u32 reserved;
};

// The bits of `mips_flags`, both of which a program may set.
inline constexpr u32 mips_emulate_unaligned = 0x1;
inline constexpr u32 mips_fixup_mode_bits = 0x3;

// The two values of `user_space_mask`.
inline constexpr u32 any_address_mask = 0;
inline constexpr u32 user_address_mask = ~0u;

struct thread_state {
    switch_registers saved_regs = {};
    fpu_state fpu_regs = {};
    uintptr_t fault_addr = 0;      // of the last fault that became a signal
    uintptr_t fault_user_addr = 0; // of the last fault that was fixed up
    u32 fault_code = 0;            // 1 when the former was a write
    u32 trap_number = 0;
    u32 mips_flags = mips_emulate_unaligned;
    u32 user_space_mask = any_address_mask;
};

// Where a task's kernel stack begins, counted from its record.
inline constexpr size_t kernel_stack_offset = 8 * KB - 32;

// The registers with which the task last came in from user mode.
inline exception_frame& user_frame(task& owner)
{
    return reinterpret_cast<exception_frame*>(reinterpret_cast<char*>(&owner) + kernel_stack_offset)[-1];
}

// Returns when `prev` is chosen again, with the task that ran just before. The address space is the
// caller's to switch.
extern "C" task* switch_to_task(task* prev, task* next);

// The scheduler's: a new task calls it first of all, as `schedule` would have after the switch.
extern "C" void after_switch_hook(task* prev);

// Prepares a copied task record, which has its pid, to return from the caller's system call.
void setup_child_thread(uintptr_t user_stack, task& child, exception_frame& parent_frame);

// Makes the frame that of a program at its first instruction.
void start_user_thread(exception_frame& frame, uintptr_t entry, uintptr_t stack);

// Runs `body` in a new task that shares the caller's address space. Returns its pid or an error.
extern "C" pid_t kernel_thread(int (*body)(void*), void* argument, u32 clone_flags);

// What the task is waiting for; 0 when it is not.
uintptr_t get_wchan(const task* sleeper);

[[noreturn]] void idle_loop();

// The task whose registers are in the floating-point unit. Without such a unit there never is one.
extern task* fpu_owner_task;

void save_fp_state(task& into);
void fpu_release_on_exit();
void fpu_release_on_exec();

// Tells whether the frame had the unit enabled, and so whether anything was copied.
bool copy_fpu_regs_for_core(const exception_frame& frame, fpu_state& copy);
