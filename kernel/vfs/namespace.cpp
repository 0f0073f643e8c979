// Making and removing names: files, nodes, directories, links, and renames.
//
// Locks, outermost first: the parent directories' `i_sem`, taken by the calls here (two only in a rename,
// the higher address first); the volume's `s_rename_sem`, for directory renames; then the `i_dir_sem` of
// the directories and of a victim directory, in descending address order, each once. What depends on the
// name space is checked only once `i_sem` is held.

#include "names.h"

#include <kavro/core/capability.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/superblock.h>
#include <kavro/vfs/syscalls.h>

namespace {

// Up to three semaphores, each taken once, the highest address first; released in the order given.
class [[nodiscard]] ordered_sems : pinned {
public:
    // A null or repeated semaphore is allowed: repeats are stored as null, so a rename within one
    // directory passes the same address twice and still takes it once. Taking it twice would leave
    // the caller asleep on itself.
    explicit ordered_sems(semaphore* first, semaphore* second = nullptr, semaphore* third = nullptr)
        : held_{first, second == first ? nullptr : second,
                third == first || third == second ? nullptr : third}
    {
        // The sorted copy sets the order of taking, while held_ keeps the order given for the
        // destructor. Addresses 0x1000, 0x3000, 0x2000 are taken as 0x3000, 0x2000, 0x1000. Nulls
        // sink to the end and are skipped.
        semaphore* order[3] = {held_[0], held_[1], held_[2]};
        for (size_t i = 0; i < 3; i++)
            for (size_t j = i + 1; j < 3; j++)
                if (order[j] > order[i])
                    swap(order[i], order[j]);
        for (semaphore* each : order)
            if (each)
                sem_down(*each);
    }

