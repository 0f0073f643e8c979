// The table of tasks: the first task, the list of all the others, the pid hash, pid allocation and the
// per-user task counts.
//
// The list, the chains, the family links and the counts change with interrupts off and only in process
// context, so a walk that does not sleep needs no lock.
#include "process.h"
#include <kavro/abi/errno.h>
#include <kavro/core/capability.h>
#include <kavro/core/exec_domain.h>
#include <kavro/core/log.h>
#include <kavro/core/signal.h>
#include <kavro/core/time.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/files_table.h>

namespace {

constexpr size_t pid_hash_size = 1024;
constexpr size_t uid_hash_size = 256;
constexpr pid_t pid_limit = 32768;
constexpr pid_t first_recycled_pid = 300;

constexpr u32 initial_caps = ~(1u << to_underlying(capability::setpcap));
constexpr u32 stack_limit = 8 * MB;
constexpr u32 open_files_limit = 1024;

hash_chain<task, &task::pid_link> pidhash[pid_hash_size];
uid_entry* uid_hash_table[uid_hash_size];
constinit object_cache<uid_entry> uid_entry_cache;

pid_t pid_scan_limit = pid_limit;

// The directories and descriptors that the first task starts with, and kernel threads share.
constinit fs_context init_fs_context;
constinit files_table init_files_table;

auto& pid_chain(pid_t pid)
{
    return pidhash[((pid >> 8) ^ pid) & (pid_hash_size - 1)];
}

auto& uid_chain(uid_t uid)
{
    s32 value = static_cast<s32>(uid);
    return uid_hash_table[((value >> 8) ^ value) & (uid_hash_size - 1)];
}

uid_entry* find_uid_entry(uid_t uid)
{
    for (uid_entry* entry = uid_chain(uid); entry; entry = entry->hash_next) {
        if (entry->uid == uid)
            return entry;
    }
    return nullptr;
}

void link_uid_entry(uid_entry& entry)
{
    uid_entry*& head = uid_chain(entry.uid);
    entry.hash_next = head;
    entry.hash_pprev = &head;
    if (head)
        head->hash_pprev = &entry.hash_next;
    head = &entry;
}

void unlink_uid_entry(uid_entry& entry)
{
    *entry.hash_pprev = entry.hash_next;
    if (entry.hash_next)
        entry.hash_next->hash_pprev = entry.hash_pprev;
}

} // namespace

constinit task_union init_task_union;

// Its timer's data stays null; the scheduler makes it its own parent.
BOOT_CODE void make_idle_task()
{
    new (&init_task_union.record) task{
        .exec_domain = &native_exec_domain,
        .time_slice = default_quantum,
        .running_mm = &init_mm,
        .command_name = "swapper",
        .itimer_real_timer = {.function = calling<itimer_real_expired>},
        .caps_effective = initial_caps,
        .caps_inheritable = initial_caps,
        .caps_permitted = ~0u,
        .rlimits = {{},
                    {},
                    {},
                    {stack_limit, RLIM_INFINITY},
                    {0, RLIM_INFINITY},
                    {open_files_limit, open_files_limit},
                    {},
                    {},
                    {0, 0},
                    {}},
        .fs = &init_fs_context,
        .files = &init_files_table,
        .sig_handlers = &init_signal_handlers,
    };
}

constinit list<task, &task::all_link> all_tasks;
int thread_count;
int thread_limit;
u32 fork_count;
pid_t last_pid;

task* task_by_pid(pid_t pid)
{
    for (task& candidate : pid_chain(pid)) {
        if (candidate.pid == pid)
            return &candidate;
    }
    return nullptr;
}

void link_task(task& child)
{
    irq_guard guard;
    all_tasks.push_back(child);
    child.parent->children.push_front(child);
    pid_chain(child.pid).push_front(child);
    thread_count++;
}

void unlink_task(task& gone)
{
    irq_guard guard;
    all_tasks.remove(gone);
    hash_chain<task, &task::pid_link>::remove(gone);
    list<task, &task::sibling_link>::remove(gone);
    thread_count--;
}

void reparent_task(task& child, task& parent)
{
    irq_guard guard;
    list<task, &task::sibling_link>::remove(child);
    child.parent = &parent;
    parent.children.push_front(child);
}

// Numbers from `last_pid` up to `pid_scan_limit` are known to be free; past that, the table is scanned
// for the next number that no task uses as a pid, group or session, and for the next one that some does.
pid_t allocate_pid(u32 clone_flags)
{
    if (clone_flags & CLONE_PID)
        return current->pid;
    if (++last_pid >= pid_limit)
        last_pid = first_recycled_pid;
    else if (last_pid < pid_scan_limit)
        return last_pid;

    pid_scan_limit = pid_limit;
    for (bool clash = true; clash;) {
        clash = false;
        for (task& other : all_tasks) {
            if (other.pid == last_pid || other.pgrp == last_pid || other.session == last_pid) {
                if (++last_pid >= pid_scan_limit) {
                    if (last_pid >= pid_limit)
                        last_pid = first_recycled_pid;
                    pid_scan_limit = pid_limit;
                }
                clash = true;
                break;
            }
            const pid_t uses[] = {other.pid, other.pgrp, other.session};
            for (pid_t used : uses) {
                if (used > last_pid && used < pid_scan_limit)
                    pid_scan_limit = used;
            }
        }
    }
    return last_pid;
}

int alloc_uid_entry(task& owner)
{
    uid_t uid = owner.uid;
    uid_entry* entry;
    {
        irq_guard guard;
        entry = find_uid_entry(uid);
        if (entry)
            entry->count++;
    }
    if (!entry) {
        uid_entry* fresh = uid_entry_cache.alloc(MEM_KERNEL);
        if (!fresh)
            return -EAGAIN;
        fresh->count = 1;
        fresh->uid = uid;
        irq_guard guard;
        entry = find_uid_entry(uid);
        if (entry) {
            entry->count++;
            uid_entry_cache.free(*fresh);
        } else {
            link_uid_entry(*fresh);
            entry = fresh;
        }
    }
    owner.uid_entry = entry;
    return 0;
}

void free_uid_entry(task& owner)
{
    uid_entry* entry = exchange(owner.uid_entry, nullptr);
    if (!entry)
        return;
    irq_guard guard;
    if (--entry->count == 0) {
        unlink_uid_entry(*entry);
        uid_entry_cache.free(*entry);
    }
}

BOOT_CODE void process_limits_init(size_t memory_pages)
{
    if (!uid_entry_cache.create("uid_cache"))
        panic("Cannot create uid taskcount SLAB cache\n");
    thread_limit = memory_pages / 4;
    u32 limit = thread_limit / 2;
    idle_task.rlimits[RLIMIT_NPROC] = {limit, limit};
}
