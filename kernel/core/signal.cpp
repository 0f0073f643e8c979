// Sending signals, queueing their information, and taking them off for delivery; and the signal calls
// that do not depend on the processor's registers.
//
// Signals come from interrupt handlers as well as from tasks, so the sets, the queues, the handler
// entries and the count of queued records change only with interrupts off, and records are taken
// without sleeping.
#include "process.h"
#include <asm/uaccess.h>
#include <kavro/abi/wait.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/syscalls.h>
#include <kavro/core/time.h>
#include <kavro/memory/slab.h>

// All zeros, so that it takes no room in the image; the scheduler counts the idle task at start-up.
constinit signal_handlers init_signal_handlers;

namespace {

// Sending runs through send_sig_info, which checks permission, settles stop against continue,
// drops what the target would ignore, and then leaves a bit in the target's pending set and, where
// one can be had, a queued record with the details. dequeue_signal undoes this for the current
// task: it picks the lowest unmasked bit and joins it with its record. The signal_pending flag
// stands for "pending but not blocked", so a change to either set must be followed by bringing the
// flag up to date. The group, session and pid calls only choose targets for send_sig_info.
constinit object_cache<signal_queue> signal_queue_cache;
constinit int queued_signal_count = 0;
// The limit covers the records of all tasks together. Once 1024 are out, queue_record carries on
// without a record or, for some realtime signals, fails.
constexpr int queued_signal_limit = 1024;

// The rt calls copy a signal_set whole, so they refuse a caller whose idea of its size differs.
constexpr size_t user_set_size = sizeof(signal_set);

// As nanosleep counts: rounded up, with a tick added for the one that is partly gone.
long timeout_ticks(const timespec& limit)
{
    // The seconds are capped before the multiplication, so tv_sec * HZ stays below
    // MAX_SCHEDULE_TIMEOUT.
    constexpr long max_seconds = MAX_SCHEDULE_TIMEOUT / HZ;
    // One below the maximum, because sys_rt_sigtimedwait uses MAX_SCHEDULE_TIMEOUT itself for a
    // wait without a limit.
    if (limit.tv_sec >= max_seconds)
        return MAX_SCHEDULE_TIMEOUT - 1;
    // With a tick of 10,000,000 ns, for example, 0 s and 15,000,000 ns round up to 2 ticks and
    // become 3 with the extra one. A limit of zero gets no extra tick and stays 0.
    long ticks = limit.tv_sec * HZ + (limit.tv_nsec + nsec_per_jiffy - 1) / nsec_per_jiffy;
    return ticks + (limit.tv_sec != 0 || limit.tv_nsec != 0);
}

constexpr bool is_realtime(int signal)
{
    return signal >= SIGRTMIN;
}

// Numbers from 1 up; 0 is the probe of kill. Compared unsigned, so that a negative one is refused.
constexpr bool valid_signal(int signal)
{
    return static_cast<unsigned>(signal) <= last_sendable_signal;
}

signal_info plain_info(int signal, int code, pid_t pid, uid_t uid)
{
    signal_info info;
    info.si_signo = signal;
    info.si_code = code;
    info.si_pid = pid;
    info.si_uid = uid;
    return info;
}

// The record must be off its task's list before it comes here. Interrupts must be off, since the
// count is shared with senders in interrupt handlers.
void free_record(signal_queue& record)
{
    signal_queue_cache.free(record);
    queued_signal_count--;
}

// Frees the queued records of the signal: the first only, or all of them.
void drop_records(task& owner, int signal, bool all)
{
    for (signal_queue& record : owner.queued_signals) {
        if (record.info.si_signo != signal)
            continue;
        owner.queued_signals.remove(record);
        free_record(record);
        if (!all)
            return;
    }
}

bool may_signal(int signal, signal_origin origin, const task& target)
{
    // Positive codes mark signals the kernel raises, such as SI_KERNEL or the CLD codes of
    // notify_parent. sys_kill fills in SI_USER, which is 0, and sys_rt_sigqueueinfo admits only
    // negative codes, so both go on to the checks below.
    if (origin.code() > 0)
        return true;
    const task& self = *current;
    // User ids do not matter for SIGCONT within a session, so a shell can resume a job that has
    // changed its identity.
    if (signal == SIGCONT && self.session == target.session)
        return true;
    // The target's effective uid is not consulted. A program started by user 500 that runs with
    // euid 0 keeps uid 500, so that user can still signal it.
    if (self.euid == target.suid || self.euid == target.uid || self.uid == target.suid ||
        self.uid == target.uid)
        return true;
    return capable(capability::kill);
}

// The blocked set as the sender sees it: what rt_sigtimedwait lets in is still blocked for the ignore test.
signal_set blocked_for_sending(const task& target)
{
    return target.blocked_signals | target.awaited_signals;
}

bool signal_would_be_ignored(int signal, const task& target)
{
    // A blocked signal has to stay pending even if it is ignored now, as the action may change
    // before it is unblocked. A traced task gets every signal past this test.
    if (target.flags.has(task_flag::traced) || blocked_for_sending(target).has(signal))
        return false;
    if (!target.sig_handlers)
        return true;
    uintptr_t handler = (*target.sig_handlers)[signal].sa_handler;
    if (handler == SIG_IGN)
        return signal != SIGCHLD;
    // Under SIG_DFL the other signals must be queued, because their default action is still to be
    // carried out on delivery.
    if (handler == SIG_DFL)
        return harmless_signals.has(signal);
    return false;
}

// Continuing and stopping cancel each other.
void settle_stop_and_continue(int signal, task& target)
{
    if (signal == SIGKILL || signal == SIGCONT) {
        if (target.state == task_state::stopped)
            wake_task(target);
        target.exit_status = 0;
        bool removed = false;
        constexpr int stops[] = {SIGSTOP, SIGTSTP, SIGTTOU, SIGTTIN};
        for (int stop : stops)
            removed |= rm_sig_from_queue(stop, target);
        // rm_sig_from_queue clears the pending bit but not signal_pending, so the flag is
        // recalculated here, once for all four stop signals.
        if (removed)
            recalc_sigpending(target);
    } else if (stop_signals.has(signal)) {
        if (rm_sig_from_queue(SIGCONT, target))
            recalc_sigpending(target);
    }
}

// Adds the details of a signal, while the caller sets the pending bit. Records go to the end of
// the list and dequeue_signal takes the first match, so realtime signals of one number arrive in
// the order sent.
int queue_record(int signal, signal_origin origin, task& target)
{
    signal_queue* record = nullptr;
    if (queued_signal_count < queued_signal_limit)
        record = signal_queue_cache.alloc(MEM_ATOMIC);
    // Without a record most signals still go out as a bare pending bit, for which dequeue_signal
    // makes up plain details. A realtime signal with a caller's record and a negative code, as
    // sys_rt_sigqueueinfo sends, fails instead, because its details would be lost.
    if (!record)
        return is_realtime(signal) && origin.record() && origin.code() < 0 ? -EAGAIN : 0;
    queued_signal_count++;
    target.queued_signals.push_back(*record);
    // The given record is copied as it is, so its si_signo must already equal the signal:
    // dequeue_signal and drop_records find records by that field alone.
    if (const signal_info* given = origin.record())
        record->info = *given;
    else if (origin.code() == SI_KERNEL)
        record->info = plain_info(signal, SI_KERNEL, 0, 0);
    else
        record->info = plain_info(signal, SI_USER, current->pid, current->uid);
    return 0;
}

// One delivery is enough for success. If nobody accepted the signal, the last error is returned,
// or -ESRCH if no task was selected.
template <typename Selected>
int send_to_all(int signal, signal_origin origin, Selected selected)
{
    int result = -ESRCH;
    bool sent = false;
    for (task& each : all_tasks) {
        if (!selected(each))
            continue;
        int error = send_sig_info(signal, origin, each);
        if (error == 0)
            sent = true;
        else
            result = error;
    }
    return sent ? 0 : result;
}

} // namespace

