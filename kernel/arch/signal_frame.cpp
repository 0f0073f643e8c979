// Building a signal handler's frame on the program's stack, and returning through it.
//
// The stores of a frame are OR-ed together: each is 0 or -EFAULT.
#include "signal_frame.h"
#include "entries.h"
#include "instruction.h"
#include <asm/cache.h>
#include <asm/syscalls.h>
#include <asm/uaccess.h>
#include <kavro/abi/calls.h>
#include <kavro/core/signal.h>

namespace {

// Turns a signal into a call of the program's handler, and undoes that call afterwards.
// push_signal_frame places a frame on the user stack, stores the interrupted registers and the old
// signal mask in it, and redirects the exception frame to the handler. Unless the action brings
// its own restorer, the handler returns into two instructions stored in the frame, which make the
// matching sigreturn call. That call expects the frame at sp, puts mask and registers back and
// leaves through return_through_frame. parts_of hides the different layouts, so the same templates
// serve both kinds of frame.
constexpr size_t frame_alignment = 8;

// Wrapped in a struct, the 32 slots cross to or from user memory in a single put_user or get_user.
struct register_slots {
    u64 of[32];
};

// Where the two kinds of frame differ.
template <typename Frame>
struct frame_parts {
    user_ptr<Frame> start;
    user_ptr<sigcontext> context;
    user_ptr<signal_set> old_blocked;
    call_number return_call;

    bool accessible() const { return access_ok(start, sizeof(Frame)); }
};

frame_parts<signal_frame> parts_of(user_ptr<signal_frame> at)
{
    return {at, at.field(&signal_frame::context), at.field(&signal_frame::old_blocked),
            call_number::sigreturn};
}

frame_parts<rt_signal_frame> parts_of(user_ptr<rt_signal_frame> at)
{
    user_ptr<ucontext> context = at.field(&rt_signal_frame::context);
    return {at, context.field(&ucontext::uc_mcontext), context.field(&ucontext::uc_sigmask),
            call_number::rt_sigreturn};
}

template <typename Frame>
user_ptr<Frame> place_frame(const signal_action& action, uintptr_t sp)
{
    // Stacks grow down, so the alternate one is entered at its top. If sp is on it already, a
    // nested signal must go on below sp, or it would overwrite the frame in use.
    if ((action.sa_flags & SA_ONSTACK) && current->altstack_size != 0 && !on_signal_stack(sp))
        sp = current->altstack_base + current->altstack_size;
    // Rounding down keeps the frame clear of the data above sp: with sp at 0x7fff1234 and a frame
    // of 0x100 bytes, 0x7fff1134 becomes 0x7fff1130.
    return user_ptr<Frame>(round_down(sp - sizeof(Frame), frame_alignment));
}

[[gnu::noinline]] int save_context(user_ptr<sigcontext> to, const exception_frame& frame)
{
    register_slots slots;
    for (unsigned n = 0; n < array_size(frame.regs); n++)
        slots.of[n] = frame.regs[n];
    // Register 0 reads as zero on MIPS, so the program sees 0 here, whatever the exception frame
    // keeps in that place.
    slots.of[0] = 0;
    return put_user(slots, to.field(&sigcontext::sc_regs).as<register_slots>()) |
           put_user(frame.status, to.field(&sigcontext::sc_status)) |
           put_user(frame.epc, to.field(&sigcontext::sc_pc)) |
           put_user(frame.hi, to.field(&sigcontext::sc_hi)) |
           put_user(frame.lo, to.field(&sigcontext::sc_lo)) |
           put_user(frame.cause, to.field(&sigcontext::sc_cause)) |
           put_user(frame.badvaddr, to.field(&sigcontext::sc_badvaddr));
}

int write_trampoline(user_ptr<signal_trampoline> to, call_number call)
{
    if (int error = put_user(
            {instruction::load_immediate(reg::v0, to_underlying(call)).word, syscall_instruction}, to))
        return error;
    // The instructions were written as data; without the flush the processor could fetch stale
    // ones from its instruction cache.
    _flush_cache_sigtramp(to.address());
    return 0;
}

template <typename Frame>
int enter_through(user_ptr<Frame> at, int signal, const signal_action& action, const signal_set& old_blocked,
                  exception_frame& frame)
{
    frame_parts<Frame> parts = parts_of(at);
    user_ptr<signal_trampoline> trampoline = at.field(&Frame::trampoline);
    bool own_restorer = action.sa_flags & SA_RESTORER;
    if (!parts.accessible() || save_context(parts.context, frame) ||
        put_user(old_blocked, parts.old_blocked) ||
        (!own_restorer && write_trampoline(trampoline, parts.return_call)))
        return -EFAULT;

    // The registers change only after every store has succeeded, so on -EFAULT the exception frame
    // still describes the interrupted program.
    frame.regs[reg::a0] = signal;
    frame.regs[reg::a1] = 0;
    frame.regs[reg::a2] = at.field(&Frame::context).address();
    frame.regs[reg::sp] = at.address();
    frame.regs[reg::ra] = own_restorer ? action.sa_restorer : trampoline.address();
    // Position-independent MIPS code works out its gp from t9, which must hold the function's own
    // address on entry.
    frame.regs[reg::t9] = frame.epc = action.sa_handler;
    return 0;
}

int describe_signal(user_ptr<rt_signal_frame> at, const signal_info& info, uintptr_t sp)
{
    user_ptr<ucontext> context = at.field(&rt_signal_frame::context);
    return put_user(info, at.field(&rt_signal_frame::info)) |
           put_user(0, context.field(&ucontext::uc_flags)) | put_user(0, context.field(&ucontext::uc_link)) |
           put_user(current_signal_stack(sp), context.field(&ucontext::uc_stack));
}

// A frame that cannot be read earns SIGSEGV.
template <typename Frame>
bool pop_frame(user_ptr<Frame> at, exception_frame& frame)
{
    frame_parts<Frame> parts = parts_of(at);
    if (signal_set blocked; parts.accessible() && get_user(blocked, parts.old_blocked) == 0) {
        set_blocked_signals(blocked);
        if (restore_signal_context(frame, parts.context) == 0)
            return true;
    }
    force_sig(SIGSEGV, *current);
    return false;
}

} // namespace

