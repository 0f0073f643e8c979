// How a task ends: it gives up its resources, becomes a zombie that holds only its block and its status,
// hands its children to the orphan reaper and tells its parent, who collects it with wait.
//
// The family links, the ring and the pid hash change with interrupts off. `exit_lock` is held while the
// resource pointers change, so that readers of another task see either the old pointers or none.
#include "process.h"
#include <asm/thread_state.h>
#include <kavro/abi/wait.h>
#include <kavro/core/capability.h>
#include <kavro/core/exec_domain.h>
#include <kavro/core/log.h>
#include <kavro/core/module.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/softirq.h>
#include <kavro/core/syscalls.h>
#include <kavro/core/unconfigured.h>
#include <kavro/lib/bitmap.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/page.h>
#include <kavro/memory/slab.h>
#include <kavro/tty/tty.h>
#include <kavro/vfs/binfmt.h>
#include <kavro/vfs/dentry.h>
#include <kavro/vfs/files_table.h>

constinit task* orphan_reaper = &init_task_union.record;

namespace {

bool pgrp_has_stopped(pid_t pgrp)
{
    for (task& each : all_tasks) {
        if (each.pgrp == pgrp && each.state == task_state::stopped)
            return true;
    }
    return false;
}

// A group that the exit leaves orphaned gets a hang-up, and then a continue for its stopped members.
void hang_up_orphaned(pid_t pgrp, const task* ignored)
{
    if (pgrp_becomes_orphaned(pgrp, ignored) && pgrp_has_stopped(pgrp)) {
        kill_pg(pgrp, SIGHUP, true);
        kill_pg(pgrp, SIGCONT, true);
    }
}

void adopt_children_of(task& dying)
{
    for (task& each : all_tasks) {
        if (each.real_parent != &dying)
            continue;
        each.exit_notify_signal = SIGCHLD;
        each.exec_count++;
        each.real_parent = orphan_reaper;
        if (each.parent_death_signal)
            send_sig(each.parent_death_signal, each, false);
    }
}

bool has_kill_capability(task& owner)
{
    if (!(owner.caps_effective & cap_bset & capability_bit(capability::kill)))
        return false;
    owner.flags.set(task_flag::used_privilege);
    return true;
}

// The children go to their real parents, which the loop above has made the reaper.
void hand_over_children(task& dying)
{
    irq_disable();
    while (task* child = dying.youngest_child()) {
        child->flags.clear(task_flag::traced | task_flag::trace_syscalls);
        child->parent = child->real_parent;
        reparent_task(*child, *child->parent);
        if (child->state == task_state::zombie)
            notify_parent(*child, child->exit_notify_signal);
        if (child->pgrp != dying.pgrp && child->session == dying.session) {
            irq_enable();
            hang_up_orphaned(child->pgrp, nullptr);
            irq_disable();
        }
    }
    irq_enable();
}

void exit_notify_family(task& dying)
{
    adopt_children_of(dying);
    task& parent = *dying.parent;
    if (parent.pgrp != dying.pgrp && parent.session == dying.session)
        hang_up_orphaned(dying.pgrp, &dying);
    if (dying.exit_notify_signal != SIGCHLD &&
        (dying.parent_exec_count != parent.exec_count || dying.exec_count != dying.parent_exec_count) &&
        !has_kill_capability(dying))
        dying.exit_notify_signal = SIGCHLD;
    // The signal chosen at creation is for the real parent; a tracer hears of the exit as of any child's.
    notify_parent(dying, &parent == dying.real_parent ? dying.exit_notify_signal : SIGCHLD);
    hand_over_children(dying);
    if (dying.session_leader)
        tty_drop_ctty(true);
}

void drop_module_pins(task& dying)
{
    if (dying.exec_domain)
        module_put(dying.exec_domain->owner);
    if (dying.binary_format)
        module_put(dying.binary_format->owner);
}

} // namespace

void exit_mm(task& owner)
{
    mm_struct* mm = owner.mm;
    if (!mm)
        return;
    {
        irq_guard guard;
        mm->ref_count++;
    }
    release_vfork_parent();
    bug_on(mm != owner.running_mm);
    owner.mm = nullptr;
    drop_mm_user(*mm);
}

