// The task record, and the table of all tasks.
//
// Every process and kernel thread is one `task`, at the bottom of the 8 KB block that is also its kernel
// stack. The table and the family links change only in process context, with interrupts off, so a walk
// that does not sleep needs no lock.
#pragma once

#include <asm/current.h>
#include <asm/thread_state.h>
#include <kavro/abi/resource.h>
#include <kavro/abi/sched.h>
#include <kavro/abi/signal.h>
#include <kavro/abi/system.h>
#include <kavro/core/semaphore.h>
#include <kavro/core/timer.h>

struct binfmt;
struct exception_frame;
struct files_table;
struct fs_context;
struct mm_struct;
struct signal_handlers;
struct uid_entry;

enum class task_flag : u32 {
    exiting = 0x4,
    traced = 0x10,
    trace_syscalls = 0x20,
    forked_no_exec = 0x40,
    used_privilege = 0x100,
    dumping_core = 0x200,
    killed_by_signal = 0x400,
    memory_reserves = 0x800, // may dip into them: it is freeing memory
    vfork_child = 0x1000,    // its parent still waits for it
};
FLAG_ENUM(task_flag);

inline constexpr int default_quantum = 20;
inline constexpr size_t command_name_size = 16;

struct signal_queue {
    list_link link = {};
    signal_info info = {};
};

struct task {
    // The exception paths read these.
    ::flags<task_state> state = {};
    ::flags<task_flag> flags = {};
    int signal_pending = 0; // a signal that is not blocked
    struct exec_domain* exec_domain = nullptr;
    int resched_needed = 0;

    // Scheduling
    int time_slice = 0;            // ticks left of its share
    int quantum = default_quantum; // ticks added at each refill
    int sched_policy = SCHED_OTHER;
    int realtime_priority = 0;
    mm_struct* mm = nullptr;         // none for a kernel thread,
    mm_struct* running_mm = nullptr; // which borrows that of the task before it
    list_link runqueue_link = {};
    const void* wait_channel = nullptr; // who last called the scheduler; for `sleep_on`, the queue

    // The program
    binfmt* binary_format = nullptr;
    int exit_status = 0; // also the signal that stopped it, until that is reported
    int exit_notify_signal = 0;
    int parent_death_signal = 0;
    u32 personality = 0;
    bool may_dump_core = false;
    bool has_execed = false;
    bool swappable = false;
    bool used_fpu = false;
    u32 parent_exec_count = 0; // the parent's `exec_count` when this task was created
    u32 exec_count = 0;
    char command_name[command_name_size] = {};

    // Identifiers and family
    pid_t pid = 0;
    pid_t pgrp = 0;
    pid_t old_tty_pgrp = 0; // of a session leader whose terminal went away
    pid_t session = 0;
    bool session_leader = false;
    list_link all_link = {};
    hash_link pid_link = {};
    task* real_parent = nullptr;
    task* parent = nullptr; // the tracer, while there is one
    list_link sibling_link = {};
    list<task, &task::sibling_link> children = {}; // by `parent`, the youngest first
    wait_queue child_exit_wait = {};
    semaphore* vfork_done = nullptr; // of a vfork child: where its creator sleeps

    // Interval timers, in ticks. While the real one is armed its count is the timer's expiry.
    u32 itimer_real_left = 0;
    u32 itimer_prof_left = 0;
    u32 itimer_virt_left = 0;
    u32 itimer_real_interval = 0;
    u32 itimer_prof_interval = 0;
    u32 itimer_virt_interval = 0;
    kernel_timer itimer_real_timer = {};

    // Accounts; those of children count the ones that were waited for.
    clock_t user_ticks = 0;
    clock_t system_ticks = 0;
    clock_t child_user_ticks = 0;
    clock_t child_system_ticks = 0;
    u32 start_jiffies = 0;
    clock_t cpu_user_ticks = 0;
    clock_t cpu_system_ticks = 0;
    u32 minor_faults = 0;
    u32 major_faults = 0;
    u32 swap_outs = 0;
    u32 child_minor_faults = 0;
    u32 child_major_faults = 0;
    u32 child_swap_outs = 0;

    // Credentials and limits
    uid_t uid = 0, euid = 0, suid = 0, fsuid = 0;
    gid_t gid = 0, egid = 0, sgid = 0, fsgid = 0;
    int group_count = 0;
    gid_t groups[NGROUPS_MAX] = {};
    u32 caps_effective = 0;
    u32 caps_inheritable = 0;
    u32 caps_permitted = 0;
    bool keep_caps = false;
    struct uid_entry* uid_entry = nullptr;
    rlimit rlimits[RLIM_NLIMITS] = {};