// With signals 2 and 17 pending and 17 blocked the flag becomes 1; once 2 is blocked as well it
// becomes 0. Callers keep interrupts off, so that no signal arrives between reading the sets and
// writing the flag.
void recalc_sigpending(task& owner)
{
    owner.signal_pending = !owner.pending_signals.without(owner.blocked_signals).empty();
}

signal_set set_blocked_signals(const signal_set& blocked)
{
    irq_guard guard;
    signal_set old = current->blocked_signals;
    current->blocked_signals = blocked.without(unblockable_signals);
    recalc_sigpending(*current);
    return old;
}

int send_sig_info(int signal, signal_origin origin, task& target)
{
    if (!valid_signal(signal))
        return -EINVAL;
    if (!may_signal(signal, origin, target))
        return -EPERM;
    // Signal 0 ends here, after the permission check, which is all the probe wants. A target
    // without a handler table also counts as success, though nothing is sent.
    if (signal == 0 || !target.sig_handlers)
        return 0;

    int result = 0;
    {
        irq_guard guard;
        // This comes before the ignore test, so SIGCONT resumes a stopped task even if the signal
        // itself is then dropped.
        settle_stop_and_continue(signal, target);
        if (signal_would_be_ignored(signal, target))
            return 0;
        // Classic signals do not add up: a second SIGTERM sent while one is pending vanishes with
        // its details. Realtime signals go on to get a record each.
        if (!is_realtime(signal) && target.pending_signals.has(signal))
            return 0;
        result = queue_record(signal, origin, target);
        // Returning before the bit is set means that a failed send leaves no trace of the signal
        // in the pending set.
        if (result)
            return result;
        target.pending_signals.add(signal);
        // A new signal can only turn the flag on, so no full recalculation is needed.
        if (!target.blocked_signals.has(signal))
            target.signal_pending = 1;
    }
    // An uninterruptible sleeper is left alone; the flag stays set for it to find later.
    if (target.state.has(task_state::interruptible) && target.signal_pending)
        wake_task(target);
    return 0;
}

