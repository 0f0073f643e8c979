// What the /proc file system shares with the tree of entries that subsystems register.
#pragma once

#include <kavro/proc/proc_entry.h>
#include <kavro/vfs/dentry.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>

// The part of an inode that /proc keeps: the entry behind it, whose use it holds.
struct proc_inode_info {
    proc_entry* entry = nullptr;
};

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
