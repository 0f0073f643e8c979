// The directory of each process in /proc: its texts, its memory, the links to its directories, its program
// and its open files.
//
// None of these are registered entries. Their inodes are made at each lookup from the task and a type, and
// the inode number carries both: pid × 65536 + type. An inode holds the task's block, so the record stays
// readable after the task is gone; every operation therefore asks first whether the task is still alive.
// Readers take the task's `exit_lock` to keep its resources in place while they look at them.
#include "proc_tree.h"

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <kavro/abi/stat.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/core/time.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/namei.h>

namespace {

// These values go into inode numbers that user programs see. They must stay below `fd_link_base`,
// where the types of the descriptor links begin, and proc_list_task_dirs adds the value of
// `directory` as a bare 2, so the two have to change together.
enum class task_entry : ino_t {
    directory = 2,
    status = 3,
    mem = 4,
    cwd = 5,
    root = 6,
    exe = 7,
    fd = 8,
    environ = 9,
    cmdline = 10,
    stat = 11,
    statm = 12,
    maps = 13,
};

// A descriptor's link has the type 0x8000 + number. The highest number accepted, 0x7fff, gives
// 0xffff, the last type that fits before the inode numbers of the next pid begin. Descriptor 3 of
// pid 5 gets 5 × 65536 + 0x8003 = 360451.
constexpr ino_t fd_link_base = 0x8000;
constexpr unsigned fd_number_limit = 0x7fff;
constexpr pid_t pid_limit = 65536;
// The most one read delivers, although a text may fill the whole page. A text of 3500 bytes takes
// a read of 3072, one of 428 and a last one that gives 0.
constexpr size_t info_read_limit = 3072;
constexpr size_t task_text_limit = PAGE_SIZE;

ino_t task_ino(const task& owner, ino_t type)
{
    return static_cast<ino_t>(owner.pid) * proc_task_ino_base + type;
}

ino_t task_ino(const task& owner, task_entry type)
{
    return task_ino(owner, to_underlying(type));
}

// Valid from proc_task_make_inode until proc_task_inode_release, which sets the owner to null. The
// task may already be dead: the reference keeps only its block in place.
task& task_of(inode& node)
{
    return *proc_info_of(node).owner;
}

// A decimal number without a leading zero (unless it is 0 alone and that is allowed), below `limit` at
// every digit; -1 otherwise.
long parse_decimal_name(const name_record& name, long limit, bool zero_allowed)
{
    // Each number has one spelling, so "7" names a process and "007" does not. An empty name is
    // refused here too, before its first character is looked at.
    if (name.len == 0 || (name.name[0] == '0' && !(zero_allowed && name.len == 1)))
        return -1;
    long value = 0;
    for (unsigned i = 0; i < name.len; i++) {
        char c = name.name[i];
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        // Checking at every digit also keeps a long name from overflowing `value`, which is below
        // `limit` before each multiplication. With a limit of 65536, "65535" passes, and "65536"
        // fails at its last digit.
        if (value >= limit)
            return -1;
    }
    return value;
}

// Makes the inode shared by the pid directory, its entries and the descriptor links. The caller
// fills in the mode and the operations, and must be ready for null, which means either no inode or
// a task that has died.
ref<inode> proc_task_make_inode(superblock& sb, task& owner, ino_t type)
{
    ref<inode> node = get_empty_inode();
    if (!node)
        return nullptr;
    node->i_sb = &sb;
    node->i_dev = sb.s_dev;
    node->i_atime = node->i_mtime = node->i_ctime = xtime.tv_sec;
    node->i_ino = task_ino(owner, type);
    proc_inode_info& info = *new (&proc_info_of(*node)) proc_inode_info;
    // The inode's own reference, given back in proc_task_inode_release. It is taken and recorded
    // before the check for life, so an inode given up at that check already has its owner in place
    // for the release.
    ref_acquire(owner);
    info.owner = &owner;
    if (!task_alive(owner))
        return nullptr;
    // Only the directory itself takes the task's ids unconditionally. For a task that may not dump
    // core the other inodes keep the ids that get_empty_inode left, so an owner-only mode such as
    // that of "mem" does not open them to the task's user.
    if (type == to_underlying(task_entry::directory) || owner.may_dump_core) {
        node->i_uid = owner.euid;
        node->i_gid = owner.egid;
    }
    return node;
}

// Link routines: each gives a held entry, or null.

dentry* held(dentry* entry)
{
    if (entry)
        ref_acquire(*entry);
    return entry;
}

// One of the directories of the task's file-system context.
dentry* fs_context_link(inode& node, dentry* fs_context::* which)
{
    task& owner = task_of(node);
    sem_guard lock(owner.exit_lock);
    if (!task_alive(owner) || !owner.fs)
        return nullptr;
    return held(owner.fs->*which);
}

dentry* proc_cwd_get_link(inode& node)
{
    return fs_context_link(node, &fs_context::cwd);
}

dentry* proc_root_get_link(inode& node)
{
    return fs_context_link(node, &fs_context::root);
}

// A kernel thread has no program.
dentry* proc_exe_get_link(inode& node)
{
    // Both locks are needed, in this order: `exit_lock` keeps the mm attached to the task, and
    // `map_sem` keeps the list of areas still during the walk. The first area that is marked as
    // the program's and has a file decides.
    task& owner = task_of(node);
    sem_guard lock(owner.exit_lock);
    if (!task_alive(owner) || !owner.mm)
        return nullptr;
    mm_struct& mm = *owner.mm;
    sem_guard map_lock(mm.map_sem);
    for (vm_area_struct& area : mm.areas())
        if (area.flags.has(area_flag::executable) && area.file)
            return held(area.file->f_dentry);
    return nullptr;
}

// Needs no task lock, because the inode has held its own count on the file since
// proc_fd_dir_lookup. The link therefore leads to the file that was open at the lookup, even if
// the task has closed the descriptor since.
dentry* proc_fd_get_link(inode& node)
{
    file* opened = proc_info_of(node).opened;
    return opened ? held(opened->f_dentry) : nullptr;
}

// The mount that holds the task's root, followed down to the caller's, must lead to a place at or below
// the caller's root; otherwise a task in a jail would see out of it.
int proc_task_permission(inode& node, flags<access> wanted)
{
    if (generic_permission(node, wanted))
        return -EACCES;
    // The task's root is fetched under its lock and comes back held, so the walk below can go on
    // after the lock is released. A task that is dead or has no file-system context ends here with
    // -ENOENT.
    dentry* root = proc_root_get_link(node);
    if (!root)
        return -ENOENT;
    ref<dentry> task_root = adopt_ref(root);
    dentry* own_root = current->fs->root;
    const dentry* place = task_root.get();
    // Climbs from volume to volume until both places lie on the same one, since is_subdir can only
    // compare there. If the task's root is on a volume mounted at /mnt and the caller's root is on
    // the volume below, `place` becomes the /mnt entry, which is then compared with the caller's
    // root.
    while (place->d_sb != own_root->d_sb) {
        const dentry* volume_root = place->d_sb->s_root;
        // A volume root that covers itself is the top of the mount tree. The caller's volume was
        // not met on the way up, so the task's root is not under it.
        if (!volume_root || volume_root->d_covered == volume_root)
            return -EACCES;
        place = volume_root->d_covered;
    }
    if (!is_subdir(*place, *own_root))
        return -EACCES;
    return 0;
}

// Gives the text without a terminating null, as readlink does, and cuts it at `length`. The text
// lies in `page`, so the page must live until the copy is done.
int proc_link_text(dentry& entry, user_ptr<char> buffer, int length)
{
    page_buffer page;
    if (!page)
        return -ENOMEM;
    const char* text;
    text_writer anonymous(page.data(), PAGE_SIZE);
    inode* node = entry.d_inode;
    // A pipe or socket without a name is the root of its own entry tree and has no path to show,
    // so its inode number stands in. A FIFO that was made in a directory is not a root and gets
    // its path.
    if (node && is_root(entry) && (node->i_is_socket || S_ISFIFO(node->i_mode))) {
        anonymous.print(node->i_is_socket ? "socket:[%lu]" : "pipe:[%lu]",
                        static_cast<unsigned long>(node->i_ino));
        text = anonymous.text();
    } else {
        text = d_path(entry, page.data(), PAGE_SIZE);
    }
    int count = min<int>(strlen(text), length);
    if (copy_to_user(buffer, text, count))
        return -EFAULT;
    return count;
}

result<ref<dentry>> proc_task_link_follow(dentry& entry, ref<dentry> base, lookup_flags)
{
    // The link leads straight to an entry instead of being resolved as a path from `base`, so the
    // reference to the starting directory is given up at once, on the failing ways out as well.
    base.reset();
    inode& node = *entry.d_inode;
    if (int error = proc_task_permission(node, access::execute))
        return fail(error);
    // The permission check has let go of the task's lock by now, so the task may have died in
    // between. The link routine asks again, and its null becomes -ENOENT.
    dentry* target = proc_info_of(node).link(node);
    if (!target)
        return fail(-ENOENT);
    return adopt_ref(target);
}

int proc_task_link_readlink(dentry& entry, user_ptr<char> buffer, int length)
{
    inode& node = *entry.d_inode;
    if (int error = proc_task_permission(node, access::execute))
        return error;
    dentry* target = proc_info_of(node).link(node);
    if (!target)
        return -ENOENT;
    ref<dentry> held_target = adopt_ref(target);
    return proc_link_text(*held_target, buffer, length);
}

constinit const inode_operations proc_task_link_inode_ops = {
    .readlink = proc_task_link_readlink,
    .follow_link = proc_task_link_follow,
};

// Texts

ssize_t proc_task_info_read(file& opened, user_ptr<char> buffer, size_t count, loff_t& position)
{
    inode& node = inode_of(opened);
    task& owner = task_of(node);
    count = min(count, info_read_limit);
    page_buffer page;
    if (!page)
        return -ENOMEM;
    int length;
    {
        // The lock covers only the making of the text. It is let go before copy_to_user, which can
        // sleep on a page fault, while the page already holds everything the copy needs.
        sem_guard lock(owner.exit_lock);
        if (!task_alive(owner))
            return -EIO;
        length = proc_info_of(node).text(owner, page.data());
    }
    if (length < 0)
        return length;
    // Also keeps the subtraction below from going negative when the text has become shorter than
    // the position reached by an earlier read.
    if (position < 0 || position >= length)
        return 0;
    count = min<size_t>(count, length - position);
    if (copy_to_user(buffer, page.data() + position, count))
        return -EFAULT;
    position += count;
    return count;
}

// The bytes of a range of the task's memory, as the program laid them out.
int task_memory_text(task& owner, char* page, uintptr_t start, uintptr_t end)
{
    // The test on the order comes before the subtraction, which is unsigned and would turn a
    // reversed range into a huge length. A longer range is cut to its first page.
    if (!owner.mm || end <= start)
        return 0;
    size_t length = min<size_t>(end - start, task_text_limit);
    return process_vm_access(owner, start, page, length, false);
}

int proc_task_environ_text(task& owner, char* page)
{
    return owner.mm ? task_memory_text(owner, page, owner.mm->env_start, owner.mm->env_end) : 0;
}

int proc_task_cmdline_text(task& owner, char* page)
{
    return owner.mm ? task_memory_text(owner, page, owner.mm->args_start, owner.mm->args_end) : 0;
}

constinit const file_operations proc_task_info_file_ops = {
    .read = proc_task_info_read,
};

ssize_t proc_task_maps_read(file& opened, user_ptr<char> buffer, size_t count, loff_t& position)
{
    // Keeps `exit_lock` during the whole call, as proc_task_maps_text uses the task's mm
    // throughout. The position goes through unchanged because it is a line and a column there, not
    // an offset in bytes.
    task& owner = task_of(inode_of(opened));
    sem_guard lock(owner.exit_lock);
    if (!task_alive(owner))
        return -EIO;
    return proc_task_maps_text(owner, buffer, count, position);
}

constinit const file_operations proc_task_maps_file_ops = {
    .read = proc_task_maps_read,
};

// Memory. A task may read and write its own, and a tracer that of the stopped task it traces. What the
// task opened before it executed a new program is no longer its own: that program may have more rights.

uintptr_t exec_count_stamp(const file& opened)
{
    return reinterpret_cast<uintptr_t>(opened.private_data);
}

int proc_task_mem_open(inode& node, file& opened)
{
    // The stamp is the count itself, stored in the pointer field; nothing is allocated, so there
    // is nothing to free at close.
    opened.private_data = reinterpret_cast<void*>(static_cast<uintptr_t>(task_of(node).exec_count));
    return 0;
}

bool may_access_memory(const task& owner, const file& opened)
{
    // If the file was opened at count 3 and the task's count now reads 4, its own accesses fail.
    // For a tracer the stamp is not consulted; it must be the current parent, and the task must be
    // both traced and stopped.
    if (&owner == current)
        return owner.exec_count == exec_count_stamp(opened);
    return owner.parent == current && owner.flags.has(task_flag::traced) &&
           owner.state == task_state::stopped;
}

// Moves the data through one kernel page at a time, since process_vm_access works on a kernel
// buffer. The file position is the address in the task's memory.
ssize_t proc_task_mem_transfer(file& opened, uintptr_t user_buffer, size_t count, loff_t& position,
                               bool write)
{
    task& owner = task_of(inode_of(opened));
    if (!may_access_memory(owner, opened))
        return -ESRCH;
    page_buffer page;
    if (!page)
        return -ENOMEM;
    uintptr_t address = static_cast<uintptr_t>(position);
    ssize_t total = 0;
    while (count > 0) {
        size_t chunk = min(count, PAGE_SIZE);
        size_t moved;
        if (write) {
            if (copy_from_user(page.data(), user_ptr<const void>(user_buffer), chunk)) {
                total = -EFAULT;
                break;
            }
            moved = process_vm_access(owner, address, page.data(), chunk, true);
        } else {
            moved = process_vm_access(owner, address, page.data(), chunk, false);
        }
        // Nothing moved means that the address cannot be reached. After earlier progress this is a
        // short transfer that reports what was moved; only a transfer that fails at its very first
        // byte gives -EIO.
        if (moved == 0) {
            if (total == 0)
                total = -EIO;
            break;
        }
        if (!write && copy_to_user(user_ptr<void>(user_buffer), page.data(), moved)) {
            total = -EFAULT;
            break;
        }
        address += moved;
        user_buffer += moved;
        total += moved;
        count -= moved;
    }
    // Widening from an unsigned 32-bit value keeps the position positive for addresses of
    // 0x80000000 and above.
    position = static_cast<u32>(address);
    return total;
}

ssize_t proc_task_mem_read(file& opened, user_ptr<char> buffer, size_t count, loff_t& position)
{
    return proc_task_mem_transfer(opened, buffer.address(), count, position, false);
}

ssize_t proc_task_mem_write(file& opened, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    return proc_task_mem_transfer(opened, buffer.address(), count, position, true);
}

constinit const file_operations proc_task_mem_file_ops = {
    .read = proc_task_mem_read,
    .write = proc_task_mem_write,
    .open = proc_task_mem_open,
};

constinit const inode_operations proc_task_mem_inode_ops = {
    .permission = proc_task_permission,
};

// Dentries

void proc_task_unhash(dentry& entry)
{
    d_drop(entry);
}

// Covers an entry that is still in use when its task dies. It is dropped from the hash, so the
// name is looked up again and may then find a new task with the same pid.
bool proc_task_dir_revalidate(dentry& entry, lookup_flags)
{
    if (entry.d_inode && task_alive(task_of(*entry.d_inode)))
        return true;
    d_drop(entry);
    return false;
}

// A descriptor can be closed and opened on another file at any moment, so each use of the name
// goes through proc_fd_dir_lookup again.
bool proc_fd_revalidate(dentry&, lookup_flags)
{
    return false;
}

constinit const dentry_operations proc_task_dir_dentry_ops = {
    .d_revalidate = proc_task_dir_revalidate,
    .d_delete = proc_task_unhash,
};

constinit const dentry_operations proc_fd_dentry_ops = {
    .d_revalidate = proc_fd_revalidate,
    .d_delete = proc_task_unhash,
};

constinit const dentry_operations proc_task_entry_dentry_ops = {
    .d_delete = proc_task_unhash,
};

// The "fd" directory

int proc_fd_dir_readdir(file& directory, void* context, readdir_fill fill)
{
    inode& node = inode_of(directory);
    task& owner = task_of(node);
    if (!proc_list_dots(directory, context, fill, node.i_ino, task_ino(owner, task_entry::directory)))
        return 0;
    off_t position = static_cast<off_t>(directory.f_pos);
    // Position 2 is descriptor 0, after the two dot entries. Closed descriptors are skipped but
    // still advance the position. When `fill` refuses an entry the position stays on it, and the
    // next call offers it again.
    for (;; directory.f_pos = ++position) {
        if (!task_alive(owner) || !owner.files)
            break;
        unsigned number = position - 2;
        if (number >= owner.files->max_fds)
            break;
        if (!owner.files->file_at(number))
            continue;
        char name[12];
        int length = snprintf(name, sizeof name, "%u", number);
        if (fill(context, name, length, position, task_ino(owner, fd_link_base + number)))
            return 0;
    }
    return 0;
}

// A table that is gone, or a descriptor that is not open, has no link.
result<ref<dentry>> proc_fd_dir_lookup(inode& dir, dentry& entry)
{
    task& owner = task_of(dir);
    long number = parse_decimal_name(entry.d_name, fd_number_limit + 1, true);
    if (number < 0)
        return fail(-ENOENT);
    // The inode comes first because making it can fail. Once the file's count has been raised
    // below, no failing way out is left, and the count passes to the inode.
    ref<inode> node = proc_task_make_inode(*dir.i_sb, owner, fd_link_base + number);
    if (!node)
        return fail(-ENOENT);
    file* opened = nullptr;
    {
        sem_guard lock(owner.exit_lock);
        if (task_alive(owner) && owner.files)
            opened = owner.files->file_at(number);
        if (opened) {
            // The count is changed by a plain increment, so interrupts are kept off while it
            // happens, as in proc_task_inode_release. The surrounding `exit_lock` keeps the
            // descriptor table in place.
            irq_guard atomic;
            opened->f_count++;
        }
    }
    if (!opened)
        return fail(-ENOENT);
    proc_inode_info& info = proc_info_of(*node);
    info.opened = opened;
    info.link = proc_fd_get_link;
    node->i_op = &proc_task_link_inode_ops;
    node->i_size = 64;
    node->i_mode = S_IFLNK;
    // The mode tells how the file was opened: read-only gives r-x, write-only gives -wx and both
    // give rwx, for the owner alone.
    if (is_readable(*opened))
        node->i_mode |= S_IRUSR | S_IXUSR;
    if (is_writable(*opened))
        node->i_mode |= S_IWUSR | S_IXUSR;
    entry.d_op = &proc_fd_dentry_ops;
    d_add(entry, move(node));
    return nullptr;
}

constinit const inode_operations proc_fd_dir_inode_ops = {
    .lookup = proc_fd_dir_lookup,
    .permission = proc_task_permission,
};

constinit const file_operations proc_fd_dir_file_ops = {
    .read = generic_read_dir,
    .readdir = proc_fd_dir_readdir,
};

// The pid directory

// A text is read whole through the info operations, and a link is followed by its routine; the other
// entries have operations of their own.
struct task_entry_row {
    task_entry type;
    const char* name;
    mode_t mode;
    proc_task_text_routine text = nullptr;
    proc_task_link_routine link = nullptr;
};

// The order is that of a listing.
constexpr task_entry_row proc_task_entries[] = {
    {task_entry::fd, "fd", S_IFDIR | S_IRUSR | S_IXUSR},
    {task_entry::environ, "environ", S_IFREG | S_IRUSR, proc_task_environ_text},
    {task_entry::status, "status", S_IFREG | S_IRUGO, proc_task_status_text},
    {task_entry::cmdline, "cmdline", S_IFREG | S_IRUGO, proc_task_cmdline_text},
    {task_entry::stat, "stat", S_IFREG | S_IRUGO, proc_task_stat_text},
    {task_entry::statm, "statm", S_IFREG | S_IRUGO, proc_task_statm_text},
    {task_entry::maps, "maps", S_IFREG | S_IRUGO},
    {task_entry::mem, "mem", S_IFREG | S_IRUSR | S_IWUSR},
    {task_entry::cwd, "cwd", S_IFLNK | S_IRWXUGO, nullptr, proc_cwd_get_link},
    {task_entry::root, "root", S_IFLNK | S_IRWXUGO, nullptr, proc_root_get_link},
    {task_entry::exe, "exe", S_IFLNK | S_IRWXUGO, nullptr, proc_exe_get_link},
};

result<ref<dentry>> proc_task_dir_lookup(inode& dir, dentry& entry)
{
    const task_entry_row* row = nullptr;
    // The length is compared first, so "stat" does not match "status" or "statm", and memcmp stays
    // inside both names.
    for (const task_entry_row& each : proc_task_entries)
        if (strlen(each.name) == entry.d_name.len &&
            memcmp(each.name, entry.d_name.name, entry.d_name.len) == 0)
            row = &each;
    if (!row)
        return fail(-ENOENT);
    ref<inode> node = proc_task_make_inode(*dir.i_sb, task_of(dir), to_underlying(row->type));
    if (!node)
        return fail(-EINVAL);
    node->i_mode = row->mode;
    proc_inode_info& info = proc_info_of(*node);
    if (row->text) {
        info.text = row->text;
        node->i_fop = &proc_task_info_file_ops;
    } else if (row->link) {
        node->i_op = &proc_task_link_inode_ops;
        info.link = row->link;
    } else {
        switch (row->type) {
        case task_entry::mem:
            node->i_op = &proc_task_mem_inode_ops;
            node->i_fop = &proc_task_mem_file_ops;
            break;
        case task_entry::fd:
            node->i_op = &proc_fd_dir_inode_ops;
            node->i_fop = &proc_fd_dir_file_ops;
            node->i_nlink = 2;
            break;
        case task_entry::maps:
            node->i_fop = &proc_task_maps_file_ops;
            break;
        default:
            printk("procfs: impossible type (%d)", static_cast<int>(row->type));
            return fail(-EINVAL);
        }
    }
    entry.d_op = &proc_task_entry_dentry_ops;
    d_add(entry, move(node));
    return nullptr;
}

int proc_task_dir_readdir(file& directory, void* context, readdir_fill fill)
{
    inode& node = inode_of(directory);
    task& owner = task_of(node);
    if (!task_alive(owner))
        return -ENOENT;
    if (!proc_list_dots(directory, context, fill, node.i_ino, proc_root.ino))
        return 0;
    off_t position = static_cast<off_t>(directory.f_pos);
    // Positions 2 to 12 are the eleven rows, so position 2 gives "fd" and 12 gives "exe". As
    // above, the position moves only after `fill` has taken the entry.
    for (size_t row = position - 2; row < array_size(proc_task_entries); row++) {
        const task_entry_row& each = proc_task_entries[row];
        if (fill(context, each.name, strlen(each.name), position, task_ino(owner, each.type)))
            return 0;
        directory.f_pos = ++position;
    }
    return 1;
}

constinit const inode_operations proc_task_dir_inode_ops = {
    .lookup = proc_task_dir_lookup,
};

constinit const file_operations proc_task_dir_file_ops = {
    .read = generic_read_dir,
    .readdir = proc_task_dir_readdir,
};

constexpr size_t pids_per_call = 20;

} // namespace