int send_sig(int signal, task& target, bool privileged)
{
    return send_sig_info(signal, privileged ? sent_by_kernel : sent_by_user, target);
}

// Makes sure the target cannot ignore or block the signal, then sends it normally. Both changes
// outlast the signal: SIG_IGN stays replaced by the default and the signal stays unblocked. An
// installed handler is kept.
int force_sig_info(int signal, signal_origin origin, task& target)
{
    {
        irq_guard guard;
        if (!target.sig_handlers)
            return -ESRCH;
        signal_action& action = (*target.sig_handlers)[signal];
        if (action.sa_handler == SIG_IGN)
            action.sa_handler = SIG_DFL;
        target.blocked_signals.remove(signal);
        recalc_sigpending(target);
    }
    return send_sig_info(signal, origin, target);
}

int force_sig(int signal, task& target)
{
    return force_sig_info(signal, sent_by_kernel, target);
}

int kill_pg_info(int signal, signal_origin origin, pid_t pgrp)
{
    if (pgrp <= 0)
        return -EINVAL;
    return send_to_all(signal, origin, [&](const task& each) { return each.pgrp == pgrp; });
}

int kill_sl_info(int signal, signal_origin origin, pid_t session)
{
    if (session <= 0)
        return -EINVAL;
    // Reaches the leader of the session only, not its other members.
    return send_to_all(signal, origin,
                       [&](const task& each) { return each.session_leader && each.session == session; });
}

int kill_proc_info(int signal, signal_origin origin, pid_t pid)
{
    task* target = task_by_pid(pid);
    return target ? send_sig_info(signal, origin, *target) : -ESRCH;
}

