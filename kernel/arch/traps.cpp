// The exceptions that are neither interrupts, system calls nor TLB misses. A program's become signals;
// the kernel's stop the machine.
#include "entries.h"
#include "instruction.h"
#include <asm/traps.h>
#include <kavro/core/log.h>
#include <kavro/core/signal.h>

// Turns the exceptions a program causes into signals to current, and ends in an oops, a halt or a
// panic for those the kernel cannot survive. Most handlers first go through accept_from_program,
// which lets a program's trap through and turns interrupts on. They then read the trapping
// instruction if they need it, and some move epc past it before raising the signal. Bus errors go
// through two hook pointers instead, which are called without a check and so must be set before
// the first bus error arrives.
frame_handler* insn_bus_error_hook;
frame_handler* data_bus_error_hook;

namespace {

// Covers bits 12 to 17, so the unimplemented flag, bit 17, is the topmost cause bit and is cleared
// along with the others.
constexpr u32 fcsr_causes = 0x3f << 12;
constexpr u32 fcsr_unimplemented = 1u << 17;
constexpr u32 fcsr_flush_to_zero = 1u << 24;

// Returns, with interrupts on, only if the trap is a program's.
void accept_from_program(const char* trap, const exception_frame& frame)
{
    if (!frame.from_user())
        kernel_oops(trap, frame, nullptr, 0);
    irq_enable();
}

void announce(const char* exception, const exception_frame& frame)
{
    printk("Got %s at %08x.\n", exception, frame.epc);
}

// Sends SIGSEGV when it cannot be read.
bool fetch_trapping(const exception_frame& frame, instruction& insn)
{
    // For a trap in a branch delay slot the processor leaves epc at the branch, so the instruction
    // is looked up through trapping_pc() and not through epc.
    if (fetch_instruction(frame, frame.trapping_pc(), insn) == 0)
        return true;
    force_sig(SIGSEGV, *current);
    return false;
}

void skip_and_signal(exception_frame& frame, int signal)
{
    // The skip comes first, so epc has already moved on when the signal is raised. If the skip
    // fails, this signal is not sent.
    if (skip_instruction(frame) == 0)
        force_sig(signal, *current);
}

// Leaves epc where it is: a program that resumes after SIGTRAP without changing it meets the same
// instruction again.
void stop_on_instruction(const char* trap, const exception_frame& frame)
{
    accept_from_program(trap, frame);
    if (instruction insn; fetch_trapping(frame, insn))
        force_sig(SIGTRAP, *current);
}

void report_unreadable_instruction(const exception_frame& frame)
{
    instruction at_epc;
    // Reads at epc, which may be the branch before the trapping instruction, so this can succeed
    // although fetch_trapping has failed.
    if (fetch_instruction(frame, frame.epc, at_epc) != 0)
        at_epc = {};
    printk("[%s:%d] Illegal instruction %08x at %08x, ra=%08x, CP0_STATUS=%08x\n", current->command_name,
           current->pid, at_epc.word, frame.epc, frame.regs[reg::ra], frame.status);
}

void simulate_on_live_registers(const exception_frame& frame)
{
    instruction insn;
    if (!fetch_trapping(frame, insn))
        return;
    printk(KERN_DEBUG "Unimplemented exception for insn %08x at 0x%08x in %s.\n", insn.word, frame.epc,
           current->command_name);
    // The simulation works on a copy of the unit's registers; its results count only once the copy
    // is loaded back.
    fpu_state unit;
    store_fp_registers(unit);
    simulate_fp_insn(insn, unit);
    load_fp_registers(unit);
}

// Most of what a unit calls unimplemented is a denormal number, and goes away with flush-to-zero.
void handle_fp_exception(exception_frame& frame, u32 fcsr)
{
    // With fcsr 0x00020000 the first trap writes 0x01000000 and returns with epc unchanged, so the
    // same instruction runs again with flush-to-zero on. If it traps once more, fcsr is 0x01020000
    // and the instruction is simulated.
    if (fcsr & fcsr_unimplemented) {
        if (!(fcsr & fcsr_flush_to_zero)) {
            printk("Setting flush to zero for %s.\n", current->command_name);
            write_fcsr((fcsr & ~fcsr_unimplemented) | fcsr_flush_to_zero);
            return;
        }
        // No return here, because a simulated instruction has to be stepped over below, or it
        // would trap again.
        simulate_on_live_registers(frame);
    }
    if (skip_instruction(frame) == 0)
        printk(KERN_DEBUG "Should send SIGFPE to %s\n", current->command_name);
}

} // namespace