    ~ordered_sems()
    {
        for (semaphore* each : held_)
            if (each)
                sem_up(*each);
    }

private:
    semaphore* held_[3];
};

// Whether the path's last component, past any trailing slashes, is "." or "..". Such a name stands for a
// directory reached through another name, or for the caller's own, and is never one to remove or move.
bool ends_in_dot_name(const char* path)
{
    // For "a/b/../" the end moves back from 7 to 6 and the start to 4, so the component is ".."
    // and the answer is true. For "/" both reach 0, the length is 0 and the answer is false, as it
    // is for "...".
    size_t end = strlen(path);
    while (end > 0 && path[end - 1] == '/')
        end--;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        start--;
    size_t length = end - start;
    return (length == 1 || length == 2) && path[start] == '.' && (length == 1 || path[start + 1] == '.');
}

mode_t current_umask()
{
    return current->fs->umask;
}

// Takes the entry out of the hash for its removal, if nobody else uses it, and says whether it did. The
// reference taken here is the caller's to drop.
bool unhash_for_removal(dentry& entry)
{
    // Taken on every path, even when the answer is false, so a caller owes exactly one dput
    // whatever it is told. It also explains the 2 below: one reference is the caller's and one is
    // this.
    ref_acquire(entry);
    if (entry.d_count != 2) {
        // Cached children hold references to their parent, so unused ones can make an idle
        // directory look busy. They are pruned and the count is tested once more.
        shrink_dcache_parent(entry);
        if (entry.d_count != 2)
            return false;
    }
    if (!is_hashed(entry))
        return false;
    d_drop(entry);
    return true;
}

int rename_other(inode& old_dir, dentry& old_entry, inode& new_dir, dentry& new_entry)
{
    // Two links to one inode: the rename succeeds and changes nothing, so both names remain.
    if (old_entry.d_inode == new_entry.d_inode)
        return 0;
    if (int error = removal_check(old_dir, old_entry, false))
        return error;
    if (old_dir.i_dev != new_dir.i_dev)
        return -EXDEV;
    // An existing target is about to be replaced, so it must pass as a removal; a free name must
    // pass as a creation.
    int error =
        new_entry.d_inode ? removal_check(new_dir, new_entry, false) : creation_check(new_dir, new_entry);
    if (error)
        return error;
    if (!old_dir.i_op->rename)
        return -EPERM;
    {
        ordered_sems held(&old_dir.i_dir_sem, &new_dir.i_dir_sem);
        error = old_dir.i_op->rename(old_dir, old_entry, new_dir, new_entry);
    }
    // On a volume with MS_ODD_RENAME the cached entries are left as the volume's own rename left
    // them. On others the cache follows only once the volume has succeeded, so a failure leaves
    // both entries in place.
    if (!error && !(mount_flags_of(old_dir) & MS_ODD_RENAME))
        d_move(old_entry, new_entry);
    return error;
}

int rename_directory(inode& old_dir, dentry& old_entry, inode& new_dir, dentry& new_entry)
{
    if (old_entry.d_inode == new_entry.d_inode)
        return 0;
    if (int error = removal_check(old_dir, old_entry, true))
        return error;
    if (old_dir.i_dev != new_dir.i_dev)
        return -EXDEV;
    inode* target = new_entry.d_inode;
    int error = target ? removal_check(new_dir, new_entry, true) : creation_check(new_dir, new_entry);
    if (error)
        return error;
    if (!old_dir.i_op->rename)
        return -EPERM;
    // Its ".." changes.
    if (&old_dir != &new_dir)
        if (int error = permission(*old_entry.d_inode, access::write))
            return error;

    // Held from the ancestry test to the end of the move. Otherwise two directory renames on the
    // volume could each pass is_subdir and then put each directory beneath the other.
    sem_guard serialised(old_dir.i_sb->s_rename_sem);
    // Moving /a to /a/b/c would hang the directory below itself and cut the whole branch off from
    // the root.
    if (is_subdir(new_entry, old_entry))
        return -EINVAL;
    bool unhashed = false;
    {
        // The replaced directory is locked as well, so that a call making a name in it, which
        // needs the same i_dir_sem, waits until the rename is over.
        ordered_sems held(&old_dir.i_dir_sem, &new_dir.i_dir_sem, target ? &target->i_dir_sem : nullptr);
        if (target)
            unhashed = unhash_for_removal(new_entry);
        error = old_dir.i_op->rename(old_dir, old_entry, new_dir, new_entry);
    }
    // An entry that was taken out of the hash goes back whether or not the rename worked, and one
    // that was not hashed before stays out. The dput drops the reference that unhash_for_removal
    // took, which happened exactly when there was a target.
    if (target) {
        if (unhashed)
            d_rehash(new_entry);
        dput(&new_entry);
    }
    if (!error)
        d_move(old_entry, new_entry);
    return error;
}

enum class dot_names { allowed, refused };

// What a call that changes one name resolves and locks. Gives the entry locked in its parent, or fails.
template <typename Change>
long change_name(user_ptr<const char> path, lookup_flags flags, int moved_error, Change change,
                 dot_names dots = dot_names::allowed)
{
    path_copy name(path);
    if (!name)
        return name.error();
    if (dots == dot_names::refused && ends_in_dot_name(name.text()))
        return -EINVAL;
    // The lookup runs without the parent's semaphore, so its answer may be stale by the time the
    // lock is held. That is why the entry is tested again before the change.
    result<ref<dentry>> found = lookup_dentry(name.text(), nullptr, flags);
    if (!found)
        return found.error();
    parent_lock locked(*found);
    // The caller picks the error for a lost race: sys_mkdir gives -EEXIST, the others -ENOENT.
    if (locked.entry_moved())
        return moved_error;
    // The result is computed while the lock is held. Then `locked` is destroyed before `found`, so
    // the entry stays referenced until the parent has been unlocked.
    return change(locked.dir(), *found);
}

} // namespace

// The parent is read once and pinned. If the entry is moved while this sleeps on the semaphore,
// parent_ still names the directory that was locked, and entry_moved can see the difference.
parent_lock::parent_lock(dentry& entry) : entry_(entry), parent_(entry.d_parent)
{
    ref_acquire(*parent_);
    sem_down(parent_->d_inode->i_sem);
}

parent_lock::~parent_lock()
{
    // The semaphore lies in the parent's inode, so it must be released before the reference that
    // keeps the parent alive is dropped.
    sem_up(parent_->d_inode->i_sem);
    dput(parent_);
}

// A root entry is never hashed, and is refused later for what it is.
bool parent_lock::entry_moved() const
{
    return entry_.d_parent != parent_ || is_deleted(entry_);
}

int vfs_create(inode& dir, dentry& entry, mode_t mode)
{
    sem_guard held(dir.i_dir_sem);
    // Checked under i_dir_sem, in the same hold as the change, so the directory cannot alter
    // between the two through another holder of that semaphore.
    if (int error = creation_check(dir, entry))
        return error;
    if (!dir.i_op->create)
        return -EACCES;
    // Any type bits in the mode are masked off and S_IFREG is put in, so a caller may pass 0666 or
    // S_IFREG | 0666. With a umask of 022 both give S_IFREG | 0644.
    return dir.i_op->create(dir, entry, (mode & 07777 & ~current_umask()) | S_IFREG);
}

