// The scheduler: one run queue, the task of highest weight runs, and every time slice is refilled once
// all runnable time-sharing tasks have used theirs.
//
// The run queue, `nr_running` and the task states change with interrupts off; interrupt handlers wake
// tasks but never call `schedule`. The running task stays on the queue while it runs.
#include "run_queue.h"
#include <asm/tlb.h>
#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/kstat.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/softirq.h>
#include <kavro/core/syscalls.h>
#include <kavro/core/time.h>
#include <kavro/lib/bug.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/vfs/files_table.h>

namespace {

// Chooses which task runs next and switches to it, and puts tasks to sleep with an optional time
// limit. A sleeper sets its state and calls schedule, which takes it off the run queue; wake_task
// puts it back through make_runnable and asks the running task to give way if the woken one weighs
// more. The system calls read or change the policy, priority, quantum and queue position that the
// next schedule goes by. The rest prints the task list, detaches daemons and sets up the idle
// task.
constexpr int realtime_weight = 1000;
constexpr int no_candidate = -1000;
constexpr int max_realtime_priority = 99;
constexpr int max_quantum = 40;
constexpr long rr_interval_nsec = 150000;

constinit list<task, &task::runqueue_link> run_queue;

struct sched_data {
    task* running;
};

bool queued(const task& candidate)
{
    return candidate.runqueue_link.linked() && &candidate != &idle_task;
}

// Real-time tasks beat all others; a time-sharing task that needs no switch of address space gets one more.
int run_weight(const task& candidate, const mm_struct* mm)
{
    if (candidate.sched_policy != SCHED_OTHER)
        return realtime_weight + candidate.realtime_priority;
    if (candidate.time_slice == 0)
        return 0;
    // With 15 ticks left and a quantum of 20 the weight is 35, or 36 when the address space can
    // stay. A task without one borrows what is loaded, so it earns the extra point too.
    int weight = candidate.time_slice + candidate.quantum;
    if (candidate.mm == mm || !candidate.mm)
        weight++;
    return weight;
}

void dequeue(task& gone)
{
    if (!queued(gone))
        return;
    run_queue.remove(gone);
    nr_running--;
}

void refill_time_slices()
{
    // Sleepers are refilled as well and carry over half of what they kept, so they gain weight,
    // but only up to a limit: with a quantum of 20 a slice goes 20, 30, 35, 37, 38, 39 and stays
    // there.
    for (task& each : all_tasks)
        each.time_slice = (each.time_slice >> 1) + each.quantum;
}

// Selects with interrupts off; the refill runs with them on. A round-robin task whose slice has just run out
// waits at the back of the queue like any other, or its equals would never have their turn.
task& pick_next(task& prev, bool rotated)
{
    for (;;) {
        task* next = &idle_task;
        // Lies below the 0 of a spent task, so a queued task beats the idle one even with its
        // slice used up. An empty queue leaves it unchanged, and the idle task is returned without
        // a refill.
        int best = no_candidate;
        if (prev.state == task_state::running && !rotated) {
            if (prev.sched_policy & SCHED_YIELD) {
                prev.sched_policy &= ~SCHED_YIELD;
                // Takes away the caller's head start for this pass. The scan below weighs it in
                // full, but from the back of the queue: with two tasks of 30, the other is met
                // first and the caller's 30 does not exceed it.
                best = 0;
            } else {
                best = run_weight(prev, prev.running_mm);
            }
            next = &prev;
        }
        for (task& candidate : run_queue) {
            int weight = run_weight(candidate, prev.running_mm);
            if (weight > best) {
                best = weight;
                next = &candidate;
            }
        }
        // 0 means that there are runnable tasks but their slices are spent. The choice starts over
        // after the refill, because interrupts may have changed the queue meanwhile.
        if (best != 0)
            return *next;
        irq_enable();
        refill_time_slices();
        irq_disable();
    }
}

void switch_memory(task& prev, task& next)
{
    mm_struct* oldmm = prev.running_mm;
    if (!next.mm) {
        bug_on(next.running_mm != nullptr);
        // A task without its own memory runs on the page tables already loaded; the reference
        // taken below keeps them alive should their owner exit.
        next.running_mm = oldmm;
        irq_guard guard;
        oldmm->ref_count++;
    } else {
        bug_on(next.running_mm != next.mm);
        switch_address_space(*next.mm);
    }
    // Must come after next has taken its reference or loaded its own address space. Between two
    // tasks without memory the count can go 1, 2, 1 and does not touch 0.
    if (!prev.mm) {
        prev.running_mm = nullptr;
        bool last;
        {
            irq_guard guard;
            last = --oldmm->ref_count == 0;
        }
        if (last)
            destroy_mm(*oldmm);
    }
}

void timeout_wakeup(task& sleeper)
{
    wake_task(sleeper);
}

char state_letter(flags<task_state> state)
{
    constexpr char letters[] = "SDZTW";
    // The count of trailing zeros is undefined for 0, so this state is answered first. A raw value
    // of 4 has its lowest bit at 2 and gives Z; bits past the last letter give a blank.
    if (state.none())
        return 'R';
    unsigned lowest = __builtin_ctz(state.raw());
    return lowest < sizeof letters - 1 ? letters[lowest] : ' ';
}

size_t free_stack_bytes(const task& shown)
{
    const u32* word = reinterpret_cast<const u32*>(&shown + 1);
    const u32* end = reinterpret_cast<const u32*>(reinterpret_cast<const char*>(&shown) + task_block_size);
    // The stack grows down towards the record, so the zero words just above the record are taken
    // as those it has never reached.
    const u32* at = word;
    while (at < end && *at == 0)
        at++;
    return (at - word) * sizeof(u32);
}

// pid 0 means the caller. Interrupts must be off.
task* find_target(pid_t pid)
{
    return pid == 0 ? current : task_by_pid(pid);
}

bool valid_priority(int policy, int priority)
{
    if (priority < 0 || priority > max_realtime_priority)
        return false;
    return (policy == SCHED_OTHER) == (priority == 0);
}

long set_scheduling(pid_t pid, int policy, user_ptr<const sched_param> param)
{
    if (!param || pid < 0)
        return -EINVAL;
    int priority;
    // Read before interrupts go off, since touching user memory may fault and sleep.
    if (get_user(priority, param.field(&sched_param::sched_priority)))
        return -EFAULT;

    irq_guard guard;
    task* target = find_target(pid);
    if (!target)
        return -ESRCH;
    // sys_sched_setparam passes -1 to keep the policy. A pending yield mark is masked out, or a
    // time-sharing task's priority of 0 would fail the check below.
    if (policy < 0)
        policy = target->sched_policy & ~SCHED_YIELD;
    else if (policy > SCHED_RR)
        return -EINVAL;
    if (!valid_priority(policy, priority))
        return -EINVAL;
    if (policy != SCHED_OTHER && !capable(capability::sys_nice))
        return -EPERM;
    if (current->euid != target->euid && current->euid != target->uid && !capable(capability::sys_nice))
        return -EPERM;

    target->sched_policy = policy;
    target->realtime_priority = priority;
    if (queued(*target))
        run_queue.move_to_front(*target);
    current->resched_needed = 1;
    return 0;
}

} // namespace

