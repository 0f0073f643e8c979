// What creation, exit, the identity calls and signals share inside the core.
#pragma once

#include <kavro/core/task.h>

// The count of a user's tasks, which is also the record's reference count.
struct uid_entry {
    int count = 0;
    uid_entry* hash_next = nullptr;
    uid_entry** hash_pprev = nullptr;
    uid_t uid = 0;
};

// The process table's: a fresh pid for a new task, and the per-user task counts. `alloc_uid_entry`
// charges the task to its real user; 0 or -EAGAIN, after which the task is uncounted.
pid_t allocate_pid(u32 clone_flags);
int alloc_uid_entry(task& owner);
void free_uid_entry(task& owner);

// Linking a complete new task into the ring, the pid hash and its parent's children, and the reverse.
void link_task(task& child);
void unlink_task(task& child);

struct files_table;
struct fs_context;
struct signal_handlers;

// Frees records whose last user has gone.
void free_files_table(files_table& table);
void free_fs_context(fs_context& context);
void free_signal_handlers(signal_handlers& handlers);

// Unlinks and frees a zombie that its parent has reaped.
void free_zombie_task(task& zombie);

// The usage record of wait4 and getrusage: the task's own (who 0), its children's (-1), or both.
inline constexpr int RUSAGE_BOTH = -2;
int fill_rusage(const task& owner, int who, user_ptr<rusage> record);

// Ticks into the usage record's time form.
timeval ticks_to_usage_time(clock_t ticks);
