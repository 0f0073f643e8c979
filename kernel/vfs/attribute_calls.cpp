// Calls that change a file's size, times, mode and owner, test access, report volume statistics, and move
// a process's working and root directory.
//
// Every attribute change goes to `notify_change`, which knows the ownership rules; the calls here check
// the read-only and immutable rules first.

#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/vfs/file_lock.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/superblock.h>
#include <kavro/vfs/syscalls.h>

namespace {

// Path and descriptor variants of each call meet in one shared helper once they hold a dentry or
// an inode. The helper makes the cheap refusals, fills an attr_change whose valid bits name the
// fields to alter, and passes it on; size changes go through do_truncate, which adds the inode's
// semaphore. Directory moves instead swap a counted dentry in the caller's fs_context. References
// are held in ref objects, so early returns release them.
constexpr u32 unchanged_id = static_cast<u32>(-1);

bool is_unchangeable(const inode& node)
{
    return is_immutable(node) || is_append_only(node);
}

long statfs_of(inode& node, user_ptr<statfs_record> record)
{
    // An inode that belongs to no volume has no counts to report.
    superblock* sb = node.i_sb;
    if (!sb)
        return -ENODEV;
    statfs_record statistics;
    if (int error = read_volume_counts(*sb, statistics))
        return error;
    // copy_to_user returns the number of bytes it could not copy, so any nonzero result becomes
    // -EFAULT.
    return copy_to_user(record, &statistics, sizeof statistics) ? -EFAULT : 0;
}

// The part of the file between the old and the new end, which other owners' locks may forbid changing.
int check_truncated_range(inode& node, file* through, loff_t length)
{
    if (!mandatory_lock_applies(node))
        return 0;
    // The range is the same for shrinking and growing. Going from 1000 bytes to 400 checks 600
    // bytes from 400; going from 1000 to 1500 checks 500 bytes from 1000.
    loff_t from = min(length, node.i_size);
    u32 size = static_cast<u32>(length > node.i_size ? length - node.i_size : node.i_size - length);
    return locks_mandatory_area(lock_type::write, node, through, from, size);
}

long truncate_path(user_ptr<const char> path, loff_t length)
{
    result<ref<dentry>> found = namei(path);
    if (!found)
        return found.error();
    inode& node = *found->d_inode;
    if (is_directory(node))
        return -EACCES;
    // The size of a pipe or a device is no length of stored data.
    if (!is_regular(node))
        return -EINVAL;
    if (int error = permission(node, access::write))
        return error;
    if (on_read_only_volume(node))
        return -EROFS;
    if (is_unchangeable(node))
        return -EPERM;
    // From here on there is a single way out, so that the write access taken is given back whether
    // the lock check or the truncation fails.
    if (int error = get_write_access(node))
        return error;
    int error = check_truncated_range(node, nullptr, length);
    if (!error)
        error = do_truncate(*found, length);
    put_write_access(node);
    return error;
}

long truncate_descriptor(unsigned fd, loff_t length)
{
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    if (!has_inode(*opened))
        return -ENOENT;
    inode& node = inode_of(*opened);
    // The mode the file was opened with stands in for the permission check that the path variant
    // makes, so a later chmod does not stop a descriptor already open for writing.
    if (is_directory(node) || !is_writable(*opened))
        return -EACCES;
    if (!is_regular(node))
        return -EINVAL;
    if (is_unchangeable(node))
        return -EPERM;
    if (int error = check_truncated_range(node, opened.get(), length))
        return error;
    return do_truncate(*opened->f_dentry, length);
}

long change_mode(dentry& entry, mode_t mode)
{
    inode& node = *entry.d_inode;
    if (on_read_only_volume(node))
        return -EROFS;
    if (is_unchangeable(node))
        return -EPERM;
    // A mode of -1 keeps the present bits, yet the change still goes through and updates ctime.
    if (mode == static_cast<mode_t>(-1))
        mode = node.i_mode;
    attr_change change;
    change.valid = attr_field::mode | attr_field::ctime;
    // Just the permission and set-id bits come from the caller, while the file type stays the
    // inode's: 0644 applied to 0100755 gives 0100644.
    change.mode = (mode & S_IALLUGO) | (node.i_mode & S_IFMT);
    return notify_change(entry, change);
}

long chown_common(dentry& entry, uid_t uid, gid_t gid)
{
    inode* node = entry.d_inode;
    if (!node) {
        printk("chown_common: NULL inode\n");
        return -ENOENT;
    }
    if (on_read_only_volume(*node))
        return -EROFS;
    if (is_unchangeable(*node))
        return -EPERM;
    attr_change change;
    // Both ids are marked valid even when one is to stay, in which case it is filled with its
    // present value. inode_change_ok relies on this: its test of the uid is what demands ownership
    // for a change of group alone.
    change.valid = attr_field::uid | attr_field::gid | attr_field::ctime;
    change.uid = uid == unchanged_id ? node->i_uid : uid;
    change.gid = gid == unchanged_id ? node->i_gid : gid;
    change.mode = node->i_mode;
    // A program must not keep running with set ids under an owner who never granted them: 06755
    // becomes 0755, while 02644 keeps its bit. The mode is marked valid only when a bit was really
    // dropped, so other files skip the mode checks.
    if (!is_directory(*node)) {
        if (change.mode & S_ISUID) {
            change.mode &= ~S_ISUID;
            change.valid.set(attr_field::mode);
        }
        // Set-group-id without group execute marks mandatory locking, and stays.
        if ((change.mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
            change.mode &= ~S_ISGID;
            change.valid.set(attr_field::mode);
        }
    }
    return notify_change(entry, change);
}

long chown_path(user_ptr<const char> path, uid_t uid, gid_t gid, lookup_flags how)
{
    result<ref<dentry>> found = __namei(path, how);
    if (!found)
        return found.error();
    return chown_common(*found, uid, gid);
}

int check_directory(inode& node)
{
    if (!is_directory(node))
        return -ENOTDIR;
    // Execute permission on a directory is the right to search it, which a working or root
    // directory needs.
    return permission(node, access::execute);
}

void replace_directory(dentry*& place, ref<dentry> entry)
{
    // The new entry is in place before the old reference is dropped, so the context never points
    // at a dentry it no longer holds.
    dput(exchange(place, entry.detach()));
}

long change_directory(user_ptr<const char> path, dentry* fs_context::* which)
{
    result<ref<dentry>> found = namei(path);
    if (!found)
        return found.error();
    if (int error = check_directory(*found->d_inode))
        return error;
    // The privilege is tested after the lookup, so a missing path or a non-directory reports its
    // own error even to a caller who may not change the root.
    if (which == &fs_context::root && !capable(capability::sys_chroot))
        return -EPERM;
    replace_directory(current->fs->*which, found.take());
    return 0;
}

// The real ids, and the capabilities they carry, in place of the effective ones while it lives.
class real_identity : pinned {
public:
    real_identity() : fsuid_(current->fsuid), fsgid_(current->fsgid), effective_(current->caps_effective)
    {
        current->fsuid = current->uid;
        current->fsgid = current->gid;
        // A real uid of 0 gets all its permitted capabilities, any other uid gets none. In a
        // set-user-id root program started by user 1000, the file checks therefore run as user
        // 1000 without privilege.
        current->caps_effective = current->uid == 0 ? current->caps_permitted : 0;
    }
    ~real_identity()
    {
        current->fsuid = fsuid_;
        current->fsgid = fsgid_;
        current->caps_effective = effective_;
    }

private:
    uid_t fsuid_;
    gid_t fsgid_;
    u32 effective_;
};

} // namespace

int do_truncate(dentry& entry, loff_t length)
{
    if (length < 0)
        return -EINVAL;
    inode& node = *entry.d_inode;
    // The semaphore is held across the whole change, so callers must not hold it already.
    sem_guard hold(node.i_sem);
    attr_change change;
    change.valid = attr_field::size | attr_field::ctime;
    change.size = length;
    return notify_change(entry, change);
}

long sys_statfs(user_ptr<const char> path, user_ptr<statfs_record> record)
{
    result<ref<dentry>> found = namei(path);
    if (!found)
        return found.error();
    return statfs_of(*found->d_inode, record);
}

long sys_fstatfs(unsigned fd, user_ptr<statfs_record> record)
{
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    if (!has_inode(*opened))
        return -ENOENT;
    return statfs_of(inode_of(*opened), record);
}

long sys_truncate(user_ptr<const char> path, u32 length)
{
    // The unsigned length widens without a sign, so 0xffffffff means 4294967295 bytes and not -1.
    return truncate_path(path, length);
}

long sys_ftruncate(unsigned fd, u32 length)
{
    return truncate_descriptor(fd, length);
}

long sys_truncate64(user_ptr<const char> path, loff_t length)
{
    // The sign is tested here because the lock check further down would compute its range from the
    // length before do_truncate refuses it.
    if (length < 0)
        return -EINVAL;
    return truncate_path(path, length);
}

long sys_ftruncate64(unsigned fd, loff_t length)
{
    if (length < 0)
        return -EINVAL;
    return truncate_descriptor(fd, length);
}

long sys_utime(user_ptr<const char> path, user_ptr<const utimbuf> times)
{
    result<ref<dentry>> found = namei(path);
    if (!found)
        return found.error();
    inode& node = *found->d_inode;
    if (on_read_only_volume(node))
        return -EROFS;
    attr_change change;
    change.valid = attr_field::atime | attr_field::mtime | attr_field::ctime;
    // Explicit times set the two "given" bits, which inode_change_ok grants only to the owner or
    // the privileged. Without them notify_change fills in the present time, and write permission
    // is enough for that.
    if (times) {
        utimbuf given;
        if (copy_from_user(&given, times, sizeof given))
            return -EFAULT;
        change.atime = given.actime;
        change.mtime = given.modtime;
        change.valid.set(attr_field::atime_given | attr_field::mtime_given);
    } else if (current->fsuid != node.i_uid) {
        if (int error = permission(node, access::write))
            return error;
    }
    return notify_change(*found, change);
}

long sys_access(user_ptr<const char> path, unsigned mode)
{
    if (mode & ~unsigned(R_OK | W_OK | X_OK))
        return -EINVAL;
    // The swap must precede the lookup, so that the directories on the way are searched with the
    // real ids too. It lasts until the function returns.
    real_identity as_real;
    result<ref<dentry>> found = namei(path);
    if (!found)
        return found.error();
    inode& node = *found->d_inode;
    // The bits pass over unchanged, so the access flags must have the values of R_OK, W_OK and
    // X_OK. A mode of 0 asks for no right, and then the lookup is the main test.
    int error = permission(node, flags<access>::from_raw(mode));
    // A read-only volume is reported only to a caller who otherwise has the right to write.
    if (!error && (mode & W_OK) && on_read_only_volume(node))
        return -EROFS;
    return error;
}

long sys_chdir(user_ptr<const char> path)
{
    return change_directory(path, &fs_context::cwd);
}

long sys_fchdir(unsigned fd)
{
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    dentry* entry = opened->f_dentry;
    if (!entry || !entry->d_inode)
        return -ENOENT;
    if (int error = check_directory(*entry->d_inode))
        return error;
    // The open file keeps its own reference, so the context needs one of its own.
    replace_directory(current->fs->cwd, share_ref(entry));
    return 0;
}

long sys_chroot(user_ptr<const char> path)
{
    return change_directory(path, &fs_context::root);
}

long sys_chmod(user_ptr<const char> path, mode_t mode)
{
    result<ref<dentry>> found = namei(path);
    if (!found)
        return found.error();
    return change_mode(*found, mode);
}

long sys_fchmod(unsigned fd, mode_t mode)
{
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    if (!has_inode(*opened))
        return -ENOENT;
    return change_mode(*opened->f_dentry, mode);
}

long sys_chown(user_ptr<const char> path, uid_t uid, gid_t gid)
{
    return chown_path(path, uid, gid, lookup_flag::follow_final_link);
}

long sys_lchown(user_ptr<const char> path, uid_t uid, gid_t gid)
{
    // Without the flag a final symbolic link is not followed, and the link itself changes owner.
    return chown_path(path, uid, gid, {});
}

long sys_fchown(unsigned fd, uid_t uid, gid_t gid)
{
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    // Just the dentry is checked here, since chown_common handles one without an inode.
    if (!opened->f_dentry)
        return -ENOENT;
    return chown_common(*opened->f_dentry, uid, gid);
}

long sys_quotactl()
{
    // Not supported: every caller gets -ENOSYS.
    return -ENOSYS;
}

long sys_nfsservctl()
{
    return -ENOSYS;
}
