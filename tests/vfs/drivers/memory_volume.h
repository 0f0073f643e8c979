// A small volume kept in kernel memory, for test drivers that exercise the name code without a disk.
//
// Each directory holds a fixed table of names. The table keeps a reference on every inode it names, so
// that the entry cache may forget them freely. Links keep their text in the inode.
#pragma once

#include <kavro/core/task.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/pipe.h>
#include <kavro/vfs/superblock.h>

namespace memory_volume {

inline constexpr size_t names_per_directory = 48;
inline constexpr size_t longest_name = 40;
inline constexpr size_t longest_link = 96;

// A slot is free when its node is null, whatever text is left in name: drop_name clears the
// pointer and leaves the characters.
struct name_slot {
    char name[longest_name + 1] = {};
    inode* node = nullptr;
};

struct directory_table {
    name_slot slots[names_per_directory];
};

// Only a directory has a table and only a symbolic link has text, so the functions that work on
// names must be given directory inodes.
struct node_info {
    directory_table* table = nullptr;
    char link[longest_link + 1] = {};
    mode_t created_mode = 0; // what the VFS passed to the last create, mkdir or mknod in this directory
    int lookups = 0;         // calls of the lookup operation on this directory
};

inline node_info& info_of(inode& node)
{
    return node.i_fs_info.as<node_info>();
}

// The lowest stack address that a link's follow_link reached.
inline uintptr_t lowest_follow_sp = ~0u;

// The inodes of a volume hold the address of sb, so the record has to stay where it is once set_up
// has run.
struct volume {
    superblock sb;
    dentry* root = nullptr; // holds a reference
};

// Compares the length before the bytes, since the wanted name comes with a length and need not be
// terminated: "ab" with length 1 finds "a" and passes "ab" by.
inline name_slot* find_slot(inode& dir, const char* name, size_t length)
{
    for (name_slot& slot : info_of(dir).table->slots)
        if (slot.node && strlen(slot.name) == length && memcmp(slot.name, name, length) == 0)
            return &slot;
    return nullptr;
}

inline name_slot* free_slot(inode& dir)
{
    for (name_slot& slot : info_of(dir).table->slots)
        if (!slot.node)
            return &slot;
    return nullptr;
}

// Refuses before it writes, so a full table or a name of more than 40 bytes leaves the directory
// as it was. The table takes a reference of its own; the caller keeps the one it has.
inline int add_name(inode& dir, const dentry& entry, inode& node)
{
    name_slot* slot = free_slot(dir);
    if (!slot || entry.d_name.len > longest_name)
        return -ENOSPC;
    memcpy(slot->name, entry.d_name.name, entry.d_name.len);
    slot->name[entry.d_name.len] = '\0';
    slot->node = share_ref(&node).detach();
    dir.i_version++;
    return 0;
}

// Takes the name out of the table and gives the table's reference.
inline ref<inode> drop_name(inode& dir, const dentry& entry)
{
    name_slot* slot = find_slot(dir, entry.d_name.name, entry.d_name.len);
    if (!slot)
        return nullptr;
    dir.i_version++;
    return adopt_ref(exchange(slot->node, nullptr));
}

ref<inode> new_inode(superblock& sb, mode_t mode);

// A missing name is added too, with no inode, so that the cache holds the answer either way. The
// entry passed in is the one filled, and the null result offers no other.
inline result<ref<dentry>> lookup(inode& dir, dentry& entry)
{
    info_of(dir).lookups++;
    name_slot* slot = find_slot(dir, entry.d_name.name, entry.d_name.len);
    d_add(entry, slot ? share_ref(slot->node) : nullptr);
    return nullptr;
}

// The new inode ends up with two owners: add_name gives the table a reference, and the one from
// new_inode moves into the entry. If the table refuses the name, that last reference goes with the
// return and the entry is not touched.
inline int make(inode& dir, dentry& entry, mode_t mode, dev_t device = 0)
{
    info_of(dir).created_mode = mode;
    ref<inode> node = new_inode(*dir.i_sb, mode);
    if (!node)
        return -ENOMEM;
    if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode))
        init_special_inode(*node, mode, device);
    if (int error = add_name(dir, entry, *node))
        return error;
    d_instantiate(entry, move(node));
    return 0;
}

inline int create(inode& dir, dentry& entry, mode_t mode)
{
    return make(dir, entry, mode);
}

inline int mkdir(inode& dir, dentry& entry, mode_t mode)
{
    return make(dir, entry, mode | S_IFDIR);
}

inline int mknod(inode& dir, dentry& entry, mode_t mode, dev_t device)
{
    return make(dir, entry, mode, device);
}