// The pid selects the targets: 500 is that process, 0 the caller's own group, -1 every task but
// the caller and those with pid 1 or below, and -500 the group 500. The test for -1 must precede
// the one for groups.
int kill_by_pid_spec(int signal, signal_origin origin, pid_t pid)
{
    if (pid == 0)
        return kill_pg_info(signal, origin, current->pgrp);
    if (pid == -1) {
        int result = -ESRCH;
        bool any = false;
        for (task& each : all_tasks) {
            if (each.pid <= 1 || &each == current)
                continue;
            any = true;
            int error = send_sig_info(signal, origin, each);
            if (error && error != -EPERM)
                result = error;
        }
        // Here -ESRCH in result means that no error was noted. Refusals with -EPERM are passed
        // over, so they alone still give 0, while another error is returned even if some tasks got
        // the signal.
        return !any ? -ESRCH : result == -ESRCH ? 0 : result;
    }
    if (pid < -1) {
        // The most negative pid names no group.
        s64 group = -static_cast<s64>(pid);
        return group == static_cast<pid_t>(group) ? kill_pg_info(signal, origin, static_cast<pid_t>(group))
                                                  : -ESRCH;
    }
    return kill_proc_info(signal, origin, pid);
}

int kill_proc(pid_t pid, int signal, bool privileged)
{
    return kill_proc_info(signal, privileged ? sent_by_kernel : sent_by_user, pid);
}

int kill_pg(pid_t pgrp, int signal, bool privileged)
{
    return kill_pg_info(signal, privileged ? sent_by_kernel : sent_by_user, pgrp);
}

int kill_sl(pid_t session, int signal, bool privileged)
{
    return kill_sl_info(signal, privileged ? sent_by_kernel : sent_by_user, session);
}

// Reports a child's death or stop to its parent. The core flag is tested before the signal bits,
// because a status with a core dump carries a signal number too and would otherwise read as
// CLD_KILLED.
void notify_parent(task& child, int signal)
{
    signal_info info;
    info.si_signo = signal;
    if (child.state == task_state::zombie)
        info.si_code = child.exit_status & WCOREFLAG     ? CLD_DUMPED
                       : child.exit_status & WSIGNALMASK ? CLD_KILLED
                                                         : CLD_EXITED;
    else if (child.state == task_state::stopped)
        info.si_code = CLD_STOPPED;
    else {
        printk(KERN_DEBUG "eh? notify_parent with state %ld?\n", static_cast<long>(child.state.raw()));
        info.si_code = SI_KERNEL;
    }
    info.si_pid = child.pid;
    info.si_utime = child.user_ticks;
    info.si_stime = child.system_ticks;
    // The si_code is positive in each case above, so may_signal lets the signal through whatever
    // user ids child and parent have.
    send_sig_info(signal, info, *child.parent);
    // The wake-up is separate from the signal, since a parent may ignore or block the signal and
    // still be waiting for the child.
    __wake_up(child.parent->child_exit_wait, task_state::interruptible | task_state::exclusive);
}

// Takes the lowest-numbered pending signal outside the mask, fills in its details and returns its
// number, or 0 if there is none. The caller must hold interrupts off.
int dequeue_signal(const signal_set& mask, signal_info& info)
{
    task& self = *current;
    signal_set ready = self.pending_signals.without(mask);
    int signal = 0;
    // Bit 0 of word 0 is signal 1. Signal 34 is bit 1 of word 1: 1 * 32 + 1 + 1.
    for (int word = 0; word < signal_set::word_count && !signal; word++) {
        if (ready.words[word])
            signal = word * 32 + __builtin_ctz(ready.words[word]) + 1;
    }
    if (!signal) {
        // The addresses are compared, not the contents. Only with the task's own blocked set does
        // an empty result contradict the flag; with another mask, a signal left out by that mask
        // may rightly keep it set.
        if (&mask == &self.blocked_signals && self.signal_pending) {
            printk(KERN_CRIT "SIG: sigpending lied\n");
            self.signal_pending = 0;
        }
        return 0;
    }
    signal_queue* found = nullptr;
    bool another = false;
    // The search goes on past the first match to learn whether a second record exists, which
    // decides below if the pending bit stays.
    for (signal_queue& record : self.queued_signals) {
        if (record.info.si_signo != signal)
            continue;
        if (found) {
            another = true;
            break;
        }
        found = &record;
    }
    if (found) {
        self.queued_signals.remove(*found);
        info = found->info;
        free_record(*found);
    } else {
        info = plain_info(signal, SI_USER, 0, 0);
    }
    // With two records of one realtime signal, the first call takes the older record and keeps the
    // bit, and the second call clears it.
    if (!is_realtime(signal) || !another) {
        self.pending_signals.remove(signal);
        recalc_sigpending(self);
    }
    return signal;
}

