// Stepping past an instruction that trapped. In a delay slot that means finishing its branch by hand.
#include "instruction.h"
#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/core/signal.h>

namespace {

constexpr unsigned function_jr = 8;
constexpr unsigned function_jalr = 9;

// The bits of the rt field in the branches that have no second register.
constexpr unsigned branch_if_true = 0x01; // for the sign tests: if not negative
constexpr unsigned branch_likely = 0x02;
constexpr unsigned branch_links = 0x10;

constexpr u32 fcsr_condition = 1u << 23;
constexpr uintptr_t jump_region_size = 256 * MB;

// Expects epc at the branch and moves it to where the branch leads. An instruction that is none of
// the known branches leaves epc as it is.
void take_branch(exception_frame& frame, instruction branch)
{
    uintptr_t delay_slot = frame.epc + 4;
    uintptr_t behind = frame.epc + 8;
    // Read before any link register is written, so a jalr that links into its own source still
    // jumps to the old value. Signed, for the comparisons with zero.
    s32 left = frame.regs[branch.rs()];
    s32 right = frame.regs[branch.rt()];
    bool wanted = branch.rt() & branch_if_true;
    // Offsets count instructions from the delay slot: at 0x80001000 an offset of 3 leads to
    // 0x80001010, and a branch not taken to 0x80001008.
    auto branch_if = [&](bool taken) { frame.epc = taken ? delay_slot + branch.offset() * 4 : behind; };

    switch (branch.op()) {
        using enum opcode;
    case special:
        if (branch.function() == function_jalr)
            write_register(frame, branch.rd(), behind);
        if (branch.function() == function_jr || branch.function() == function_jalr)
            frame.epc = left;
        return;
    case regimm:
        if (branch.rt() & ~(branch_if_true | branch_likely | branch_links))
            return;
        // The link is written whether or not the branch is taken.
        if (branch.rt() & branch_links)
            frame.regs[reg::ra] = behind;
        return branch_if((left >= 0) == wanted);
    case jal:
        frame.regs[reg::ra] = behind;
        [[fallthrough]];
    case j:
        // The jump stays in the delay slot's 256 MB region: from 0x80001000 an index of 0x1000
        // leads to 0x80004000.
        frame.epc = round_down(delay_slot, jump_region_size) | branch.jump_index() * 4;
        return;
    case beq:
    case beql:
        return branch_if(left == right);
    case bne:
    case bnel:
        return branch_if(left != right);
    case blez:
    case blezl:
        return branch_if(left <= 0);
    case bgtz:
    case bgtzl:
        return branch_if(left > 0);
    case cop1:
        if (branch.rt() & ~(branch_if_true | branch_likely))
            return;
        return branch_if(static_cast<bool>(current->thread.fpu_regs.fcsr & fcsr_condition) == wanted);
    default:
        return;
    }
}

} // namespace

// Gives nonzero if the instruction cannot be read. The frame's mode, not the address, decides
// between a user and a kernel access.
int fetch_instruction(const exception_frame& frame, uintptr_t address, instruction& fetched)
{
    if (frame.from_user())
        return get_user(fetched, user_ptr<instruction>(address));
    return guarded_load(fetched, address);
}

// On failure the current task has been sent a signal and epc is unchanged, so a caller must not
// resume as if the instruction were done.
int compute_branch_return_epc(exception_frame& frame)
{
    if (!is_aligned(frame.epc, sizeof(instruction))) {
        printk("%s: unaligned epc - sending SIGBUS.\n", current->command_name);
        force_sig(SIGBUS, *current);
        return -EFAULT;
    }
    instruction branch;
    if (fetch_instruction(frame, frame.epc, branch)) {
        force_sig(SIGSEGV, *current);
        return -EFAULT;
    }
    // take_branch reads its operands straight from the frame, so the slot of register 0 must hold
    // zero for comparisons with it.
    frame.regs[0] = 0;
    take_branch(frame, branch);
    return 0;
}

int skip_instruction(exception_frame& frame)
{
    // In a delay slot epc names the branch, so adding 4 would only lead back to the instruction
    // that trapped.
    if (frame.in_delay_slot())
        return compute_branch_return_epc(frame);
    frame.epc += sizeof(instruction);
    return 0;
}
