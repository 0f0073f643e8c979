// Where the assembly files and the C++ of this folder call each other.
#pragma once

#include <asm/thread_state.h>

enum class exception_code : unsigned {
    interrupt = 0,
    tlb_modified = 1,
    tlb_load = 2,
    tlb_store = 3,
    address_error_load = 4,
    address_error_store = 5,
    bus_error_insn = 6,
    bus_error_data = 7,
    system_call = 8,
    breakpoint = 9,
    reserved_insn = 10,
    coproc_unusable = 11,
    overflow = 12,
    trap = 13,
    insn_coherency = 14,
    floating_point = 15,
    watch = 23,
    data_coherency = 31,
};

// Entered by a jump from a vector, with only k0 and k1 free.
using exception_entry = void();

// Entered with the whole frame saved and interrupts off.
using frame_handler = void(exception_frame& frame);

inline constexpr size_t vector_size = 128;
using vector_template = const u32[vector_size / sizeof(u32)];

extern "C" {
extern vector_template general_vector, vce_general_vector, cache_error_stub, interrupt_vector_stub;
extern vector_template tlb_refill_vr41xx, tlb_refill_r4000, tlb_refill_r4600, tlb_refill_nevada;
extern vector_template tlb_refill_r3000;

exception_entry entry_tlb_modify, entry_tlb_load, entry_tlb_store;
exception_entry entry_address_error_load, entry_address_error_store;
exception_entry entry_bus_error_insn, entry_bus_error_data;
exception_entry entry_breakpoint, entry_trap, entry_reserved_insn, entry_coproc_unusable, entry_overflow;
exception_entry entry_fp_exception, entry_watch, entry_reserved_exception;
exception_entry syscall_entry, vr41xx_irq_entry;

frame_handler handle_read_fault, handle_write_fault, emulate_unaligned_access;
frame_handler handle_insn_bus_error, handle_data_bus_error;
frame_handler handle_breakpoint, handle_trap_insn, handle_reserved_insn, handle_coproc_unusable;
frame_handler handle_overflow, handle_fp_trap, handle_watch, handle_reserved_exception;
frame_handler handle_interrupt;

// The system calls that need more than their registers. Interrupts are on.
void run_system_call(exception_frame& frame);

// With `old_blocked` null, a handler returns to the present blocked set. Tells whether one was set up.
struct signal_set;
bool deliver_pending_signals(const signal_set* old_blocked, exception_frame& frame);

// Abandons the kernel stack below the frame and takes the common return path.
[[noreturn]] void return_through_frame(exception_frame& frame);
void fork_child_return();

[[noreturn]] void report_cache_error();
[[noreturn]] void arch_early_setup(int count, char** arguments);

void store_fp_registers(fpu_state& into);
void load_fp_registers(const fpu_state& from);
u32 read_fcsr();
void write_fcsr(u32 value);

extern exception_entry* exception_handler_table[32];
extern uintptr_t kernel_stack_top;
extern u32 vced_count, vcei_count;
}

void set_exception_vector(exception_code code, exception_entry* entry);

extern bool has_watch_regs, has_interrupt_vector, has_vce;

// A board that can explain its bus errors puts its own routines here.
extern frame_handler* insn_bus_error_hook;
extern frame_handler* data_bus_error_hook;
frame_handler default_bus_error_hook;

// Before and after the handler of a traced system call.
void trace_syscall_stop();