// Removes a pending classic signal, of which there is at most one record. Realtime signals may
// have several behind one bit, so they are refused. The caller holds interrupts off and must call
// recalc_sigpending if this returns true.
bool rm_sig_from_queue(int signal, task& owner)
{
    if (is_realtime(signal)) {
        printk(KERN_CRIT "SIG: rm_sig_from_queue() doesn't support rt signals\n");
        return false;
    }
    if (!owner.pending_signals.has(signal))
        return false;
    owner.pending_signals.remove(signal);
    drop_records(owner, signal, false);
    return true;
}

void flush_signals(task& owner)
{
    irq_guard guard;
    owner.signal_pending = 0;
    owner.pending_signals = {};
    while (signal_queue* record = owner.queued_signals.pop_front())
        free_record(*record);
}

// Ignored signals stay ignored and caught ones go back to the default. The table is changed in
// place, so tasks that share it are affected too.
void reset_signal_handlers(task& owner)
{
    for (signal_action& action : owner.sig_handlers->actions) {
        if (action.sa_handler != SIG_IGN)
            action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        action.sa_mask = {};
    }
}

int change_signal_action(int signal, const signal_action* action, signal_action* old)
{
    // SIGKILL and SIGSTOP may be asked about, with a null action, but not changed.
    if (signal < 1 || signal > SIGRTMAX || (action && unblockable_signals.has(signal)))
        return -EINVAL;
    task& self = *current;
    irq_guard guard;
    signal_action& entry = (*self.sig_handlers)[signal];
    if (old)
        *old = entry;
    if (!action)
        return 0;
    entry = *action;
    entry.sa_mask = entry.sa_mask.without(unblockable_signals);
    // A signal that is now to be discarded must not linger from before, so its pending bit and
    // records go too, even if it is blocked.
    bool discards =
        entry.sa_handler == SIG_IGN || (entry.sa_handler == SIG_DFL && harmless_signals.has(signal));
    if (discards && self.pending_signals.has(signal)) {
        // A classic signal has at most one record, which goes with its bit.
        drop_records(self, signal, is_realtime(signal));
        self.pending_signals.remove(signal);
        recalc_sigpending(self);
    }
    return 0;
}

signal_stack current_signal_stack(uintptr_t user_sp)
{
    const task& self = *current;
    u32 state = self.altstack_size == 0 ? SS_DISABLE : on_signal_stack(user_sp) ? SS_ONSTACK : 0;
    return {self.altstack_base, self.altstack_size, state};
}

// The old setting is read before the new one is stored, so it is right even if both pointers name
// the same memory. If copying it out fails, the new stack stays in force.
int change_signal_stack(user_ptr<const signal_stack> stack, user_ptr<signal_stack> old, uintptr_t user_sp)
{
    signal_stack previous = current_signal_stack(user_sp);
    if (stack) {
        signal_stack wanted;
        if (copy_from_user(&wanted, stack, sizeof wanted))
            return -EFAULT;
        // The stack cannot be exchanged while the task is running on it.
        if (on_signal_stack(user_sp))
            return -EPERM;
        if (wanted.ss_flags > SS_DISABLE)
            return -EINVAL;
        // A disabled stack is stored as size 0, which current_signal_stack reports as SS_DISABLE.
        if (wanted.ss_flags == SS_DISABLE) {
            wanted.ss_sp = 0;
            wanted.ss_size = 0;
        } else if (wanted.ss_size < MINSIGSTKSZ) {
            return -ENOMEM;
        }
        current->altstack_base = wanted.ss_sp;
        current->altstack_size = wanted.ss_size;
    }
    if (old && copy_to_user(old, &previous, sizeof previous))
        return -EFAULT;
    return 0;
}

