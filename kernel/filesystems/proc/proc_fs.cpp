// The /proc volume: its type, super block and inodes, the root directory and the link "self".
//
// Inodes of registered entries are numbered by the entry and cached like any other; those of processes lie
// above `proc_task_ino_base` and are never hashed. Neither kind outlives its last user: the last `iput`
// deletes it, so each new use looks at the entry or the task again.
#include "proc_tree.h"

#include <asm/irqflags.h>
#include <kavro/abi/stat.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/module.h>
#include <kavro/core/task.h>
#include <kavro/core/time.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/namei.h>

namespace {

constexpr u32 proc_super_magic = 0x9fa0;
constexpr u32 proc_block_size = 1024;
constexpr u8 proc_block_bits = 10;
constexpr u32 proc_name_max = 255;

// The value of `fork_count` when `proc_root_dir_lookup` last worked out the root's link count;
// while the two agree, no lookup walks the task list.
u32 fork_count_at_last_lookup;

proc_volume_info& volume_of(superblock& sb)
{
    return sb.s_fs_info.as<proc_volume_info>();
}

void proc_init_inode_times(inode& node)
{
    node.i_atime = node.i_mtime = node.i_ctime = xtime.tv_sec;
}

// An unused inode is deleted rather than cached.
void proc_drop_inode(inode& node)
{
    // The use being dropped is still counted here, so 1 means the last one. Without links, `iput`
    // goes on to delete the inode through `proc_release_inode`.
    if (node.i_count == 1)
        node.i_nlink = 0;
}

void proc_release_inode(inode& node)
{
    node.i_state = inode_state::cleared;
    // The number must be tested first: inodes of tasks carry no entry, and what they hold is given
    // back elsewhere.
    if (node.i_ino >= proc_task_ino_base) {
        proc_task_inode_release(node);
        return;
    }
    // The pointer is taken out of the inode before the use is returned, so the inode never leads
    // to an entry that `de_put` may have freed.
    proc_entry* entry = exchange(proc_entry_of(node), nullptr);
    if (!entry)
        return;
    // Returns the use that `proc_iget` took with `module_get`. It must happen before `de_put`,
    // after which the entry, and so its `owner`, may be gone. The guard keeps interrupts from
    // coming between the count and the flag.
    if (module* owner = entry->owner) {
        irq_guard atomic;
        owner->use_count--;
        owner->flags.set(module_flag::visited);
    }
    de_put(entry);
}

void proc_unlist_super(superblock& sb)
{
    // Undoes the `push_front` of `proc_read_super`. The list node lies inside the super block, so
    // it must leave the list before the super block goes.
    volume_of(sb).link.unlink();
}

int proc_report_statfs(superblock&, statfs_record& record)
{
    record.f_type = proc_super_magic;
    record.f_bsize = proc_block_size;
    record.f_bfree = 0;
    record.f_bavail = 0;
    record.f_ffree = 0;
    record.f_namelen = proc_name_max;
    return 0;
}

constinit const superblock_operations proc_super_ops = {
    .read_inode = proc_init_inode_times,
    .put_inode = proc_drop_inode,
    .delete_inode = proc_release_inode,
    .put_super = proc_unlist_super,
    .statfs = proc_report_statfs,
};

int count_user_tasks()
{
    int count = 0;
    // Each task counted here has a directory in the root, and a subdirectory adds a link to its
    // parent. Pid 0, the idle task, has none.
    for (task& each : all_tasks)
        if (each.pid != 0)
            count++;
    return count;
}

// A value in C notation; false when it has no digits or is followed by anything.
bool parse_id(const char* text, u32& value)
{
    // Without this test an empty text would pass: `simple_strtoul` would leave `end` at the
    // terminator, just as after a good number. `value` stays unset in this case.
    if (!*text)
        return false;
    char* end;
    // Base 0 goes by the prefix, so "0x10" is 16 and "010" is 8. The value is stored even when the
    // result is false: "12k" leaves 12.
    value = simple_strtoul(text, &end, 0);
    return *end == '\0';
}

// Words that it does not know, or cannot read, end the parsing; what came before them stands.
void proc_mount_options(char* options, uid_t& uid, gid_t& gid)
{
    // The mounting process's ids are the defaults. Both references lead straight into the root
    // inode.
    uid = current->uid;
    gid = current->gid;
    if (!options)
        return;
    for (char* word = options; word;) {
        // The string is cut up in place: "uid=5,gid=6" becomes the word "uid", its value "5", and
        // the rest "gid=6" for the next round. The caller's buffer is changed.
        char* comma = strchr(word, ',');
        if (comma)
            *comma++ = '\0';
        char* value = strchr(word, '=');
        if (value)
            *value++ = '\0';
        bool is_uid = strcmp(word, "uid") == 0;
        if (!is_uid && strcmp(word, "gid") != 0)
            return;
        if (!value || !*value)
            return;
        u32 number;
        bool whole = parse_id(value, number);
        // Stored before `whole` is looked at, so "uid=12k,gid=5" sets uid to 12, then stops with
        // gid still at its default.
        if (is_uid)
            uid = number;
        else
            gid = number;
        if (!whole)
            return;
        word = comma;
    }
}

superblock* proc_read_super(superblock& sb, char* options, bool)
{
    sb.s_blocksize = proc_block_size;
    sb.s_blocksize_bits = proc_block_bits;
    sb.s_magic = proc_super_magic;
    sb.s_op = &proc_super_ops;
    ref<inode> root = proc_iget(sb, proc_root.ino, &proc_root);
    if (!root) {
        printk("proc_read_super: get root inode failed\n");
        return nullptr;
    }
    root->i_nlink += count_user_tasks();
    // Taken now because `root` is empty after the move; the root dentry then keeps the inode
    // alive.
    inode& root_inode = *root;
    ref<dentry> root_entry = d_alloc_root(move(root));
    if (!root_entry) {
        printk("proc_read_super: get root inode failed\n");
        return nullptr;
    }
    // The super block takes over the use that `root_entry` held.
    sb.s_root = root_entry.detach();
    // Must follow `proc_iget`, which may set the owner from the entry and would overwrite these
    // ids.
    proc_mount_options(options, root_inode.i_uid, root_inode.i_gid);
    // Built in the super block's own storage, so there is nothing to allocate or free. Listing it
    // is the last step, so a mount that failed above is never on the list.
    proc_volume_info& volume = *new (&volume_of(sb)) proc_volume_info;
    volume.sb = &sb;
    proc_super_list.push_front(volume);
    return &sb;
}

constinit filesystem_type proc_fstype = {
    .name = "proc",
    .read_super = proc_read_super,
};

result<ref<dentry>> proc_root_dir_lookup(inode& dir, dentry& entry)
{
    if (dir.i_ino == proc_root.ino && fork_count != fork_count_at_last_lookup) {
        fork_count_at_last_lookup = fork_count;
        dir.i_nlink = proc_root.link_count + count_user_tasks() - 1;
    }
    // Registered names win; only a name not found among them is tried as a task's.
    result<ref<dentry>> found = proc_dir_lookup(dir, entry);
    if (found)
        return found;
    return proc_lookup_task_dir(dir, entry);
}

int proc_root_dir_readdir(file& directory, void* context, readdir_fill fill)
{
    // The position tells which half is being listed: entries below `first_task_position`, tasks
    // from there on. A result of zero or less returns with the position still in the first half,
    // so the next call resumes there.
    if (directory.f_pos < first_task_position) {
        int done = proc_dir_readdir(directory, context, fill);
        if (done <= 0)
            return done;
        directory.f_pos = first_task_position;
    }
    return proc_list_task_dirs(directory, context, fill);
}

constinit const inode_operations proc_root_inode_ops = {
    .lookup = proc_root_dir_lookup,
};

constinit const file_operations proc_root_file_ops = {
    .readdir = proc_root_dir_readdir,
};

// Twelve bytes hold the longest int, "-2147483648", with its terminator. Being returned by value,
// the digits live in the caller until its whole expression is done, which covers the call they are
// passed to.
struct pid_text {
    char digits[12];
};

pid_text own_pid()
{
    pid_text text;
    text_writer(text.digits, sizeof text.digits).print("%d", current->pid);
    return text;
}

int proc_self_link_read(dentry& entry, user_ptr<char> buffer, int size)
{
    return vfs_readlink(entry, buffer, size, own_pid().digits);
}

result<ref<dentry>> proc_self_link_follow(dentry& entry, ref<dentry> base, lookup_flags flags)
{
    // The target is a bare number, so it is resolved relative to `base`. It is made anew on each
    // use, which is why every process finds its own directory here.
    return vfs_follow_link(entry, move(base), flags, own_pid().digits);
}

constinit const inode_operations proc_self_inode_ops = {
    .readlink = proc_self_link_read,
    .follow_link = proc_self_link_follow,
};

constexpr char proc_self_name[] = "self";
constexpr u32 proc_self_size = 64;

} // namespace

