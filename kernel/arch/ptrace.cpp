// The tracer's side of tracing. The tracee's side, its stops, is part of signal delivery.
//
// All but attaching and killing needs the tracee stopped, so nothing here races with it.
#include "cp0.h"
#include <asm/syscalls.h>
#include <asm/uaccess.h>
#include <kavro/abi/ptrace.h>
#include <kavro/core/capability.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/lib/string.h>

namespace {

// Lets one task control another: attach to it, read and write its memory and registers, resume it
// or kill it. Requests pass through checks of increasing strictness: the target must exist, then
// be traced by the caller, then be stopped. General registers are accessed in the frame saved on
// the tracee's kernel entry, floating-point ones in its thread record. Attaching makes the caller
// the tracee's parent, and that link is what later requests are checked against.
bool is_wholly_callers(const task& tracee)
{
    auto all_equal = [](u32 mine, auto... theirs) { return ((mine == theirs) && ...); };
    // All three of the tracee's user and group identities must equal the caller's real one, so a
    // program running with changed identity does not pass. Its capabilities must be a subset: with
    // 0b110 against the caller's 0b010, 0b100 is left over and the test fails.
    return tracee.may_dump_core && all_equal(current->uid, tracee.uid, tracee.euid, tracee.suid) &&
           all_equal(current->gid, tracee.gid, tracee.egid, tracee.sgid) &&
           (tracee.caps_permitted & ~current->caps_permitted) == 0;
}

int attach(task& tracee)
{
    // A task without memory of its own is a kernel task and cannot be traced.
    if (&tracee == current || !tracee.mm)
        return -EPERM;
    if (!is_wholly_callers(tracee) && !capable(capability::sys_ptrace))
        return -EPERM;
    // Test and set are one step, so of two tracers attaching at once only one succeeds.
    if (tracee.flags.test_and_set(task_flag::traced))
        return -EPERM;
    if (tracee.parent != current)
        reparent_task(tracee, *current);
    // Attaching does not wait for the stop; until the tracee has reached it, requests that need it
    // stopped give -ESRCH.
    send_sig(SIGSTOP, tracee, true);
    return 0;
}

bool is_fp_register(unsigned number)
{
    return number >= USER_FP_BASE && number < USER_PC;
}

// Brings the floating-point state home to the tracee's record, if it is in the unit.
fpu_state& fp_state_of(task& tracee)
{
    // The unit may still hold newer values than the record. After the save the tracee loses the
    // unit, and with the usable bit cleared its next floating-point instruction traps instead of
    // running on registers that may belong to another task.
    if (fpu_owner_task == &tracee) {
        save_fp_state(tracee);
        fpu_owner_task = nullptr;
        user_frame(tracee).status &= ~status_cop1_usable;
    }
    return tracee.thread.fpu_regs;
}

// Null for what cannot be written.
u32* writable_register(task& tracee, unsigned number)
{
    // Changes to this frame take effect when the tracee returns to user mode.
    exception_frame& frame = user_frame(tracee);
    if (number < USER_FP_BASE)
        return &frame.regs[number];
    if (is_fp_register(number))
        return &fp_state_of(tracee).regs[number - USER_FP_BASE];
    switch (number) {
    case USER_PC:
        return &frame.epc;
    case USER_HI:
        return &frame.hi;
    case USER_LO:
        return &frame.lo;
    case USER_FP_STATUS:
        return &fp_state_of(tracee).fcsr;
    default:
        return nullptr;
    }
}

int peek_register(task& tracee, unsigned number, user_ptr<u32> to)
{
    // A tracee that never used the unit has no values to show, so its registers read as all ones.
    // poke_register fills them with the same pattern.
    if (is_fp_register(number) && !tracee.used_fpu)
        return put_user(~0u, to);
    if (const u32* place = writable_register(tracee, number))
        return put_user(*place, to);
    // These can be read but not written, which is why writable_register does not know them.
    switch (number) {
    case USER_CAUSE:
        return put_user(user_frame(tracee).cause, to);
    case USER_BADVADDR:
        return put_user(user_frame(tracee).badvaddr, to);
    case USER_FP_IMPLEMENTATION:
        return put_user(0, to);
    default:
        return -EIO;
    }
}

int poke_register(task& tracee, unsigned number, u32 value)
{
    u32* place = writable_register(tracee, number);
    if (!place)
        return -EIO;
    // The first write to a floating-point register brings the whole set into being: the others
    // become all ones and the control word zero. The requested value is stored afterwards, or the
    // fill would overwrite it.
    if (is_fp_register(number) && !exchange(tracee.used_fpu, true)) {
        memset(&tracee.thread.fpu_regs, 0xff, sizeof(fpu_state));
        tracee.thread.fpu_regs.fcsr = 0;
    }
    *place = value;
    return 0;
}

int access_word(task& tracee, uintptr_t address, u32& word, bool write)
{
    // An access that moved fewer than four bytes counts as failed.
    return process_vm_access(tracee, address, &word, sizeof word, write) == sizeof word ? 0 : -EIO;
}

long resume(task& tracee, int request, u32 signal)
{
    // The number is unsigned, so a negative one from the caller is refused here as well.
    if (signal > last_sendable_signal)
        return -EIO;
    // Everything is set before wake_task, because the tracee may run at once and look at it.
    tracee.exit_status = signal;
    // Assigned on each resume, so continuing by any other request turns system call tracing off
    // again.
    tracee.flags.assign(task_flag::trace_syscalls, request == PTRACE_SYSCALL);
    if (request == PTRACE_DETACH) {
        tracee.flags.clear(task_flag::traced);
        // Undoes the change of parent made by attach.
        reparent_task(tracee, *tracee.real_parent);
    }
    wake_task(tracee);
    return request == PTRACE_DETACH ? 0 : signal;
}

// The signal is sent as well, because only a tracee that is in a tracing stop looks at `exit_status`.
int kill(task& tracee)
{
    if (tracee.state == task_state::zombie)
        return 0;
    // Resuming with SIGKILL ends the tracing stop, which the signal sent below might not do by
    // itself.
    if (tracee.state == task_state::stopped)
        resume(tracee, PTRACE_CONT, SIGKILL);
    send_sig(SIGKILL, tracee, true);
    return 0;
}

long serve_stopped(task& tracee, int request, uintptr_t address, u32 data)
{
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
        // The word goes to the address in `data`, not into the return value, so any value can be
        // told from an error.
        if (u32 word; access_word(tracee, address, word, false) == 0)
            return put_user(word, user_ptr<u32>(data));
        return -EIO;
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        return access_word(tracee, address, data, true);
    case PTRACE_PEEKUSR:
        return peek_register(tracee, address, user_ptr<u32>(data));
    case PTRACE_POKEUSR:
        return poke_register(tracee, address, data);
    case PTRACE_CONT:
    case PTRACE_SYSCALL:
    case PTRACE_DETACH:
        return resume(tracee, request, data);
    default:
        return -EIO;
    }
}

} // namespace

long sys_ptrace(int request, pid_t pid, uintptr_t address, u32 data)
{
    // Concerns the caller itself, so `pid` is not looked at. The parent it already has becomes its
    // tracer.
    if (request == PTRACE_TRACEME)
        return current->flags.test_and_set(task_flag::traced) ? -EPERM : 0;
    if (pid == init_pid)
        return -EPERM;
    // The reference keeps the task record alive until the request is done, even if the task ends
    // meanwhile.
    ref<task> tracee = share_ref(task_by_pid(pid));
    if (!tracee)
        return -ESRCH;
    if (request == PTRACE_ATTACH)
        return attach(*tracee);
    // Being traced is not enough: only the task that is now the parent may go on.
    if (!tracee->flags.has(task_flag::traced) || tracee->parent != current)
        return -ESRCH;
    // Served before the check for a stop, so that a running tracee can be killed too.
    if (request == PTRACE_KILL)
        return kill(*tracee);
    if (tracee->state != task_state::stopped)
        return -ESRCH;
    return serve_stopped(*tracee, request, address, data);
}