int vfs_mkdir(inode& dir, dentry& entry, mode_t mode)
{
    sem_guard held(dir.i_dir_sem);
    if (int error = creation_check(dir, entry))
        return error;
    if (!dir.i_op->mkdir)
        return -EPERM;
    // The sticky bit passes, but set-user-ID and set-group-ID do not: 06777 with a umask of 022
    // becomes 0755.
    return dir.i_op->mkdir(dir, entry, mode & 01777 & ~current_umask());
}

int vfs_mknod(inode& dir, dentry& entry, mode_t mode, dev_t device)
{
    mode &= ~current_umask();
    sem_guard held(dir.i_dir_sem);
    // Only device nodes need the capability, since they give access to hardware; FIFOs and sockets
    // are open to everyone who may write in the directory.
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(capability::mknod))
        return -EPERM;
    if (int error = creation_check(dir, entry))
        return error;
    if (!dir.i_op->mknod)
        return -EPERM;
    return dir.i_op->mknod(dir, entry, mode, device);
}

int vfs_symlink(inode& dir, dentry& entry, const char* text)
{
    sem_guard held(dir.i_dir_sem);
    if (int error = creation_check(dir, entry))
        return error;
    if (!dir.i_op->symlink)
        return -EPERM;
    return dir.i_op->symlink(dir, entry, text);
}

int vfs_link(dentry& old_entry, inode& dir, dentry& new_entry)
{
    sem_guard held(dir.i_dir_sem);
    inode* node = old_entry.d_inode;
    // The old entry can be negative, as sys_link does not test for that, so the missing file is
    // reported here.
    if (!node)
        return -ENOENT;
    if (int error = creation_check(dir, new_entry))
        return error;
    // A directory entry names an inode by its number within one volume, so a hard link cannot lead
    // to another.
    if (dir.i_dev != node->i_dev)
        return -EXDEV;
    // A new link would change the inode's link count, which these two attributes forbid.
    if (is_append_only(*node) || is_immutable(*node))
        return -EPERM;
    if (!dir.i_op->link)
        return -EPERM;
    return dir.i_op->link(old_entry, dir, new_entry);
}

int vfs_unlink(inode& dir, dentry& entry)
{
    sem_guard held(dir.i_dir_sem);
    if (int error = removal_check(dir, entry, false))
        return error;
    if (!dir.i_op->unlink)
        return -EPERM;
    return dir.i_op->unlink(dir, entry);
}

int vfs_rmdir(inode& dir, dentry& entry)
{
    if (int error = removal_check(dir, entry, true))
        return error;
    if (!dir.i_op->rmdir)
        return -EPERM;
    int error;
    {
        // The victim's own semaphore keeps calls that would make names in it waiting while it is
        // removed.
        ordered_sems held(&dir.i_dir_sem, &entry.d_inode->i_dir_sem);
        // The answer is not needed: the reference is owed either way, and nothing here hashes the
        // entry again, even if the volume refuses the removal.
        unhash_for_removal(entry);
        error = dir.i_op->rmdir(dir, entry);
    }
    dput(&entry);
    return error;
}

int vfs_rename(inode& old_dir, dentry& old_entry, inode& new_dir, dentry& new_entry)
{
    // The old entry must have an inode, since it is read here without a test. sys_rename checks
    // for one before it locks and for deletion afterwards.
    if (is_directory(*old_entry.d_inode))
        return rename_directory(old_dir, old_entry, new_dir, new_entry);
    return rename_other(old_dir, old_entry, new_dir, new_entry);
}

result<ref<dentry>> do_mknod(const char* path, mode_t mode, dev_t device)
{
    result<ref<dentry>> found = lookup_dentry(path, nullptr, {});
    if (!found)
        return found;
    parent_lock locked(*found);
    if (locked.entry_moved())
        return fail(-ENOENT);
    if (int error = vfs_mknod(locked.dir(), *found, mode, device))
        return fail(error);
    // The entry goes back with its reference still held, so the caller can use the new node
    // without looking it up again.
    return found;
}

