// The calls about the system as a whole and about a task's limits and usage: names, limits, usage and
// times, the file-creation mask, prctl, priorities, reboot and the system statistics.
#include "process.h"
#include <asm/machine.h>
#include <asm/memory_info.h>
#include <asm/uaccess.h>
#include <kavro/abi/stat.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/syscalls.h>
#include <kavro/core/system.h>
#include <kavro/core/time.h>
#include <kavro/core/unconfigured.h>
#include <kavro/lib/string.h>
#include <kavro/memory/swap.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/superblock.h>
#include <kavro/vfs/syscalls.h>

// Answers calls that read or change kernel-wide records and fields of tasks, and takes the machine
// down. The calls check capability and range before they change anything, and return a negative
// errno when a check or a user copy fails. Both name setters go through set_uts_field, under the
// semaphore that sys_uname reads with. Each path to a stop or restart runs reboot_notifier_chain
// before the machine routine, but only sync_and_halt ends the programs and writes the volumes out
// first. The sysctl and IPC entries at the end do no work.
constinit utsname system_utsname = {
    .sysname = "Kavro",
    .nodename = "(none)",
    .release = KAVRO_RELEASE,
    .version = KAVRO_VERSION,
    .machine = "mips",
    .domainname = "(none)",
};
// Held for writing while a name changes and for reading while the whole record is copied out, so
// that a reader never gets half of a new name.
constinit rw_semaphore uts_sem = {};

namespace {

// One byte of the field is kept for the closing null.
constexpr size_t max_name_length = UTS_FIELD_SIZE - 1;

constexpr u32 max_open_files = 0x100000;
constexpr size_t max_restart_command = 255;

constinit notifier_chain reboot_notifier_chain;
// Chooses what handle_reboot_key does: restart at once, or leave it to init. REBOOT_KEY_ON and
// REBOOT_KEY_OFF switch it.
constinit bool ctrl_alt_del_enabled = true;

// Taking the field as an array reference ties it to UTS_FIELD_SIZE, the size that the length check
// relies on.
long set_uts_field(char (&field)[UTS_FIELD_SIZE], user_ptr<const char> name, size_t length)
{
    if (!capable(capability::sys_admin))
        return -EPERM;
    if (length > max_name_length)
        return -EINVAL;
    write_guard guard(uts_sem);
    if (copy_from_user(field, name, length))
        return -EFAULT;
    // The caller passes a length and no terminator, so the null is added here. With the longest
    // length allowed it lands in the last byte of the field.
    field[length] = 0;
    return 0;
}

// Whether (which, who) picks the task.
bool selected(const task& each, int which, int who)
{
    // The task with pid 0 is never picked, whatever the other two arguments say.
    if (each.pid == 0)
        return false;
    switch (which) {
    case PRIO_PROCESS:
        // A `who` of 0 stands for the caller: here its own task, below its process group or its
        // real uid.
        return who ? each.pid == who : &each == current;
    case PRIO_PGRP:
        return each.pgrp == (who ? who : current->pgrp);
    case PRIO_USER:
        return each.uid == static_cast<uid_t>(who ? who : current->uid);
    default:
        return false;
    }
}

bool valid_which(int which)
{
    return which == PRIO_PROCESS || which == PRIO_PGRP || which == PRIO_USER;
}

constexpr long msec_per_second = 1000;
// Multiplied before it is divided, so that a part of a second is not lost: 2500 ms at an HZ of 100
// would give 250 ticks.
constexpr long grace_ticks = SHUTDOWN_GRACE_MS * HZ / msec_per_second;
// After SIGKILL a program ends when it next runs, or when the disk it waits for answers.
constexpr long programs_end_within = 5 * HZ;

// Whether a program other than init and the caller may still hold files. One that is exiting has let go
// of its memory before its files, so it counts until it is a zombie.
bool programs_remain()
{
    for (task& each : all_tasks)
        if (each.pid > init_pid && &each != current && !each.state.has(task_state::zombie) &&
            (each.mm || each.flags.has(task_flag::exiting)))
            return true;
    return false;
}

// Tells whether they have all ended within so many ticks.
bool programs_ended_within(long ticks)
{
    // The check comes before the count, so a limit of 0 still looks once, and programs that are
    // already gone cost no wait. Each round sleeps one tick, so the caller must be able to sleep.
    for (; programs_remain(); ticks--) {
        if (ticks <= 0)
            return false;
        sleep_ticks(1);
    }
    return true;
}

// As init's shutdown ends them, through the kill call's own walk over every task but init and the caller;
// kernel threads keep every signal blocked. A program that is still there at the end keeps its files, and
// the volume that they are on is named when it cannot be made read-only.
void end_programs()
{
    kill_by_pid_spec(SIGTERM, sent_by_kernel, -1);
    if (programs_ended_within(grace_ticks))
        return;
    // Only reached when something outlived the grace period. The second wait has a limit too, so a
    // program stuck on a disk cannot hold up the shutdown for ever.
    kill_by_pid_spec(SIGKILL, sent_by_kernel, -1);
    programs_ended_within(programs_end_within);
}

// The notifiers run while the machine still works. If `stop` returns, the calling task exits,
// which is what keeps the promise of noreturn.
[[noreturn]] void stop_machine(u32 event, const char* message, void (*stop)())
{
    notifier_call_chain(reboot_notifier_chain, event, nullptr);
    printk("%s", message);
    stop();
    exit_process(0);
}

} // namespace

