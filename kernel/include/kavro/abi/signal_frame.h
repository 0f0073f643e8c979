// What a signal handler finds on its stack. Registers lie in the low halves of 64-bit slots.
#pragma once

#include <kavro/abi/signal.h>

// The kernel neither writes nor reads the mask and floating-point fields.
struct sigcontext {
    u32 sc_regmask;
    u32 sc_status;
    u64 sc_pc;
    u64 sc_regs[32];
    u64 sc_fpregs[32];
    u32 sc_ownedfp;
    u32 sc_fpc_csr;
    u32 sc_fpc_eir;
    u32 sc_reserved;
    u64 sc_hi;
    u64 sc_lo;
    u32 sc_cause;
    u32 sc_badvaddr;
    signal_set sc_sigset;
};
static_assert(sizeof(sigcontext) == 584 && offsetof(sigcontext, sc_hi) == 544);

struct ucontext {
    u32 uc_flags;
    u32 uc_link;
    signal_stack uc_stack;
    sigcontext uc_mcontext;
    signal_set uc_sigmask;
};

// Makes the call that returns from the handler.
struct signal_trampoline {
    u32 load_number;
    u32 system_call;
};

// handler(signal, 0, &context)
struct signal_frame {
    u32 arg_save[4];
    signal_trampoline trampoline;
    sigcontext context;
    signal_set old_blocked;
};
static_assert(sizeof(signal_frame) == 624);

// With SA_SIGINFO: handler(signal, &info, &context)
struct rt_signal_frame {
    u32 arg_save[4];
    signal_trampoline trampoline;
    signal_info info;
    ucontext context;
};
static_assert(sizeof(rt_signal_frame) == 776 && offsetof(rt_signal_frame, context.uc_mcontext) == 176);
