// What the /proc file system shares with the tree of entries that subsystems register.
#pragma once

#include <kavro/proc/proc_entry.h>
#include <kavro/vfs/dentry.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/superblock.h>

struct task;

// In the root directory, the position of the first task's entry; the fixed entries come before it.
inline constexpr off_t first_task_position = 256;

// What a per-process inode produces: a text of the task, or the name its link leads to.
using proc_task_text_routine = int (*)(task& owner, char* page);
using proc_task_link_routine = dentry* (*)(inode & node);

// The part of an inode that /proc keeps: the entry behind it, whose use it holds. A per-process inode has
// no entry, and holds its task's block instead, and the open file of a descriptor link.
struct proc_inode_info {
    proc_entry* entry = nullptr;
    task* owner = nullptr;
    file* opened = nullptr;
    proc_task_text_routine text = nullptr;
    proc_task_link_routine link = nullptr;
    u32 exec_count = 0; // of the task, when "mem" was opened
};

inline proc_inode_info& proc_info_of(inode& node)
{
    return node.i_fs_info.as<proc_inode_info>();
}

// Per-process inodes carry numbers above this; registered entries and the root, below it.
inline constexpr ino_t proc_task_ino_base = 65536;

inline proc_entry*& proc_entry_of(inode& node)
{
    return node.i_fs_info.as<proc_inode_info>().entry;
}

// An inode of the volume for the entry, holding one use of it; null without memory.
ref<inode> proc_iget(superblock& sb, ino_t number, proc_entry* entry);

// 0, or -EAGAIN when no inode number is left; the entry is then not linked.
int proc_link_entry(proc_entry& parent, proc_entry& entry);

// Both accept null. The last use of a removed entry frees it.
void de_hold(proc_entry* entry);
void de_put(proc_entry* entry);

// Open files of a removed entry lose their operations.
void proc_revoke_open_files(proc_entry& entry);

extern const file_operations proc_file_ops;
extern const file_operations proc_dir_file_ops;
extern const inode_operations proc_dir_inode_ops;
extern const inode_operations proc_link_inode_ops;
extern const dentry_operations proc_entry_dentry_ops;

result<ref<dentry>> proc_dir_lookup(inode& dir, dentry& entry);
int proc_dir_readdir(file& directory, void* context, readdir_fill fill);
// Lists "." and ".." while the directory's position is before them; false once `fill` has had enough.
bool proc_list_dots(file& directory, void* context, readdir_fill fill, ino_t self, ino_t parent);

// The per-process side: pid directories in the root, and their inodes.
result<ref<dentry>> proc_lookup_task_dir(inode& root, dentry& entry);
int proc_list_task_dirs(file& directory, void* context, readdir_fill fill);
void proc_task_inode_release(inode& node);

// Whether the task has not been reaped yet.
bool task_alive(const task& owner);

// The texts of a task, each written whole at the start of the page.
int proc_task_status_text(task& owner, char* page);
int proc_task_stat_text(task& owner, char* page);
int proc_task_statm_text(task& owner, char* page);
ssize_t proc_task_maps_text(task& owner, user_ptr<char> buffer, size_t count, loff_t& position);

// What a mounted volume keeps in its super block: its place among all mounts, the newest first.
struct proc_volume_info {
    list_link link;
    superblock* sb = nullptr;
};
extern list<proc_volume_info, &proc_volume_info::link> proc_super_list;

// Pieces of the boot-time tree.
void proc_root_operations_init();
void proc_tty_dirs_init();
extern proc_entry proc_self_entry;
extern const file_operations proc_kcore_file_ops;
extern proc_entry* proc_root_kcore;