inline int symlink(inode& dir, dentry& entry, const char* text)
{
    if (strlen(text) > longest_link)
        return -ENAMETOOLONG;
    ref<inode> node = new_inode(*dir.i_sb, S_IFLNK | 0777);
    if (!node)
        return -ENOMEM;
    // The check above leaves room for the end of the text: 96 characters and a terminator fill the
    // 97 bytes exactly.
    copy_string(info_of(*node).link, text, sizeof info_of(*node).link);
    node->i_size = strlen(text);
    if (int error = add_name(dir, entry, *node))
        return error;
    d_instantiate(entry, move(node));
    return 0;
}

inline int link(dentry& old_entry, inode& dir, dentry& new_entry)
{
    inode& node = *old_entry.d_inode;
    if (int error = add_name(dir, new_entry, node))
        return error;
    // Counted after the table has taken the name, so a refused link leaves the count alone.
    node.i_nlink++;
    d_instantiate(new_entry, share_ref(&node));
    return 0;
}

inline int unlink(inode& dir, dentry& entry)
{
    // The reference from the table keeps the inode alive while its count is lowered and the entry
    // lets go of it.
    ref<inode> node = drop_name(dir, entry);
    if (!node)
        return -ENOENT;
    node->i_nlink--;
    d_delete(entry);
    return 0;
}

inline bool is_empty(inode& dir)
{
    for (name_slot& slot : info_of(dir).table->slots)
        if (slot.node)
            return false;
    return true;
}

inline int rmdir(inode& dir, dentry& entry)
{
    if (!is_empty(*entry.d_inode))
        return -ENOTEMPTY;
    ref<inode> node = drop_name(dir, entry);
    if (!node)
        return -ENOENT;
    // Takes away both links at once, since new_inode starts a directory at two.
    node->i_nlink = 0;
    d_delete(entry);
    return 0;
}

inline int rename(inode& old_dir, dentry& old_entry, inode& new_dir, dentry& new_entry)
{
    if (new_entry.d_inode) {
        if (is_directory(*new_entry.d_inode) && !is_empty(*new_entry.d_inode))
            return -ENOTEMPTY;
        ref<inode> replaced = drop_name(new_dir, new_entry);
        if (replaced)
            replaced->i_nlink--;
    }
    // The old name leaves before the new one is added, so a rename within a full directory reuses
    // the slot it frees: 48 names become 47 and then 48 again. The local reference keeps the inode
    // alive between the two steps.
    ref<inode> moved = drop_name(old_dir, old_entry);
    if (!moved)
        return -ENOENT;
    return add_name(new_dir, new_entry, *moved);
}

inline int readlink(dentry& entry, user_ptr<char> buffer, int size)
{
    return vfs_readlink(entry, buffer, size, info_of(*entry.d_inode).link);
}

inline result<ref<dentry>> follow_link(dentry& entry, ref<dentry> base, lookup_flags flags)
{
    // The stack grows down, so the smallest frame address belongs to the deepest nested link.
    // check_links in names.cpp measures the remaining stack from it.
    uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (sp < lowest_follow_sp)
        lowest_follow_sp = sp;
    return vfs_follow_link(entry, move(base), flags, info_of(*entry.d_inode).link);
}

inline constinit const inode_operations directory_operations = {
    .create = create,
    .lookup = lookup,
    .link = link,
    .unlink = unlink,
    .symlink = symlink,
    .mkdir = mkdir,
    .rmdir = rmdir,
    .mknod = mknod,
    .rename = rename,
};

inline constinit const inode_operations link_operations = {
    .readlink = readlink,
    .follow_link = follow_link,
};

// Picks the operations by the type in the mode and gives null when memory runs out. The link count
// is set for directories alone, because get_empty_inode hands out records with a count of one.
inline ref<inode> new_inode(superblock& sb, mode_t mode)
{
    ref<inode> node = get_empty_inode();
    if (!node)
        return nullptr;
    node->i_sb = &sb;
    node->i_dev = sb.s_dev;
    node->i_mode = mode;
    node->i_uid = current->fsuid;
    node->i_gid = current->fsgid;
    info_of(*node) = {};
    if (S_ISDIR(mode)) {
        info_of(*node).table = kmalloc_object<directory_table>(MEM_KERNEL);
        if (!info_of(*node).table)
            return nullptr;
        node->i_op = &directory_operations;
        node->i_nlink = 2;
    } else if (S_ISLNK(mode)) {
        node->i_op = &link_operations;
    }
    return node;
}

inline constinit const superblock_operations volume_operations = {};

// A volume on the given device number, its root a directory of mode 0755.
inline bool set_up(volume& made, dev_t device)
{
    made.sb.s_dev = device;
    made.sb.s_op = &volume_operations;
    made.root = d_alloc_root(new_inode(made.sb, S_IFDIR | 0755)).detach();
    // Borrowed: the single reference detached above serves both pointers.
    made.sb.s_root = made.root;
    return made.root != nullptr;
}

} // namespace memory_volume
