// What a pending signal does to a task that is on its way back to user mode.
#include "entries.h"
#include "signal_frame.h"
#include <asm/syscalls.h>
#include <asm/uaccess.h>
#include <kavro/abi/wait.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/syscalls.h>

namespace {

constexpr signal_set core_signals =
    signal_set::of(SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV, SIGSYS, SIGXCPU, SIGXFSZ);

// The instruction that loads the call's number, and `syscall` itself.
constexpr size_t call_sequence_size = 8;

// Ends a system call that a signal has interrupted: it fails with EINTR, or runs again. `caught` is null
// when no handler will run.
void settle_interrupted_call(exception_frame& frame, const signal_action* caught)
{
    if (exchange(frame.regs[reg::call_error], 0) == 0)
        return;
    int error = frame.regs[reg::v0];
    if (error != ERESTARTSYS && error != ERESTARTNOINTR && error != ERESTARTNOHAND)
        return;
    if (!caught || error == ERESTARTNOINTR || (error == ERESTARTSYS && (caught->sa_flags & SA_RESTART))) {
        frame.regs[reg::a3] = frame.regs[reg::saved_a3];
        frame.epc -= call_sequence_size;
    } else {
        frame.regs[reg::v0] = EINTR;
    }
}

// A task with SIGKILL pending does not stop: the kill has woken it already, and a stop now would last until
// its tracer or a SIGCONT came, perhaps never. It goes on as if continued with no signal, to its death.
void stop(int signal, bool tell_parent)
{
    current->exit_status = signal;
    set_current_state(task_state::stopped);
    if (current->pending_signals.has(SIGKILL)) {
        set_current_state(task_state::running);
        current->exit_status = 0;
        return;
    }
    if (tell_parent)
        notify_parent(*current, SIGCHLD);
    schedule();
}

// Returns the signal that the tracer wants delivered now, or 0.
int consult_tracer(int signal, signal_info& info)
{
    stop(signal, true);
    signal = exchange(current->exit_status, 0);
    if (signal == 0 || signal == SIGSTOP)
        return 0;
    if (signal != info.si_signo)
        info = {.si_signo = signal, .si_pid = current->parent->pid, .si_uid = current->parent->uid};
    if (!current->blocked_signals.has(signal))
        return signal;
    send_sig_info(signal, info, *current);
    return 0;
}

bool parent_wants_stops()
{
    signal_handlers* handlers = current->parent->sig_handlers;
    return !handlers || !((*handlers)[SIGCHLD].sa_flags & SA_NOCLDSTOP);
}

[[noreturn]] void die_of(int signal, const exception_frame& frame)
{
    bool dumped = core_signals.has(signal) && write_core_file(signal, frame);
    {
        irq_guard guard;
        current->pending_signals.add(signal);
        recalc_sigpending(*current);
    }
    current->flags.set(task_flag::killed_by_signal);
    exit_process(dumped ? signal | WCOREFLAG : signal);
}

void take_default_action(int signal, const exception_frame& frame)
{
    if (current->pid == init_pid || harmless_signals.has(signal))
        return;
    if (!stop_signals.has(signal))
        die_of(signal, frame);
    // Nobody would continue an orphaned group that its terminal had stopped.
    if (signal == SIGSTOP || !pgrp_is_orphaned(current->pgrp))
        stop(signal, parent_wants_stops());
}

void reap_children()
{
    while (sys_wait4(-1, nullptr, WNOHANG, nullptr) > 0) {
    }
}

// Works on a copy of the action: writing the frame may sleep while a sharer changes the table.
void enter_handler(int signal, const signal_info& info, const signal_set& old_blocked, exception_frame& frame)
{
    signal_handlers& handlers = *current->sig_handlers;
    signal_action action = handlers[signal];
    settle_interrupted_call(frame, &action);
    if (push_signal_frame(signal, action, info, old_blocked, frame)) {
        if (signal == SIGSEGV)
            handlers[SIGSEGV].sa_handler = SIG_DFL;
        force_sig(SIGSEGV, *current);
    }
    if (action.sa_flags & SA_RESETHAND)
        handlers[signal].sa_handler = SIG_DFL;
    if (!(action.sa_flags & SA_NODEFER))
        set_blocked_signals(current->blocked_signals | action.sa_mask | signal_set::of(signal));
}

} // namespace

bool deliver_pending_signals(const signal_set* old_blocked, exception_frame& frame)
{
    for (;;) {
        signal_info info;
        irq_disable();
        int signal = dequeue_signal(current->blocked_signals, info);
        irq_enable();
        if (signal == 0) {
            settle_interrupted_call(frame, nullptr);
            return false;
        }
        if (current->flags.has(task_flag::traced) && signal != SIGKILL)
            signal = consult_tracer(signal, info);
        if (signal == 0)
            continue;

        uintptr_t handler = (*current->sig_handlers)[signal].sa_handler;
        if (handler == SIG_DFL) {
            take_default_action(signal, frame);
        } else if (handler != SIG_IGN) {
            enter_handler(signal, info, old_blocked ? *old_blocked : current->blocked_signals, frame);
            return true;
        } else if (signal == SIGCHLD) {
            reap_children();
        }
    }
}

void trace_syscall_stop()
{
    if (!current->flags.has_all(task_flag::traced | task_flag::trace_syscalls))
        return;
    stop(SIGTRAP, true);
    if (int signal = exchange(current->exit_status, 0))
        send_sig(signal, *current, true);
}

// The handler is set up from within the call, so that it returns to the mask from before. The context
// that it is given must already show the call as failed.
long sys_sigsuspend(exception_frame& frame, user_ptr<const signal_set> set)
{
    signal_set during;
    if (int error = get_user(during, set))
        return error;
    signal_set before = set_blocked_signals(during);
    frame.regs[reg::v0] = EINTR;
    frame.regs[reg::a3] = 1;
    do {
        set_current_state(task_state::interruptible);
        schedule();
    } while (!deliver_pending_signals(&before, frame));
    return -EINTR;
}

long sys_rt_sigsuspend(exception_frame& frame, user_ptr<const signal_set> set, size_t set_size)
{
    return set_size == sizeof(signal_set) ? sys_sigsuspend(frame, set) : -EINVAL;
}

// The old form knows the first 32 signals only.
long sys_sigaction(int signal, user_ptr<const signal_action> action, user_ptr<signal_action> old)
{
    constexpr size_t used_bytes = offsetof(signal_action, sa_reserved);
    signal_action wanted, previous;
    if (action && (!access_ok(action, sizeof wanted) || copy_from_user(&wanted, action, used_bytes)))
        return -EFAULT;
    wanted.sa_mask = {{wanted.sa_mask.words[0]}};
    if (int error = change_signal_action(signal, action ? &wanted : nullptr, old ? &previous : nullptr))
        return error;
    previous.sa_mask = {{previous.sa_mask.words[0]}};
    if (old && (!access_ok(old, sizeof previous) || copy_to_user(old, &previous, used_bytes)))
        return -EFAULT;
    return 0;
}

long sys_sigaltstack(exception_frame& frame, user_ptr<const signal_stack> stack, user_ptr<signal_stack> old)
{
    return change_signal_stack(stack, old, frame.regs[reg::sp]);
}
