// The floating-point state of tasks, and the operations that a unit leaves to software. The VR41xx has no
// unit, so there a task's state never leaves its record.
#include "entries.h"
#include "instruction.h"
#include <kavro/core/log.h>
#include <kavro/core/signal.h>

task* fpu_owner_task;

namespace {

constexpr unsigned last_arithmetic_function = 15;
constexpr unsigned function_cvt_s = 32;
constexpr unsigned function_cvt_d = 33;
constexpr unsigned function_cvt_w = 36;
constexpr unsigned first_compare_function = 48;

constexpr unsigned format_single = 0;
constexpr unsigned format_double = 1;

// A unit converts ordinary numbers itself; what it refuses is infinite, no number, or too small to count.
u32 refused_to_word(u32 high, u32 low, unsigned exponent_bits)
{
    unsigned fraction_bits = 31 - exponent_bits;
    if (bit_field(~high, fraction_bits, exponent_bits) != 0)
        return 0;
    bool infinite = bit_field(high, 0, fraction_bits) == 0 && low == 0;
    bool negative = high >> 31;
    return infinite && negative ? min_of<s32> : max_of<s32>;
}

bool convert_to_word(instruction insn, fpu_state& unit)
{
    unsigned source = insn.rd();
    switch (bit_field(insn.rs(), 0, 3)) {
    case format_single:
        unit.regs[insn.fd()] = refused_to_word(unit.regs[source], 0, 8);
        return true;
    case format_double:
        unit.regs[insn.fd()] = refused_to_word(unit.regs[source | 1], unit.regs[source & ~1], 11);
        return true;
    default:
        return false;
    }
}

bool is_skipped(unsigned function)
{
    return function <= last_arithmetic_function || function == function_cvt_s || function == function_cvt_d ||
           function >= first_compare_function;
}

// Reading the control register waits for the operations in flight, so that none traps in the next task.
void release_fpu()
{
    if (fpu_owner_task != current)
        return;
    cp0::status::change(0, status_cop1_usable);
    read_fcsr();
    fpu_owner_task = nullptr;
}

} // namespace

void simulate_fp_insn(instruction insn, fpu_state& unit)
{
    if (is_skipped(insn.function()) || (insn.function() == function_cvt_w && convert_to_word(insn, unit)))
        return;
    printk(KERN_DEBUG "Cannot simulate the floating-point instruction %08x.\n", insn.word);
    printk(KERN_DEBUG "Please report this, with the program that used it.\n");
    force_sig(SIGILL, *current);
}

void save_fp_state(task& into)
{
    cp0::status::change(0, status_cop1_usable);
    store_fp_registers(into.thread.fpu_regs);
}

void fpu_release_on_exit()
{
    release_fpu();
}

void fpu_release_on_exec()
{
    release_fpu();
}

bool copy_fpu_regs_for_core(const exception_frame& frame, fpu_state& copy)
{
    if (!(frame.status & status_cop1_usable))
        return false;
    copy = current->thread.fpu_regs;
    return true;
}
