// Waiting for children: wait4 and waitpid.
//
// The caller sleeps on its own `child_exit_wait`, where `notify_parent` wakes it. The stores into the
// caller's memory may sleep, and meanwhile the child may change; so the caller runs while it stores, and
// looks at the child again before it reports and reaps it.
#include "process.h"
#include <asm/uaccess.h>
#include <kavro/abi/wait.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/syscalls.h>

namespace {

constexpr u32 known_options = WNOHANG | WUNTRACED | WALL | WCLONE;

bool wanted_by_pid(const task& child, pid_t pid)
{
    if (pid > 0)
        return child.pid == pid;
    if (pid == 0)
        return child.pgrp == current->pgrp;
    if (pid < -1)
        return child.pgrp == -static_cast<s64>(pid); // the most negative pid names no group
    return true;
}

bool wanted_by_kind(const task& child, u32 options)
{
    bool clone_child = child.exit_notify_signal != SIGCHLD;
    return (options & WALL) || clone_child == bool(options & WCLONE);
}

enum class report { none, stopped, exited };

report what_to_report(const task& child, u32 options)
{
    if (child.state == task_state::stopped) {
        if (child.exit_status == 0 || (!(options & WUNTRACED) && !child.flags.has(task_flag::traced)))
            return report::none;
        return report::stopped;
    }
    if (child.state == task_state::zombie)
        return report::exited;
    return report::none;
}

// The stores, made while running. 0 or the error of a store.
int store_report(task& child, report kind, user_ptr<int> status, user_ptr<rusage> usage)
{
    set_current_state(task_state::running);
    if (usage) {
        if (int error = fill_rusage(child, RUSAGE_BOTH, usage))
            return error;
    }
    int word = kind == report::stopped ? stopped_status(child.exit_status) : child.exit_status;
    return status ? put_user(word, status) : 0;
}

void finish_zombie(task& child)
{
    task& self = *current;
    self.child_user_ticks += child.user_ticks + child.child_user_ticks;
    self.child_system_ticks += child.system_ticks + child.child_system_ticks;
    if (child.real_parent != child.parent) {
        // A tracer has had its report; now the real parent gets its own.
        reparent_task(child, *child.real_parent);
        notify_parent(child, SIGCHLD);
        return;
    }
    free_zombie_task(child);
}

// The stores were made with the child's state then; it counts only if the child is still in it.
long report_child(task& child, report kind, user_ptr<int> status, user_ptr<rusage> usage, u32 options,
                  bool& again)
{
    ref_acquire(child);
    int error = store_report(child, kind, status, usage);
    bool unchanged = child.parent == current && what_to_report(child, options) == kind;
    ref_release(child);
    if (!unchanged) {
        again = true;
        return 0;
    }
    if (error)
        return error;
    if (kind == report::stopped) {
        child.exit_status = 0;
        return child.pid;
    }
    pid_t pid = child.pid;
    finish_zombie(child);
    return pid;
}

} // namespace

long sys_wait4(pid_t pid, user_ptr<int> status, u32 options, user_ptr<rusage> usage)
{
    if (options & ~known_options)
        return -EINVAL;
    task& self = *current;
    wait_queue_entry entry{.sleeper = &self};
    wait_queue_add(self.child_exit_wait, entry);
    long result;
    for (;;) {
        set_current_state(task_state::interruptible);
        bool found = false, again = false;
        result = 0;
        for (task& child : self.children) {
            if (!wanted_by_pid(child, pid) || !wanted_by_kind(child, options))
                continue;
            found = true;
            report kind = what_to_report(child, options);
            if (kind == report::none)
                continue;
            result = report_child(child, kind, status, usage, options, again);
            break;
        }
        if (again)
            continue;
        if (result)
            break;
        if (!found) {
            result = -ECHILD;
            break;
        }
        if (options & WNOHANG)
            break;
        if (signal_pending()) {
            result = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    set_current_state(task_state::running);
    wait_queue_remove(self.child_exit_wait, entry);
    return result;
}

long sys_waitpid(pid_t pid, user_ptr<int> status, u32 options)
{
    return sys_wait4(pid, status, options, nullptr);
}
