// The offsets and constants that the assembly files need. This file is never linked: the build turns its
// assembly output into <generated/offsets.h>.
#include "cp0.h"
#include "entries.h"
#include <asm/pgtable.h>
#include <asm/syscall_table.h>
#include <kavro/core/softirq.h>
#include <kavro/core/task.h>

// Turns structure offsets and kernel constants into text that assembly code can include. Each
// entry makes the compiler print a define line, with the computed number in it, into its assembly
// output. The "i" constraint demands a value known at compile time, so an entry that is not
// constant fails to build. Nothing here is meant to run; only the strings matter.
#define DEFINE(name, value) asm volatile(".ascii \"#define " #name " %0\"" : : "i"(value))
// The name passes through a second macro here and is expanded on the way if it is a macro itself.
// DEFINE used directly puts its name in quotes unexpanded.
#define OFFSET(name, type, member) DEFINE(name, offsetof(type, member))

// Has external linkage so that the compiler emits the body although nothing calls it. An unused
// static function would be dropped, and its strings with it.
void define_offsets()
{
    OFFSET(FRAME_REGS, exception_frame, regs);
    // The register slots have constant indices, so offsetof can name a single one, and the
    // assembly code need not know the size of a slot.
    OFFSET(FRAME_CALL_ERROR, exception_frame, regs[reg::call_error]);
    OFFSET(FRAME_SAVED_A3, exception_frame, regs[reg::saved_a3]);
    OFFSET(FRAME_V0, exception_frame, regs[reg::v0]);
    OFFSET(FRAME_A0, exception_frame, regs[reg::a0]);
    OFFSET(FRAME_A3, exception_frame, regs[reg::a3]);
    OFFSET(FRAME_SP, exception_frame, regs[reg::sp]);
    OFFSET(FRAME_LO, exception_frame, lo);
    OFFSET(FRAME_HI, exception_frame, hi);
    OFFSET(FRAME_EPC, exception_frame, epc);
    OFFSET(FRAME_STATUS, exception_frame, status);
    OFFSET(FRAME_CAUSE, exception_frame, cause);
    DEFINE(FRAME_SIZE, sizeof(exception_frame));

    OFFSET(TASK_FLAGS, task, flags);
    OFFSET(TASK_SIGNAL_PENDING, task, signal_pending);
    OFFSET(TASK_RESCHED_NEEDED, task, resched_needed);
    OFFSET(TASK_STATE, task, state);
    OFFSET(TASK_WAIT_CHANNEL, task, wait_channel);
    OFFSET(TASK_COMMAND_NAME, task, command_name);
    OFFSET(TASK_PID, task, pid);
    OFFSET(TASK_ALL_LINK, task, all_link);
    // Offsets into the nested thread state are still counted from the start of the task, so a task
    // pointer is the only base they need.
    OFFSET(TASK_SAVED_S0, task, thread.saved_regs.s);
    OFFSET(TASK_SAVED_SP, task, thread.saved_regs.sp);
    OFFSET(TASK_SAVED_FP, task, thread.saved_regs.fp);
    OFFSET(TASK_SAVED_RA, task, thread.saved_regs.ra);
    OFFSET(TASK_SAVED_STATUS, task, thread.saved_regs.status);
    DEFINE(TASK_SIZE, sizeof(task));
    DEFINE(TASK_BLOCK_SIZE, task_block_size);
    DEFINE(TASK_STACK_TOP, kernel_stack_offset);
    // Scoped enumerators do not convert to integers by themselves, hence to_underlying here and
    // below.
    DEFINE(TASK_TRACE_SYSCALLS, to_underlying(task_flag::trace_syscalls));
    OFFSET(FPU_FCSR, fpu_state, fcsr);

    OFFSET(SOFTIRQ_PENDING, softirq_masks, pending);
    OFFSET(SOFTIRQ_ENABLED, softirq_masks, enabled);

    OFFSET(SLOT_INVOKE, syscall_slot, invoke);
    OFFSET(SLOT_PLAIN, syscall_slot, plain);
    // Lets a table index become a byte offset by shifting: a slot of 8 bytes gives 3, and index 5
    // becomes 40. The logarithm is rounded down, so a slot of 12 bytes would give 3 as well; the
    // slot size must stay a power of two.
    DEFINE(SLOT_SHIFT, log2_floor(sizeof(syscall_slot)));
    DEFINE(CALL_FIRST, first_call_number);
    DEFINE(CALL_COUNT, call_count);
    DEFINE(CALL_MAX_ERROR, max_call_error);
    DEFINE(CALL_CLONE, to_underlying(call_number::clone));
    DEFINE(CALL_EXIT, to_underlying(call_number::exit));
    // Name and value are the same word. This works because DEFINE quotes the name unexpanded while
    // the value is evaluated.
    DEFINE(CLONE_VM, CLONE_VM);

    DEFINE(STATUS_INTERRUPT_ENABLE, status_interrupt_enable);
    DEFINE(STATUS_MODE_BITS, status_mode_bits);
    DEFINE(STATUS_USER_MODE, status_user_mode);
    DEFINE(STATUS_INTERRUPT_MASK, status_interrupt_mask);
    DEFINE(STATUS_COP0_USABLE, status_cop0_usable);
    DEFINE(CAUSE_CODE_FIELD, cause_code_field);
    DEFINE(CODE_INSN_COHERENCY, to_underlying(exception_code::insn_coherency));
    DEFINE(CODE_DATA_COHERENCY, to_underlying(exception_code::data_coherency));
    DEFINE(VECTOR_SIZE, vector_size);

    DEFINE(PAGE_DIR_SHIFT, page_dir_shift);
    DEFINE(PTE_TO_ENTRY_LO, pte::entry_lo_shift);
    DEFINE(PTE_WRITABLE, to_underlying(pte_bit::writable));
    // Combined flags form a typed set, and raw() gives the bare number that the assembler needs.
    DEFINE(PTE_MAY_READ, (pte_bit::present | pte_bit::readable).raw());
    DEFINE(PTE_MAY_WRITE, (pte_bit::present | pte_bit::writable).raw());
    DEFINE(PTE_WAS_READ, (pte_bit::accessed | pte_bit::valid).raw());
    // Contains all the bits of PTE_WAS_READ, so marking an entry as written marks it as read too.
    DEFINE(PTE_WAS_WRITTEN, (pte_bit::accessed | pte_bit::valid | pte_bit::modified | pte_bit::dirty).raw());
}