int nr_running;
constinit sched_data cpu_sched_data = {&init_task_union.record};

void make_runnable(task& sleeper, bool may_preempt)
{
    sleeper.state = task_state::running;
    // A task that marked itself asleep but has not reached schedule is still linked; resetting its
    // state is then enough to cancel the sleep.
    if (!sleeper.runqueue_link.linked() && &sleeper != &idle_task) {
        run_queue.push_front(sleeper);
        nr_running++;
    }
    // The request goes to the task that has the processor, which is not always `current`: from the moment
    // `schedule` has chosen the next task and let interrupts in, until the switch, `current` is the task
    // that is leaving, and a request left on it would be lost. The idle task would then wait in standby,
    // with the woken task queued, until something else woke the machine.
    task& running = *cpu_sched_data.running;
    const mm_struct* mm = current->running_mm;
    if (may_preempt && run_weight(sleeper, mm) > run_weight(running, mm))
        running.resched_needed = 1;
}

void wake_task(task& sleeper)
{
    irq_guard guard;
    make_runnable(sleeper, true);
}

extern "C" void after_switch_hook(task*) {}

extern "C" void schedule()
{
    // Taken here, since one call deeper it would name schedule itself.
    schedule_as(__builtin_return_address(0));
}

void schedule_as(const void* caller)
{
    task& prev = *current;
    bug_on(!prev.running_mm);
    prev.wait_channel = caller;
    if (!tq_scheduler.empty()) {
        irq_enable();
        task_queue_run(tq_scheduler);
    }
    if (in_interrupt()) {
        printk("Scheduling in interrupt\n");
        kernel_bug_report();
    }
    if (softirqs_pending())
        run_softirqs();

    irq_disable();
    bool rotated = false;
    if (prev.sched_policy == SCHED_RR && prev.time_slice == 0) {
        prev.time_slice = prev.quantum;
        if (queued(prev)) {
            run_queue.move_to_back(prev);
            rotated = true;
        }
    }
    flags<task_state> state = prev.state.without(task_state::exclusive);
    // A signal that is already pending cancels the sleep, or the task could leave the queue with
    // nothing left to wake it.
    if (state == task_state::interruptible && prev.signal_pending)
        prev.state = task_state::running;
    else if (state != task_state::running)
        dequeue(prev);
    // Cleared before the choice, so a request from an interrupt during the refill survives.
    prev.resched_needed = 0;

    task& next = pick_next(prev, rotated);
    cpu_sched_data.running = &next;
    irq_enable();
    if (&next == &prev)
        return;

    kstat.ctxt++;
    switch_memory(prev, next);
    // prev stops inside this call and comes back from it only when it is chosen again, perhaps
    // much later.
    switch_to_task(&prev, &next);
}

