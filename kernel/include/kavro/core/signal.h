// Sending signals and taking them off for delivery. Sending is for any context and never sleeps.
#pragma once

#include <kavro/core/task.h>

// Shared by the tasks that were cloned with CLONE_SIGHAND. Whoever makes a table counts its first task.
struct signal_handlers {
    int count = 0;
    signal_action actions[SIGRTMAX] = {};

    signal_action& operator[](int signal) { return actions[signal - 1]; }
};

extern signal_handlers init_signal_handlers;

inline constexpr signal_set unblockable_signals = signal_set::of(SIGKILL, SIGSTOP);
inline constexpr signal_set stop_signals = signal_set::of(SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU);

// The status word that wait reports names the signal that ended a process in seven bits, and 0x7f there
// means a stop: a process that the last two could end would read as exited or stopped. So no one sends
// them; they may still be blocked, waited for and given handlers.
inline constexpr int last_sendable_signal = SIGRTMAX - 2;

// Those whose default action is to do nothing.
inline constexpr signal_set harmless_signals = signal_set::of(SIGCHLD, SIGCONT, SIGURG, SIGWINCH);

// What a signal will carry, and so whether the sender's rights are checked: a full record, or just
// `sent_by_user` (the current task) or `sent_by_kernel`.
class signal_origin {
public:
    constexpr signal_origin(const signal_info& record) : record_(&record), code_(record.si_code) {}
    constexpr explicit signal_origin(int code) : code_(code) {}

    const signal_info* record() const { return record_; }
    int code() const { return code_; }

private:
    const signal_info* record_ = nullptr;
    int code_;
};

inline constexpr signal_origin sent_by_user(SI_USER);
inline constexpr signal_origin sent_by_kernel(SI_KERNEL);

// Each gives 0 or an error. Signal 0 only asks whether the target exists and may be signalled.
int send_sig_info(int signal, signal_origin origin, task& target);
int kill_proc_info(int signal, signal_origin origin, pid_t pid);
int kill_pg_info(int signal, signal_origin origin, pid_t pgrp);
int kill_sl_info(int signal, signal_origin origin, pid_t session); // to its leader
int kill_by_pid_spec(int signal, signal_origin origin, pid_t pid); // as the kill call reads a pid

// The short forms: `privileged` is `sent_by_kernel`, otherwise `sent_by_user`.
int send_sig(int signal, task& target, bool privileged);
int kill_proc(pid_t pid, int signal, bool privileged);
int kill_pg(pid_t pgrp, int signal, bool privileged);
int kill_sl(pid_t session, int signal, bool privileged);

// For faults: the target can neither block nor ignore it.
int force_sig_info(int signal, signal_origin origin, task& target);
int force_sig(int signal, task& target);

// Tells the parent that the child has stopped or ended.
void notify_parent(task& child, int signal);

// Takes the current task's lowest pending signal that is not in `mask`; 0 when there is none.
int dequeue_signal(const signal_set& mask, signal_info& info);

void recalc_sigpending(task& owner);

// Replaces the current task's blocked set, leaving out what cannot be blocked, and returns the old one.
signal_set set_blocked_signals(const signal_set& blocked);

// Withdraws a pending classic signal, and tells whether there was one.
bool rm_sig_from_queue(int signal, task& owner);
void flush_signals(task& owner);

// At exec: what was caught goes back to its default.
void reset_signal_handlers(task& owner);

int change_signal_action(int signal, const signal_action* action, signal_action* old);
int change_signal_stack(user_ptr<const signal_stack> stack, user_ptr<signal_stack> old, uintptr_t user_sp);

inline bool on_signal_stack(uintptr_t user_sp)
{
    return user_sp - current->altstack_base < current->altstack_size;
}

// The current task's alternate stack as a program with this stack pointer sees it.
signal_stack current_signal_stack(uintptr_t user_sp);

// Writes 32 digits, the highest signals first, and returns the place of the terminator.
inline constexpr size_t sigset_text_size = SIGRTMAX / 4 + 1;
char* sigset_to_hex(const signal_set& set, char* text);

void signals_init();