bool task_alive(const task& owner)
{
    // Membership in the list of all tasks is the sign of life; the block itself can outlast it for
    // as long as an inode holds a reference.
    return owner.all_link.linked();
}

result<ref<dentry>> proc_lookup_task_dir(inode& root, dentry& entry)
{
    // "0" is refused here, and proc_list_task_dirs leaves pid 0 out as well, so lookup and listing
    // agree.
    long pid = parse_decimal_name(entry.d_name, pid_limit, false);
    if (pid < 0)
        return fail(-ENOENT);
    task* owner = task_by_pid(pid);
    if (!owner)
        return fail(-ENOENT);
    // Holds the block while the inode is being made, which may wait for memory. The inode takes a
    // reference of its own, so this one is returned whether or not that succeeded.
    ref_acquire(*owner);
    ref<inode> node = proc_task_make_inode(*root.i_sb, *owner, to_underlying(task_entry::directory));
    ref_release(*owner);
    if (!node)
        return fail(-ENOENT);
    node->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
    node->i_op = &proc_task_dir_inode_ops;
    node->i_fop = &proc_task_dir_file_ops;
    // The usual count for a directory with one subdirectory: its name, its own "." and the ".." of
    // "fd".
    node->i_nlink = 3;
    node->i_flags.set(inode_flag::immutable);
    entry.d_op = &proc_task_dir_dentry_ops;
    d_add(entry, move(node));
    return nullptr;
}