long schedule_timeout(long ticks)
{
    return schedule_timeout_as(ticks, __builtin_return_address(0));
}

long schedule_timeout_as(long ticks, const void* caller)
{
    if (ticks == MAX_SCHEDULE_TIMEOUT) {
        schedule_as(caller);
        return MAX_SCHEDULE_TIMEOUT;
    }
    if (ticks < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx from %p\n", ticks, caller);
        // No sleep follows, so a sleeping state set by the caller is undone, or the next schedule
        // could take the task off the queue with no timer to wake it.
        set_current_state(task_state::running);
        return 0;
    }
    u32 expires = jiffies + ticks;
    kernel_timer timer;
    timer_init<timeout_wakeup>(timer, *current);
    timer.expires = expires;
    add_timer(timer);
    schedule_as(caller);
    // The timer is on this stack and must be off the timer list before the return, also when
    // something else woke the task.
    del_timer(timer);
    // The signed difference survives a wrap of jiffies: expires 5 and jiffies 0xfffffffe give 7
    // ticks left.
    s32 left = static_cast<s32>(expires - jiffies);
    return left < 0 ? 0 : left;
}

long sys_nice(int increment)
{
    if (increment < 0) {
        if (!capable(capability::sys_nice))
            return -EPERM;
        increment = -min(-increment, max_quantum);
    } else {
        increment = min(increment, max_quantum);
    }
    // A higher increment means a smaller quantum: from 20, an increment of 5 gives 15, 30 gives 1
    // and -40 gives 40.
    current->quantum = clamp(current->quantum - increment, 1, max_quantum);
    return 0;
}

long sys_sched_setscheduler(pid_t pid, int policy, user_ptr<const sched_param> param)
{
    return set_scheduling(pid, policy, param);
}

long sys_sched_setparam(pid_t pid, user_ptr<const sched_param> param)
{
    return set_scheduling(pid, -1, param);
}

long sys_sched_getscheduler(pid_t pid)
{
    if (pid < 0)
        return -EINVAL;
    irq_guard guard;
    task* target = find_target(pid);
    return target ? target->sched_policy : -ESRCH;
}