constinit list<proc_volume_info, &proc_volume_info::link> proc_super_list;

constinit proc_entry proc_self_entry = {
    .name_len = sizeof proc_self_name - 1,
    .name = proc_self_name,
    .mode = S_IFLNK | S_IRWXUGO,
    .link_count = 1,
    .size = proc_self_size,
    .inode_ops = &proc_self_inode_ops,
};

// The root's own operations, now that the volume can show processes too.
void proc_root_operations_init()
{
    proc_root.inode_ops = &proc_root_inode_ops;
    proc_root.file_ops = &proc_root_file_ops;
}

ref<inode> proc_iget(superblock& sb, ino_t number, proc_entry* entry)
{
    // Held before `iget4`, so the entry cannot be freed meanwhile. The use then passes to a new
    // inode, or is put back on the other paths.
    de_hold(entry);
    if (entry && entry->removed)
        printk("proc_iget: using deleted entry %s, count=%d\n", entry->name, entry->use_count);
    ref<inode> node = iget4(sb, number);
    if (!node) {
        de_put(entry);
        return nullptr;
    }
    // An inode in use already holds a use of its entry; a new one is filled in.
    if (node->i_count > 1 && proc_entry_of(*node) == entry) {
        de_put(entry);
        return node;
    }
    // Done even for a null entry, so that `proc_release_inode` finds null and not whatever the
    // storage held before.
    new (&proc_info_of(*node)) proc_inode_info{.entry = entry};
    if (!entry)
        return node;
    // Zero means "not set" in an entry, and the inode then keeps what it has. The owner is copied
    // only along with a mode.
    if (entry->mode) {
        node->i_mode = entry->mode;
        node->i_uid = entry->uid;
        node->i_gid = entry->gid;
    }
    if (entry->size)
        node->i_size = entry->size;
    if (entry->link_count)
        node->i_nlink = entry->link_count;
    // The inode's operations may be code of this module, which must stay loaded until
    // `proc_release_inode` returns the use.
    if (module* owner = entry->owner)
        module_get(owner);
    // Device nodes and FIFOs get their operations by mode and device number; the entry's own are
    // ignored.
    if (S_ISCHR(entry->mode) || S_ISBLK(entry->mode) || S_ISFIFO(entry->mode)) {
        init_special_inode(*node, entry->mode, entry->device);
    } else {
        if (entry->inode_ops)
            node->i_op = entry->inode_ops;
        if (entry->file_ops)
            node->i_fop = entry->file_ops;
    }
    return node;
}

BOOT_CODE void proc_fs_init()
{
    register_filesystem(&proc_fstype);
}
INITCALL(proc_fs_init);

void proc_fs_exit()
{
    unregister_filesystem(&proc_fstype);
}