// At most 20 a call: the list may change while the caller copies them out.
int proc_list_task_dirs(file& directory, void* context, readdir_fill fill)
{
    pid_t pids[pids_per_call];
    size_t found = 0;
    // The position is a rank in the task list, not a pid. A second call at `first_task_position` +
    // 20 passes over twenty tasks and collects from the twenty-first.
    off_t skip = static_cast<off_t>(directory.f_pos) - first_task_position;
    for (task& each : all_tasks) {
        if (each.pid == 0)
            continue;
        if (skip > 0) {
            skip--;
            continue;
        }
        pids[found++] = each.pid;
        if (found == pids_per_call)
            break;
    }
    // Only the copied numbers are used from here on, so the walk over the list is finished before
    // `fill` can sleep. The position advances per accepted entry, and pids that were collected but
    // not taken are found again by the next call.
    for (size_t i = 0; i < found; i++) {
        char name[12];
        int length = snprintf(name, sizeof name, "%d", pids[i]);
        off_t position = static_cast<off_t>(directory.f_pos);
        if (fill(context, name, length, position, static_cast<ino_t>(pids[i]) * proc_task_ino_base + 2))
            break;
        directory.f_pos++;
    }
    return 0;
}

void proc_task_inode_release(inode& node)
{
    proc_inode_info& info = proc_info_of(node);
    // Only descriptor links have a file here. The exchange leaves null behind, so a repeated
    // release would not drop the same count twice.
    if (file* opened = exchange(info.opened, nullptr)) {
        bool last;
        {
            irq_guard atomic;
            last = --opened->f_count == 0;
        }
        // The decision is made with interrupts off, but the file is closed after they are back on,
        // since closing may sleep.
        if (last)
            _fput(*opened);
    }
    if (task* owner = exchange(info.owner, nullptr))
        ref_release(*owner);
}