long sys_sched_getparam(pid_t pid, user_ptr<sched_param> param)
{
    if (!param || pid < 0)
        return -EINVAL;
    int priority;
    {
        irq_guard guard;
        task* target = find_target(pid);
        if (!target)
            return -ESRCH;
        priority = target->realtime_priority;
    }
    return put_user(priority, param.field(&sched_param::sched_priority)) ? -EFAULT : 0;
}

// Gives way only to tasks that weigh as much or more: the caller counts 0 at the end of the queue.
long sys_sched_yield()
{
    irq_guard guard;
    if (current->sched_policy == SCHED_OTHER)
        current->sched_policy = SCHED_YIELD;
    current->resched_needed = 1;
    if (queued(*current))
        run_queue.move_to_back(*current);
    return 0;
}

long sys_sched_get_priority_max(int policy)
{
    if (policy == SCHED_OTHER)
        return 0;
    return policy == SCHED_FIFO || policy == SCHED_RR ? max_realtime_priority : -EINVAL;
}

long sys_sched_get_priority_min(int policy)
{
    if (policy == SCHED_OTHER)
        return 0;
    return policy == SCHED_FIFO || policy == SCHED_RR ? 1 : -EINVAL;
}

long sys_sched_rr_get_interval(pid_t, user_ptr<timespec> interval)
{
    // The answer is 150 ms whatever the pid, which is not looked up.
    timespec answer = {0, rr_interval_nsec};
    return copy_to_user(interval, &answer, sizeof answer) ? -EFAULT : 0;
}

void show_task_line(const task& shown)
{
    printk("%-8s  %c", shown.command_name, state_letter(shown.state));
    if (&shown == current)
        printk(" current  ");
    else
        printk(" %08lX ", get_wchan(&shown));
    printk("%5u %5d %6d ", free_stack_bytes(shown), shown.pid, shown.real_parent->pid);
    if (const task* child = shown.youngest_child())
        printk("%5d ", child->pid);
    else
        printk("      ");
    printk(shown.mm ? " (NOTLB) " : " (L-TLB) ");
    const task* younger = shown.parent->children.prev(shown);
    const task* older = shown.parent->children.next(shown);
    if (younger)
        printk("%7d", younger->pid);
    else
        printk("       ");
    if (older)
        printk(" %5d\n", older->pid);
    else
        printk("\n");

    char pending[sigset_text_size], blocked[sigset_text_size];
    sigset_to_hex(shown.pending_signals, pending);
    sigset_to_hex(shown.blocked_signals, blocked);
    printk("   sig: %d %s %s :", shown.signal_pending != 0, pending, blocked);
    for (const signal_queue& queued_signal : shown.queued_signals)
        printk(" %d", queued_signal.info.si_signo);
    printk(" X\n");
}

void show_all_tasks()
{
    printk("\n                         free                        sibling\n");
    printk("  task             PC    stack   pid father child younger older\n");
    for (const task& shown : all_tasks)
        show_task_line(shown);
}

void become_daemon(const char* name, const signal_set& heeded)
{
    current->session = current->pgrp = 1;
    copy_string(current->command_name, name);
    irq_guard guard;
    current->blocked_signals = ~heeded;
    // The pending flag depends on the mask, so both change under one guard.
    recalc_sigpending(*current);
}

void daemonize()
{
    exit_mm(*current);
    current->session = 1;
    current->pgrp = 1;
    exit_fs(*current);
    fs_context* shared = idle_task.fs;
    irq_guard guard;
    shared->count++;
    current->fs = shared;
}

BOOT_CODE void scheduler_init()
{
    // Being its own parent lets show_task_line read the parents without a null test.
    idle_task.real_parent = &idle_task;
    idle_task.parent = &idle_task;
    idle_task.sig_handlers->count = 1;
    init_bh(bottom_half::timer, timer_bottom_half);
    init_bh(bottom_half::timer_queue, tqueue_bottom_half);
    init_bh(bottom_half::immediate, immediate_bottom_half);
}

void idle_task_init()
{
    if (current != &idle_task && queued(*current)) {
        printk("UGH! (%d:%d) was on the runqueue, removing.\n", 0, current->pid);
        dequeue(*current);
    }
    cpu_sched_data.running = current;
}