// Writes SIGRTMAX / 4 digits with the highest signals first, so signals 1 and 2 alone give a last
// digit of 3. The text needs room for a terminating zero as well; the result points at that zero,
// so a caller can append there.
char* sigset_to_hex(const signal_set& set, char* text)
{
    constexpr char digits[] = "0123456789abcdef";
    for (int nibble = SIGRTMAX / 4 - 1; nibble >= 0; nibble--)
        *text++ = digits[set.words[nibble / 8] >> (nibble % 8 * 4) & 0xf];
    *text = 0;
    return text;
}

void signals_init()
{
    if (!signal_queue_cache.create("signal_queue", {}))
        panic("signals_init(): cannot create signal_queue SLAB cache");
}

long sys_kill(pid_t pid, int signal)
{
    signal_info info = plain_info(signal, SI_USER, current->pid, current->uid);
    return kill_by_pid_spec(signal, info, pid);
}

long sys_sgetmask()
{
    return current->blocked_signals.words[0];
}

// Sets the whole blocked set from one word, so signals above 32 become unblocked.
long sys_ssetmask(u32 mask)
{
    return set_blocked_signals({{mask}}).words[0];
}

long sys_sigpending(user_ptr<u32> set)
{
    u32 word = (current->pending_signals & current->blocked_signals).words[0];
    return put_user(word, set);
}

namespace {

// Fills in the old set and applies the change with interrupts off, so no signal is judged against
// a half-changed set. An unknown how leaves the blocked set as it was.
int change_blocked(int how, const signal_set& set, signal_set& old)
{
    irq_guard guard;
    task& self = *current;
    old = self.blocked_signals;
    signal_set wanted = set.without(unblockable_signals);
    switch (how) {
    case SIG_BLOCK:
        self.blocked_signals = old | wanted;
        break;
    case SIG_UNBLOCK:
        self.blocked_signals = old.without(wanted);
        break;
    case SIG_SETMASK:
        self.blocked_signals = wanted;
        break;
    default:
        return -EINVAL;
    }
    recalc_sigpending(self);
    return 0;
}

} // namespace

long sys_sigprocmask(int how, user_ptr<const u32> set, user_ptr<u32> old)
{
    signal_set previous = current->blocked_signals;
    if (set) {
        u32 word;
        if (get_user(word, set))
            return -EFAULT;
        // The old call knows only the first 32 signals. Zeros in the upper words change nothing
        // for SIG_BLOCK and SIG_UNBLOCK, but SIG_SETMASK would unblock the higher signals, so it
        // takes their words from the current set.
        signal_set wanted = {{word}};
        if (how != SIG_SETMASK)
            wanted = wanted.without(unblockable_signals);
        else
            wanted = signal_set{{word, previous.words[1], previous.words[2], previous.words[3]}};
        if (int error = change_blocked(how, wanted, previous))
            return error;
    }
    if (old && put_user(previous.words[0], old))
        return -EFAULT;
    return 0;
}

long sys_rt_sigprocmask(int how, user_ptr<const signal_set> set, user_ptr<signal_set> old, size_t set_size)
{
    if (set_size != user_set_size)
        return -EINVAL;
    signal_set previous = current->blocked_signals;
    if (set) {
        signal_set wanted;
        if (copy_from_user(&wanted, set, sizeof wanted))
            return -EFAULT;
        if (int error = change_blocked(how, wanted, previous))
            return error;
    }
    if (old && copy_to_user(old, &previous, sizeof previous))
        return -EFAULT;
    return 0;
}