    // What it holds. Exit and exec change these pointers under `exit_lock`, which other readers take.
    int symlink_depth = 0;
    struct tty* tty = nullptr;
    thread_state thread = {};
    fs_context* fs = nullptr;
    files_table* files = nullptr;
    signal_handlers* sig_handlers = nullptr;
    semaphore exit_lock = {};

    // Signals, changed with interrupts off
    signal_set pending_signals = {};
    signal_set blocked_signals = {};
    signal_set awaited_signals = {}; // blocked ones that rt_sigtimedwait lets in while it sleeps
    list<signal_queue, &signal_queue::link> queued_signals = {};
    uintptr_t altstack_base = 0;
    size_t altstack_size = 0;

    task* youngest_child() const { return children.first(); }
    task* younger_sibling() const { return parent->children.prev(*this); }
    task* older_sibling() const { return parent->children.next(*this); }
};

inline constexpr unsigned task_block_order = 1;
inline constexpr size_t task_block_size = 8 * KB;

// A task's block: its record at the start, its kernel stack growing down from the end. The block begins
// as zeros, and the record is made in it.
union alignas(task_block_size) task_union {
    u8 block[task_block_size] = {};
    task record;
};

// The first task, pid 0, which becomes the idle task. Its record is made by `make_idle_task` before any
// other code runs, so that the block takes no room in the image.
extern task_union init_task_union;
void make_idle_task();
inline constexpr task& idle_task = init_task_union.record;

// Every task but the idle task, the oldest first.
extern list<task, &task::all_link> all_tasks;

extern int thread_count; // the length of `all_tasks`
extern int thread_limit;
extern u32 fork_count;
extern pid_t last_pid;

inline constexpr pid_t init_pid = 1;

task* task_by_pid(pid_t pid);

// Makes the task the youngest child of a new `parent`.
void reparent_task(task& child, task& parent);

// A reference keeps the block from being freed, not the task from exiting or being reaped.
void ref_acquire(task& held);
void ref_release(task& held);

inline bool signal_pending()
{
    return read_once(current->signal_pending);
}

// In force before whatever the caller tests next.
inline void set_current_state(flags<task_state> state)
{
    compiler_barrier();
    current->state = state;
    compiler_barrier();
}

inline u32 current_limit(unsigned resource)
{
    return current->rlimits[resource].rlim_cur;
}

// Creation and exit

// The child's pid or an error. `frame` is the caller's, from which the child will resume.
long create_process(u32 clone_flags, uintptr_t user_stack, exception_frame& frame);

// `status` is the word that wait will report.
[[noreturn]] void exit_process(int status);

// Each drops the task's share of one resource.
void exit_mm(task& owner);
void exit_files(task& owner);
void exit_fs(task& owner);
void exit_sighand(task& owner);

// For a task that is giving up its address space: lets its creator go on, if that waits in vfork.
void release_vfork_parent();

// For a kernel thread: drops the address space and the directories that it was born with.
void daemonize();

// For a kernel thread that runs for the system's life: it joins init's session and group under its own
// name, and blocks every signal but those it heeds.
void become_daemon(const char* name, const signal_set& heeded);

// An empty address space with one user; null without memory.
mm_struct* alloc_mm();
void drop_mm_user(mm_struct& mm);

// Drops one `ref_count`; the last destroys the record.
void drop_mm_reference(mm_struct& mm);
void destroy_mm(mm_struct& mm);

// Adopts the children of tasks that exit.
extern task* orphan_reaper;

// The session of the group, or else of the task with that pid; -1 when there is neither.
pid_t find_pgrp_session(pid_t pgrp);

// Whether no member has a parent that is in the group's session but outside the group.
bool pgrp_is_orphaned(pid_t pgrp);
bool pgrp_becomes_orphaned(pid_t pgrp, const task* ignored);

// Another task's memory. The first gives the bytes moved; the others give -EIO in place of 0, or -EFAULT.
size_t process_vm_access(task& target, uintptr_t address, void* buffer, size_t length, bool write);
long tracee_read_into_user(task& target, uintptr_t from, user_ptr<void> to, size_t length);
long tracee_write_from_user(task& target, user_ptr<const void> from, uintptr_t to, size_t length);

// Start-up
void process_limits_init(size_t memory_pages);
void files_cache_init();