int push_signal_frame(int signal, const signal_action& action, const signal_info& info,
                      const signal_set& old_blocked, exception_frame& frame)
{
    uintptr_t sp = frame.regs[reg::sp];
    if (!(action.sa_flags & SA_SIGINFO))
        return enter_through(place_frame<signal_frame>(action, sp), signal, action, old_blocked, frame);

    user_ptr<rt_signal_frame> at = place_frame<rt_signal_frame>(action, sp);
    if (describe_signal(at, info, sp) || enter_through(at, signal, action, old_blocked, frame))
        return -EFAULT;
    // This has to follow enter_through, which sets a1 to 0.
    frame.regs[reg::a1] = at.field(&rt_signal_frame::info).address();
    return 0;
}

int restore_signal_context(exception_frame& frame, user_ptr<const sigcontext> context)
{
    register_slots slots;
    int error = get_user(slots, context.field(&sigcontext::sc_regs).as<const register_slots>());
    for (unsigned n = 1; n < array_size(frame.regs); n++)
        frame.regs[n] = slots.of[n];
    // Status, cause and badvaddr were stored for the handler to read but are not taken back, so
    // its changes to them have no effect.
    return error | get_user(frame.epc, context.field(&sigcontext::sc_pc).as<u32>()) |
           get_user(frame.hi, context.field(&sigcontext::sc_hi).as<u32>()) |
           get_user(frame.lo, context.field(&sigcontext::sc_lo).as<u32>());
}

// Neither of these has a result: v0 and a3 are among the registers that they restore.
long sys_sigreturn(exception_frame& frame)
{
    pop_frame(user_ptr<signal_frame>(frame.regs[reg::sp]), frame);
    return_through_frame(frame);
}

long sys_rt_sigreturn(exception_frame& frame)
{
    // The address is taken before pop_frame, which overwrites sp with the interrupted program's.
    user_ptr<rt_signal_frame> at(frame.regs[reg::sp]);
    // By now frame holds the restored sp, so the alternate stack is set with the sp at which the
    // program resumes, not the handler's.
    if (pop_frame(at, frame))
        change_signal_stack(at.field(&rt_signal_frame::context).field(&ucontext::uc_stack), nullptr,
                            frame.regs[reg::sp]);
    return_through_frame(frame);
}