int unlink_by_name(const char* path, ref<dentry> base)
{
    // The base passes to the lookup, which starts there for a relative path; sys_unlink gives
    // none.
    result<ref<dentry>> found = lookup_dentry(path, move(base), {});
    if (!found)
        return found.error();
    parent_lock locked(*found);
    if (locked.entry_moved())
        return -ENOENT;
    return vfs_unlink(locked.dir(), *found);
}

long sys_unlink(user_ptr<const char> path)
{
    path_copy name(path);
    if (!name)
        return name.error();
    return unlink_by_name(name.text(), nullptr);
}

long sys_mkdir(user_ptr<const char> path, mode_t mode)
{
    return change_name(path, lookup_flag::negative_ok, -EEXIST,
                       [&](inode& dir, dentry& entry) { return vfs_mkdir(dir, entry, mode); });
}

long sys_rmdir(user_ptr<const char> path)
{
    return change_name(
        path, {}, -ENOENT, [](inode& dir, dentry& entry) { return vfs_rmdir(dir, entry); },
        dot_names::refused);
}

long sys_mknod(user_ptr<const char> path, mode_t mode, unsigned device)
{
    if (S_ISDIR(mode))
        return -EPERM;
    return change_name(path, {}, -ENOENT, [&](inode& dir, dentry& entry) {
        // A mode without type bits means a regular file, so 0644 goes to vfs_create and the device
        // number is ignored. Types not listed, such as S_IFLNK, are refused.
        switch (mode & S_IFMT) {
        case 0:
        case S_IFREG:
            return vfs_create(dir, entry, mode);
        case S_IFIFO:
        case S_IFCHR:
        case S_IFBLK:
        case S_IFSOCK:
            return vfs_mknod(dir, entry, mode, device);
        default:
            return -EINVAL;
        }
    });
}

long sys_symlink(user_ptr<const char> target, user_ptr<const char> path)
{
    // The target is only text to be stored. It is never looked up here, so a link to something
    // that does not exist can be made.
    path_copy text(target);
    if (!text)
        return text.error();
    return change_name(path, {}, -ENOENT,
                       [&](inode& dir, dentry& entry) { return vfs_symlink(dir, entry, text.text()); });
}

long sys_link(user_ptr<const char> old_path, user_ptr<const char> new_path)
{
    path_copy old_name(old_path);
    if (!old_name)
        return old_name.error();
    result<ref<dentry>> old_entry = lookup_dentry(old_name.text(), nullptr, {});
    if (!old_entry)
        return old_entry.error();
    return change_name(new_path, {}, -ENOENT,
                       [&](inode& dir, dentry& entry) { return vfs_link(*old_entry, dir, entry); });
}

long sys_rename(user_ptr<const char> old_path, user_ptr<const char> new_path)
{
    path_copy old_name(old_path);
    if (!old_name)
        return old_name.error();
    path_copy new_name(new_path);
    if (!new_name)
        return new_name.error();
    if (ends_in_dot_name(old_name.text()) || ends_in_dot_name(new_name.text()))
        return -EINVAL;
    result<ref<dentry>> old_entry = lookup_dentry(old_name.text(), nullptr, {});
    if (!old_entry)
        return old_entry.error();
    if (!old_entry->d_inode)
        return -ENOENT;
    // A directory's new name is looked up in the way sys_mkdir looks up its own, since a directory
    // is about to appear there.
    lookup_flags new_flags = is_directory(*old_entry->d_inode) ? lookup_flag::negative_ok : lookup_flags{};
    result<ref<dentry>> new_entry = lookup_dentry(new_name.text(), nullptr, new_flags);
    if (!new_entry)
        return new_entry.error();

    // The parents are read without a lock, so references are taken to keep their inodes, and the
    // semaphores inside them, alive while this sleeps. They are declared before the lock and so
    // outlive it.
    ref<dentry> old_parent = share_ref(old_entry->d_parent);
    ref<dentry> new_parent = share_ref(new_entry->d_parent);
    inode& old_dir = *old_parent->d_inode;
    inode& new_dir = *new_parent->d_inode;
    ordered_sems held(&new_dir.i_sem, &old_dir.i_sem);
    // Either entry may have been moved or deleted before both semaphores were held. Going on would
    // change directories that are not locked.
    if (old_entry->d_parent != old_parent.get() || is_deleted(*old_entry) ||
        new_entry->d_parent != new_parent.get() || is_deleted(*new_entry))
        return -ENOENT;
    return vfs_rename(old_dir, *old_entry, new_dir, *new_entry);
}