void exit_files(task& owner)
{
    files_table* table;
    {
        irq_guard guard;
        table = exchange(owner.files, nullptr);
        if (!table || --table->count > 0)
            return;
    }
    for (unsigned word = 0;
         word * bits_per_word < table->max_fd_bits && word * bits_per_word < table->max_fds; word++) {
        for (u32 bits = table->open_fds[word]; bits; bits &= bits - 1) {
            unsigned fd = unsigned(word * bits_per_word) + __builtin_ctz(bits);
            file* closed;
            {
                irq_guard guard;
                closed = exchange(table->fd[fd], nullptr);
            }
            if (closed)
                filp_close(*closed, table);
        }
    }
    free_fd_array(table->fd, table->max_fds);
    if (table->max_fd_bits > embedded_fd_bits) {
        free_fdset(table->open_fds, table->max_fd_bits);
        free_fdset(table->close_on_exec, table->max_fd_bits);
    }
    free_files_table(*table);
}

void exit_fs(task& owner)
{
    fs_context* context = exchange(owner.fs, nullptr);
    if (!context || --context->count > 0)
        return;
    dput(context->root);
    dput(context->cwd);
    free_fs_context(*context);
}

void exit_sighand(task& owner)
{
    signal_handlers* handlers;
    {
        irq_guard guard;
        handlers = exchange(owner.sig_handlers, nullptr);
        if (handlers && --handlers->count > 0)
            handlers = nullptr;
    }
    if (handlers)
        free_signal_handlers(*handlers);
    flush_signals(owner);
}

[[noreturn]] void exit_process(int status)
{
    task& self = *current;
    if (in_interrupt())
        printk("Aiee, killing interrupt handler\n");
    if (self.pid == 0)
        panic("Attempted to kill the idle task!");
    if (&self == orphan_reaper && self.pid == init_pid)
        panic("Attempted to kill init!");
    self.flags.set(task_flag::exiting);
    del_timer(self.itimer_real_timer);

    bool pins_held = true;
    for (;;) {
        sem_down(self.exit_lock);
        sem_undo_on_exit();
        exit_mm(self);
        exit_files(self);
        exit_fs(self);
        exit_sighand(self);
        fpu_release_on_exit();
        self.state = task_state::zombie;
        self.exit_status = status;
        exit_notify_family(self);
        sem_up(self.exit_lock);
        if (exchange(pins_held, false))
            drop_module_pins(self);
        schedule();
    }
}

long sys_exit(int code)
{
    exit_process(exited_status(code));
}

// Unlinks and frees a reaped zombie, giving its share of the time slice and its counts to the caller.
void free_zombie_task(task& zombie)
{
    task& self = *current;
    if (&zombie == &self) {
        printk("task releasing itself\n");
        return;
    }
    free_uid_entry(zombie);
    bug_on(zombie.runqueue_link.linked());
    {
        irq_guard guard;
        unlink_task(zombie);
    }
    self.child_minor_faults += zombie.minor_faults + zombie.child_minor_faults;
    self.child_major_faults += zombie.major_faults + zombie.child_major_faults;
    self.child_swap_outs += zombie.swap_outs + zombie.child_swap_outs;
    self.time_slice += zombie.time_slice;
    if (self.time_slice >= 2 * self.quantum)
        self.time_slice = 2 * self.quantum - 1;
    ref_release(zombie);
}

pid_t find_pgrp_session(pid_t pgrp)
{
    pid_t by_pid = -1;
    for (task& each : all_tasks) {
        if (each.session <= 0)
            continue;
        if (each.pgrp == pgrp)
            return each.session;
        if (each.pid == pgrp)
            by_pid = each.session;
    }
    return by_pid;
}

bool pgrp_becomes_orphaned(pid_t pgrp, const task* ignored)
{
    for (task& each : all_tasks) {
        if (&each == ignored || each.pgrp != pgrp || each.state == task_state::zombie)
            continue;
        const task& parent = *each.parent;
        if (parent.pid == init_pid || parent.pgrp == pgrp)
            continue;
        if (parent.session == each.session)
            return false;
    }
    return true;
}

bool pgrp_is_orphaned(pid_t pgrp)
{
    return pgrp_becomes_orphaned(pgrp, nullptr);
}

// The block is held through the use count of its first page, as /proc holds it.
void ref_acquire(task& held)
{
    get_page(virt_to_page(&held));
}

void ref_release(task& held)
{
    __free_pages(virt_to_page(&held), task_block_order);
}