void default_bus_error_hook(exception_frame& frame)
{
    // The table is tried before the mode is looked at, so a kernel access that was expected to
    // fault goes on at its fixup. A result of 0 means that there is no entry.
    if (uintptr_t fixup = search_exception_table({__dbe_table_begin, __dbe_table_end}, frame.epc)) {
        frame.epc = fixup;
    } else if (frame.from_user()) {
        force_sig(SIGBUS, *current);
    } else {
        printk("Got Bus Error at %08x\n", frame.epc);
        show_registers(frame);
        stop_processor();
    }
}

void handle_insn_bus_error(exception_frame& frame)
{
    announce("ibe", frame);
    insn_bus_error_hook(frame);
}

void handle_data_bus_error(exception_frame& frame)
{
    // Logs nothing itself, so an access that the default hook resolves through its table leaves no
    // trace in the log.
    data_bus_error_hook(frame);
}

void handle_breakpoint(exception_frame& frame)
{
    stop_on_instruction("Break instruction in kernel code", frame);
}

void handle_trap_insn(exception_frame& frame)
{
    stop_on_instruction("Trap instruction in kernel code", frame);
}

// This processor has no load-linked and no store-conditional; the log says when a program expected them.
void handle_reserved_insn(exception_frame& frame)
{
    accept_from_program("Reserved instruction in kernel code", frame);
    instruction insn;
    // Has to come before skip_and_signal, which moves epc. If the fetch fails, SIGSEGV has already
    // been raised and the SIGILL below is still attempted.
    if (!fetch_trapping(frame, insn))
        report_unreadable_instruction(frame);
    else if (insn.op() == opcode::ll || insn.op() == opcode::sc)
        printk("%s: vaddr = 0x%08x, reg = %d\n", insn.op() == opcode::ll ? "ll" : "sc",
               frame.regs[insn.rs()] + insn.offset(), insn.rt());
    skip_and_signal(frame, SIGILL);
}

void handle_coproc_unusable(exception_frame& frame)
{
    accept_from_program("Coprocessor instruction in kernel code", frame);
    // A missing FPU gives SIGFPE with epc moved on; another coprocessor gives SIGILL with epc left
    // at the instruction.
    bool floating_point = frame.coprocessor() == coprocessor_fpu;
    if (floating_point)
        skip_and_signal(frame, SIGFPE);
    else
        force_sig(SIGILL, *current);
}

void handle_overflow(exception_frame& frame)
{
    accept_from_program("Integer overflow in kernel code", frame);
    skip_and_signal(frame, SIGFPE);
}

void handle_fp_trap(exception_frame& frame)
{
    u32 fcsr = read_fcsr();
    // A cause bit left set beside its enable bit would trap again as soon as the register was
    // written back. The handler gets the old value as an argument, since the register no longer
    // holds it.
    write_fcsr(fcsr & ~fcsr_causes);
    irq_enable();
    handle_fp_exception(frame, fcsr);
}

void handle_watch(exception_frame& frame)
{
    irq_enable();
    announce("watch", frame);
    show_registers(frame);
    panic("Caught WATCH exception - probably caused by stack overflow.");
}

void handle_reserved_exception(exception_frame& frame)
{
    irq_enable();
    announce("reserved", frame);
    panic("Caught reserved exception - should not happen.");
}

void report_cache_error()
{
    // A cache error stores its return address in a register of its own, so epc would not tell
    // where it happened.
    printk("Cache error exception: c0_errorepc == %08x\n", cp0::error_epc::read());
    stop_processor();
}