long sys_uname(user_ptr<utsname> names)
{
    read_guard guard(uts_sem);
    return copy_to_user(names, &system_utsname, sizeof system_utsname) ? -EFAULT : 0;
}

long sys_sethostname(user_ptr<const char> name, size_t length)
{
    return set_uts_field(system_utsname.nodename, name, length);
}

long sys_setdomainname(user_ptr<const char> name, size_t length)
{
    return set_uts_field(system_utsname.domainname, name, length);
}

// The resource is compared unsigned, so that a negative one is refused.
long sys_getrlimit(unsigned resource, user_ptr<rlimit> limit)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    // Copies out the limit of the calling task; the index has just been checked, so it stays
    // inside the array.
    return copy_to_user(limit, &current->rlimits[resource], sizeof(rlimit)) ? -EFAULT : 0;
}

long sys_setrlimit(unsigned resource, user_ptr<const rlimit> limit)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    rlimit wanted;
    if (copy_from_user(&wanted, limit, sizeof wanted))
        return -EFAULT;
    rlimit& old = current->rlimits[resource];
    // Without the capability both values must stay within the present hard limit. Lowering the
    // hard limit is therefore one-way: from 100 down to 80 is allowed, but going back to 90 is
    // refused.
    if ((wanted.rlim_cur > old.rlim_max || wanted.rlim_max > old.rlim_max) &&
        !capable(capability::sys_resource))
        return -EPERM;
    // This ceiling of 1048576 descriptors holds even for a caller with the capability.
    if (resource == RLIMIT_NOFILE && (wanted.rlim_cur > max_open_files || wanted.rlim_max > max_open_files))
        return -EPERM;
    old = wanted;
    return 0;
}

timeval ticks_to_usage_time(clock_t ticks)
{
    // Taken as unsigned, so that a count past the signed range does not give a negative time. The
    // remainder becomes microseconds: at an HZ of 100, 250 ticks are 2 seconds and 50 ticks' worth
    // of microseconds.
    u32 count = ticks;
    return {static_cast<time_t>(count / HZ), static_cast<long>(count % HZ * usec_per_jiffy)};
}

// Each test excludes one side, so a `who` that is neither RUSAGE_SELF nor RUSAGE_CHILDREN adds the
// task and its children together. sys_getrusage refuses such a value, which leaves the sum to
// callers inside the kernel.
int fill_rusage(const task& owner, int who, user_ptr<rusage> record)
{
    rusage usage;
    clock_t user = 0, system = 0;
    if (who != RUSAGE_CHILDREN) {
        user += owner.user_ticks;
        system += owner.system_ticks;
        usage.ru_minflt += owner.minor_faults;
        usage.ru_majflt += owner.major_faults;
        usage.ru_nswap += owner.swap_outs;
    }
    if (who != RUSAGE_SELF) {
        user += owner.child_user_ticks;
        system += owner.child_system_ticks;
        usage.ru_minflt += owner.child_minor_faults;
        usage.ru_majflt += owner.child_major_faults;
        usage.ru_nswap += owner.child_swap_outs;
    }
    usage.ru_utime = ticks_to_usage_time(user);
    usage.ru_stime = ticks_to_usage_time(system);
    return copy_to_user(record, &usage, sizeof usage) ? -EFAULT : 0;
}

long sys_getrusage(int who, user_ptr<rusage> usage)
{
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN)
        return -EINVAL;
    return fill_rusage(*current, who, usage);
}

long sys_times(user_ptr<tms> times)
{
    // A null pointer is allowed: the caller then gets only the tick count that is returned.
    if (times) {
        tms record{current->user_ticks, current->system_ticks, current->child_user_ticks,
                   current->child_system_ticks};
        if (copy_to_user(times, &record, sizeof record))
            return -EFAULT;
    }
    return jiffies;
}

