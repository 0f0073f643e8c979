// Address errors: loads and stores that are not aligned are done here, a byte at a time.
//
// A program can ask for SIGBUS instead. The kernel's own accesses are always emulated, since a program
// may hand it any address.
#include "entries.h"
#include "instruction.h"
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/core/signal.h>

// Carries out a load or store that the processor refused for its alignment, copying between memory
// and the register saved in the frame, so that the interrupted code goes on as if the access had
// worked. The entry point splits by origin: a program that fails gets a signal, the kernel gets
// its fixup or an oops. Both paths note the trapping pc before skip_instruction moves epc, because
// emulate has to read the instruction there. The counter counts attempts at emulation, including
// those that end in a signal.
u32 unaligned_access_count;

namespace {

enum class transfer : u8 { load, signed_load, store };

struct emulated_access {
    opcode op;
    u8 size;
    transfer kind;
};

constexpr emulated_access emulated_accesses[] = {
    {opcode::lw, 4, transfer::load},        {opcode::sw, 4, transfer::store},
    {opcode::lh, 2, transfer::signed_load}, {opcode::lhu, 2, transfer::load},
    {opcode::sh, 2, transfer::store},       {opcode::lwu, 4, transfer::load},
    {opcode::ld, 8, transfer::load},        {opcode::sd, 8, transfer::store},
};

// Those that cannot be misaligned, would lose their atomicity, or belong to a coprocessor.
constexpr opcode refused_accesses[] = {
    opcode::ldl,  opcode::ldr, opcode::lb,   opcode::lwl, opcode::lbu,  opcode::lwr,  opcode::sb,
    opcode::swl,  opcode::sdl, opcode::sdr,  opcode::swr, opcode::ll,   opcode::lwc1, opcode::lld,
    opcode::ldc1, opcode::sc,  opcode::swc1, opcode::scd, opcode::sdc1,
};

// These three give the signal that the access has earned, or 0.
int perform(exception_frame& frame, const emulated_access& access, unsigned target)
{
    // The range check is for programs only; a kernel access may rightly point outside the user
    // range.
    if (frame.from_user() && !access_ok(user_ptr<void>(frame.badvaddr), access.size))
        return SIGBUS;
    void* memory = reinterpret_cast<void*>(frame.badvaddr);
    // The copies below use the first bytes of value, which are its low ones on a little-endian
    // processor. Starting a load from 0 is what zero-extends it: lhu of 0xfffe gives 65534, while
    // lh goes through s16 and gives -2.
    s64 value = access.kind == transfer::store ? static_cast<s32>(frame.regs[target]) : 0;
    if (access.kind == transfer::store)
        return __copy_user(memory, &value, access.size) ? SIGSEGV : 0;
    // A failed load returns before write_register, so the target register keeps its old value.
    if (__copy_user(&value, memory, access.size))
        return SIGSEGV;
    write_register(frame, target, access.kind == transfer::signed_load ? static_cast<s16>(value) : value);
    return 0;
}

int refuse(opcode op)
{
    // Opcodes in the list get SIGBUS; one in neither table is not a known access at all and gets
    // SIGILL.
    for (opcode refused : refused_accesses) {
        if (op == refused)
            return SIGBUS;
    }
    return SIGILL;
}

int emulate(exception_frame& frame, uintptr_t pc)
{
    unaligned_access_count++;
    instruction insn;
    (void)fetch_instruction(frame, pc, insn);
    for (const emulated_access& access : emulated_accesses) {
        if (access.op == insn.op())
            return perform(frame, access, insn.rt());
    }
    return refuse(insn.op());
}

void emulate_for_program(exception_frame& frame)
{
    uintptr_t pc = frame.trapping_pc();
    // The faulting address is the instruction's own, so it was the jump target that was misaligned
    // and there is no access to emulate.
    if (frame.badvaddr == frame.epc) {
        force_sig(SIGBUS, *current);
        return;
    }
    // Done before emulating: if a load sits in a branch delay slot, the branch must be worked out
    // from the registers before the load changes one of them.
    if (skip_instruction(frame))
        return;
    if (!(current->thread.mips_flags & mips_emulate_unaligned))
        force_sig(SIGBUS, *current);
    else if (int signal = emulate(frame, pc))
        send_sig(signal, *current, true);
}

void emulate_for_kernel(exception_frame& frame)
{
    uintptr_t epc = frame.epc;
    uintptr_t pc = frame.trapping_pc();
    if (frame.badvaddr != epc && skip_instruction(frame) == 0 && emulate(frame, pc) == 0)
        return;

    // The skip may already have moved epc. Putting it back makes an oops show the place of the
    // fault.
    frame.epc = epc;
    // Looked up by the trapping instruction, which in a delay slot is not the one at epc.
    uintptr_t fixup = find_exception_fixup(pc);
    if (!fixup)
        kernel_oops("Kernel address error", frame, nullptr, 0);
    printk(KERN_DEBUG "%s: Forwarding exception at [<%lx>] (%lx)\n", current->command_name, epc, fixup);
    frame.epc = fixup;
}

} // namespace

void emulate_unaligned_access(exception_frame& frame)
{
    // Read before interrupts can come back on, since another address fault would overwrite the
    // register.
    frame.badvaddr = cp0::bad_vaddr::read();
    // Restores the interrupted code's own state, so kernel code that ran with interrupts off stays
    // that way.
    irq_restore(frame.status);
    if (frame.from_user())
        emulate_for_program(frame);
    else
        emulate_for_kernel(frame);
}
