// The registers of interrupted code, as every exception entry saves them on the kernel stack.
//
// What a handler changes here takes effect on return, except the interrupt mask. Tracers, signal frames
// and core files show programs this layout.
#pragma once

#include <kavro/lib/types.h>

// Indices into `exception_frame::regs`.
namespace reg {
inline constexpr unsigned v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t9 = 25, gp = 28, sp = 29, ra = 31;

// Two slots that hold no register: the error of a failed system call, and that call's fourth argument.
inline constexpr unsigned call_error = 0, saved_a3 = 26;
} // namespace reg

inline constexpr u32 status_user_mode = 0x10;
inline constexpr u32 cause_branch_delay = 0x80000000;
inline constexpr unsigned coprocessor_fpu = 1;

struct exception_frame {
    u32 arg_save[6]; // outgoing arguments of the handler
    u32 regs[32];
    u32 lo;
    u32 hi;
    u32 epc;
    u32 badvaddr; // of address errors only
    u32 status;
    u32 cause;

    bool from_user() const { return status & status_user_mode; }
    bool in_delay_slot() const { return cause & cause_branch_delay; }

    // Of a coprocessor-unusable exception: which coprocessor the instruction was for.
    unsigned coprocessor() const { return cause >> 28 & 3; }

    // `epc` names the branch when the instruction that trapped is in its delay slot.
    uintptr_t trapping_pc() const { return epc + (in_delay_slot() ? 4 : 0); }
};
static_assert(sizeof(exception_frame) == 176 && offsetof(exception_frame, lo) == 152);