long sys_umask(mode_t mask)
{
    irq_guard guard;
    mode_t old = current->fs->umask;
    // Only the permission bits are kept; other bits in the argument are dropped without an error.
    current->fs->umask = mask & S_IRWXUGO;
    return old;
}

// The signal is compared unsigned, so that a negative one is refused, and one that is never sent is
// refused too: the parent's death would not deliver it.
long sys_prctl(int option, u32 argument)
{
    task& self = *current;
    switch (option) {
    case PR_SET_PDEATHSIG:
        if (argument > last_sendable_signal)
            return -EINVAL;
        self.parent_death_signal = static_cast<int>(argument);
        return 0;
    case PR_GET_PDEATHSIG:
        // Here the argument is a user address to write to, while the other two queries hand their
        // value back as the result of the call.
        return put_user(self.parent_death_signal, user_ptr<int>(argument));
    case PR_GET_DUMPABLE:
        return self.may_dump_core;
    case PR_SET_DUMPABLE:
        // The flag takes only 0 or 1, and the unsigned compare refuses negative values as well.
        if (argument > 1)
            return -EINVAL;
        self.may_dump_core = argument;
        return 0;
    case PR_GET_KEEPCAPS:
        return self.keep_caps;
    case PR_SET_KEEPCAPS:
        if (argument > 1)
            return -EINVAL;
        self.keep_caps = argument;
        return 0;
    default:
        return -EINVAL;
    }
}

long sys_setpriority(int which, int who, int niceness)
{
    if (!valid_which(which))
        return -EINVAL;
    constexpr int most_nice = 20;
    // Limits the magnitude to 20 before any negation, so the most negative int is never negated. A
    // niceness of 35 counts as 20, and -5 gives 5.
    int magnitude = niceness < -most_nice || niceness > most_nice ? most_nice
                    : niceness < 0                                ? -niceness
                                                                  : niceness;
    // Niceness is stored as a quantum: -5 gives five more than the default and 5 gives five less.
    // The floor of 1 keeps a very nice task from ending up with no time at all.
    int quantum = niceness < 0 ? default_quantum + magnitude : max(default_quantum - magnitude, 1);
    // Stays ESRCH if no task matches. The first task that the caller may change clears it, but a
    // refusal is kept even when other tasks are changed, so an error can come with part of the
    // work done.
    int error = ESRCH;
    for (task& each : all_tasks) {
        if (!selected(each, which, who))
            continue;
        // The target's real uid must equal the caller's effective or real uid, unless the caller
        // has the capability.
        if (each.uid != current->euid && each.uid != current->uid && !capable(capability::sys_nice)) {
            error = EPERM;
            continue;
        }
        if (error == ESRCH)
            error = 0;
        // Only a larger quantum than the task has now needs the capability; the same or a smaller
        // one is open to its owner.
        if (quantum > each.quantum && !capable(capability::sys_nice)) {
            error = EACCES;
            continue;
        }
        each.quantum = quantum;
    }
    return -error;
}

long sys_getpriority(int which, int who)
{
    if (!valid_which(which))
        return -EINVAL;
    // Starts below any quantum that sys_setpriority stores, since those are at least 1, so the
    // first match replaces it. The result is the largest quantum among the matches, not a
    // niceness.
    long highest = -ESRCH;
    for (task& each : all_tasks) {
        if (selected(each, which, who) && each.quantum > highest)
            highest = each.quantum;
    }
    return highest;
}