long sys_rt_sigpending(user_ptr<signal_set> set, size_t set_size)
{
    if (set_size != user_set_size)
        return -EINVAL;
    // Only signals held back by blocking are reported, not those about to be delivered.
    signal_set pending = current->pending_signals & current->blocked_signals;
    return copy_to_user(set, &pending, sizeof pending) ? -EFAULT : 0;
}

long sys_rt_sigaction(int signal, user_ptr<const signal_action> action, user_ptr<signal_action> old,
                      size_t set_size)
{
    if (set_size != user_set_size)
        return -EINVAL;
    // User memory is copied to and from these locals, outside change_signal_action, because such a
    // copy may fault and sleep while that function holds interrupts off.
    signal_action wanted, previous;
    if (action && copy_from_user(&wanted, action, sizeof wanted))
        return -EFAULT;
    if (int error = change_signal_action(signal, action ? &wanted : nullptr, old ? &previous : nullptr))
        return error;
    if (old && copy_to_user(old, &previous, sizeof previous))
        return -EFAULT;
    return 0;
}

long sys_rt_sigqueueinfo(pid_t pid, int signal, user_ptr<const signal_info> record)
{
    signal_info info;
    if (copy_from_user(&info, record, sizeof info))
        return -EFAULT;
    if (info.si_code >= 0)
        return -EPERM;
    task* target = task_by_pid(pid);
    if (!target)
        return -ESRCH;
    // The number in the caller's record is overwritten, so that the record and the pending bit
    // name the same signal.
    info.si_signo = signal;
    return send_sig_info(signal, info, *target);
}

// The awaited signals are let in while the task sleeps, but senders still treat them as blocked: one whose
// default is to be ignored would otherwise be dropped before it could end the wait.
long sys_rt_sigtimedwait(user_ptr<const signal_set> set, user_ptr<signal_info> record,
                         user_ptr<const timespec> timeout, size_t set_size)
{
    if (set_size != user_set_size)
        return -EINVAL;
    signal_set awaited;
    if (copy_from_user(&awaited, set, sizeof awaited))
        return -EFAULT;
    awaited = awaited.without(unblockable_signals);
    // dequeue_signal takes a set to leave out, hence the complement. SIGKILL and SIGSTOP were
    // removed from the awaited set and so are never collected here.
    signal_set mask = ~awaited;

    long ticks = MAX_SCHEDULE_TIMEOUT;
    if (timeout) {
        timespec limit;
        if (copy_from_user(&limit, timeout, sizeof limit))
            return -EFAULT;
        // The unsigned comparison refuses negative nanoseconds along with those of a full second
        // or more.
        if (static_cast<unsigned long>(limit.tv_nsec) >= static_cast<unsigned long>(nsec_per_second) ||
            limit.tv_sec < 0)
            return -EINVAL;
        ticks = timeout_ticks(limit);
    }

    task& self = *current;
    signal_info info;
    // Interrupts stay off from this first look until the awaited signals are unblocked. A signal
    // sent in between could otherwise be left pending as blocked, without ending the sleep.
    irq_disable();
    int signal = dequeue_signal(mask, info);
    if (!signal) {
        signal_set blocked = self.blocked_signals;
        self.blocked_signals = blocked.without(awaited);
        self.awaited_signals = blocked & awaited;
        recalc_sigpending(self);
        irq_enable();
        ticks = sleep_ticks(ticks, task_state::interruptible);
        irq_disable();
        signal = dequeue_signal(mask, info);
        // The original blocked set comes back before interrupts do, whether or not a signal was
        // found.
        self.blocked_signals = blocked;
        self.awaited_signals = {};
        recalc_sigpending(self);
    }
    irq_enable();

    if (signal) {
        if (record && copy_to_user(record, &info, sizeof info))
            return -EFAULT;
        return signal;
    }
    // Ticks left over mean that something other than the time limit ended the sleep; none left
    // means that time ran out.
    return ticks ? -EINTR : -EAGAIN;
}