long sys_reboot(u32 guard, u32 companion, u32 command, user_ptr<const char> argument)
{
    if (!capable(capability::sys_boot))
        return -EPERM;
    // The guard must match and the companion must be one of three values, so that a stray call
    // does not bring the machine down.
    if (guard != REBOOT_GUARD || (companion != REBOOT_COMPANION_1 && companion != REBOOT_COMPANION_2 &&
                                  companion != REBOOT_COMPANION_3))
        return -EINVAL;
    switch (command) {
    case REBOOT_RESTART:
        notifier_call_chain(reboot_notifier_chain, reboot_event_restart, nullptr);
        printk(KERN_EMERG "Restarting system.\n");
        machine_restart(nullptr);
        return 0;
    case REBOOT_HALT:
        // Needs no break: stop_machine does not return, and the same goes for the power-off case
        // below.
        stop_machine(reboot_event_halt, KERN_EMERG "System halted.\n", machine_halt);
    case REBOOT_POWER_OFF:
        stop_machine(reboot_event_power_off, KERN_EMERG "Power down.\n", machine_power_off);
    case REBOOT_KEY_ON:
        ctrl_alt_del_enabled = true;
        return 0;
    case REBOOT_KEY_OFF:
        ctrl_alt_del_enabled = false;
        return 0;
    case REBOOT_RESTART_WITH_COMMAND: {
        char text[max_restart_command + 1];
        // The command is copied before the notifiers run, so a bad pointer fails while nothing has
        // been told of a restart. At most 255 bytes come in, which leaves the last of the 256 for
        // the null.
        long length = strncpy_from_user(text, argument, max_restart_command);
        if (length < 0)
            return -EFAULT;
        text[length] = 0;
        notifier_call_chain(reboot_notifier_chain, reboot_event_restart, text);
        printk(KERN_EMERG "Restarting system with command '%s'.\n", text);
        machine_restart(text);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

// Init is told first, so that it starts nothing in place of the programs that end.
void sync_and_halt()
{
    // The order matters: programs end before the sync so that their last writes are included, and
    // the volumes become read-only after it. The wait for the programs sleeps, so this needs
    // process context.
    kill_proc(init_pid, SIGPWR, true);
    end_programs();
    sys_sync();
    remount_volumes_read_only();
    stop_machine(reboot_event_halt, KERN_EMERG "System halted.\n", machine_halt);
}

void handle_reboot_key()
{
    if (ctrl_alt_del_enabled) {
        notifier_call_chain(reboot_notifier_chain, reboot_event_restart, nullptr);
        machine_restart(nullptr);
    } else {
        // With the key switched off, init gets SIGINT and decides for itself what to do.
        kill_proc(init_pid, SIGINT, true);
    }
}

int register_reboot_notifier(notifier_block& block)
{
    return notifier_chain_register(reboot_notifier_chain, block);
}

int unregister_reboot_notifier(notifier_block& block)
{
    return notifier_chain_unregister(reboot_notifier_chain, block);
}

long sys_sysinfo(user_ptr<system_info> record)
{
    // Zeroed first, so that a field which nothing below fills reads as 0 and not as stack
    // contents.
    system_info info = {};
    {
        // Keeps the tick out, so that the uptime, the loads and the count belong to one moment.
        // The memory and swap figures are gathered after it.
        irq_guard guard;
        info.uptime = jiffies / HZ;
        for (int i = 0; i < 3; i++)
            info.loads[i] = load_averages[i] << (SI_LOAD_SHIFT - load_fraction_bits);
        info.procs = static_cast<u16>(thread_count - 1);
    }
    si_meminfo(info);
    count_swap_pages(info);
    return copy_to_user(record, &info, sizeof info) ? -EFAULT : 0;
}

long sys_sysctl()
{
    return -ENOSYS;
}

long sys_acct()
{
    return -ENOSYS;
}

// Callers get a null handle, and unregister_sysctl_table ignores what it is given, so a register
// and unregister pair has no effect.
sysctl_table_header* register_sysctl_table(sysctl_table*, int)
{
    return nullptr;
}

void unregister_sysctl_table(sysctl_table_header*) {}

// The variadic list lets one body stand for handlers whose parameters differ after the table.
#define UNCONFIGURED_SYSCTL(name)                                                                            \
    int name(sysctl_table*, ...)                                                                             \
    {                                                                                                        \
        return -ENOSYS;                                                                                      \
    }

UNCONFIGURED_SYSCTL(sysctl_string)
UNCONFIGURED_SYSCTL(sysctl_intvec)
UNCONFIGURED_SYSCTL(sysctl_jiffies)
UNCONFIGURED_SYSCTL(proc_dostring)
UNCONFIGURED_SYSCTL(proc_dointvec)
UNCONFIGURED_SYSCTL(proc_dointvec_minmax)
UNCONFIGURED_SYSCTL(proc_dointvec_jiffies)
UNCONFIGURED_SYSCTL(proc_doulongvec_minmax)
UNCONFIGURED_SYSCTL(proc_doulongvec_ms_jiffies_minmax)

#define UNCONFIGURED_IPC(name)                                                                               \
    long name()                                                                                              \
    {                                                                                                        \
        return -ENOSYS;                                                                                      \
    }

UNCONFIGURED_IPC(sys_semget)
UNCONFIGURED_IPC(sys_semop)
UNCONFIGURED_IPC(sys_semctl)
UNCONFIGURED_IPC(sys_msgget)
UNCONFIGURED_IPC(sys_msgsnd)
UNCONFIGURED_IPC(sys_msgrcv)
UNCONFIGURED_IPC(sys_msgctl)
UNCONFIGURED_IPC(sys_shmget)
UNCONFIGURED_IPC(sys_shmat)
UNCONFIGURED_IPC(sys_shmdt)
UNCONFIGURED_IPC(sys_shmctl)
