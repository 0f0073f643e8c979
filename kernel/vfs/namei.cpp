// Path names: copying them in, checking access, and walking them through the entry cache.
//
// The walk holds one reference, on the directory it stands in, and takes a directory's `i_sem` only when
// the cache misses. Symbolic links recurse through the file system's follow_link into `lookup_dentry`, up
// to 32 deep on the kernel stack; so the walk's own frame is kept small, and the rarer steps live in
// functions of their own.

#include "names.h"

#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/sched.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/vfs/file_lock.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/superblock.h>

namespace {

// Compared with the task's `symlink_depth`, which counts links being followed inside one another:
// 32 may be open at once and the 33rd fails with -ELOOP. Links that merely follow one another in a
// path do not add up, as each gives its count back.
constexpr int max_link_nesting = 32;
// The flags a caller's choice may carry into the walk. `more_components` is left out because the
// walk works it out anew for each name.
constexpr lookup_flags caller_flags =
    lookup_flag::follow_final_link | lookup_flag::must_be_directory | lookup_flag::negative_ok;

// Indexed by the access bits of the open flags as a mask: 1 asks for read, 2 for write, 3 for
// both, and 0 asks for nothing.
constexpr flags<access> open_access_modes[4] = {
    {}, access::read, access::write, access::read | access::write};

// "." and "..", which cross no mount on the way down.
ref<dentry> lookup_dot_names(dentry& dir, const name_record& name)
{
    if (name.len == 1)
        return share_ref(&dir);
    // At the task's own root ".." stays put, so a path cannot climb out of it.
    if (&dir == current->fs->root)
        return share_ref(&dir);
    // Going through `d_covered` makes ".." at the top of a mounted volume lead to the parent of
    // the entry it is mounted on, not stay inside the volume.
    return share_ref(dir.d_covered->d_parent);
}

bool is_dot_name(const name_record& name)
{
    return name.name[0] == '.' && (name.len == 1 || (name.len == 2 && name.name[1] == '.'));
}

[[gnu::noinline]] ref<dentry> lookup_in_cache(dentry& parent, const name_record& name, lookup_flags flags)
{
    ref<dentry> found = d_lookup(parent, name);
    // A stale entry counts as a miss only if it could also be invalidated. When d_invalidate
    // refuses, the walk goes on with the entry it has.
    if (found && found->d_op && found->d_op->d_revalidate && !found->d_op->d_revalidate(*found, flags) &&
        d_invalidate(*found) == 0)
        return nullptr;
    return found;
}

// A miss: the directory's own lookup, with `i_sem` held so that no other task makes the same entry.
[[gnu::noinline]] result<ref<dentry>> lookup_in_directory(dentry& parent, const name_record& name,
                                                          lookup_flags flags)
{
    inode& dir = *parent.d_inode;
    sem_down(dir.i_sem);
    // The caller's miss was seen without the semaphore, and another task may have added the name
    // while this one slept. Without this second look the name could get two entries.
    ref<dentry> found = d_lookup(parent, name);
    if (found) {
        sem_up(dir.i_sem);
        if (found->d_op && found->d_op->d_revalidate)
            found->d_op->d_revalidate(*found, flags);
        return found;
    }
    ref<dentry> entry = d_alloc(&parent, name);
    if (!entry) {
        sem_up(dir.i_sem);
        return fail(-ENOMEM);
    }
    // The file system either fills in the entry it was given and returns null, or returns another
    // entry to use instead. A name that does not exist is no error here: it can come back as an
    // entry without an inode.
    result<ref<dentry>> replacement = dir.i_op->lookup(dir, *entry);
    sem_up(dir.i_sem);
    if (!replacement)
        return replacement;
    if (replacement.get())
        return replacement;
    return entry;
}

result<ref<dentry>> lookup_component_hashed(dentry& dir, const name_record& name, lookup_flags flags)
{
    if (is_dot_name(name))
        return lookup_dot_names(dir, name);
    ref<dentry> found = lookup_in_cache(dir, name, flags);
    if (!found) {
        result<ref<dentry>> looked_up = lookup_in_directory(dir, name, flags);
        if (!looked_up)
            return looked_up;
        found = looked_up.take();
    }
    // Steps from the covered entry to the top of the volume mounted there, so callers never see
    // the covered directory. The dot names have returned before this.
    if (is_mount_point(*found))
        found = share_ref(found->d_mounted);
    return found;
}

[[gnu::noinline]] result<ref<dentry>> lookup_component(dentry& dir, const name_record& name,
                                                       lookup_flags flags)
{
    if (dir.d_op && dir.d_op->d_hash) {
        // The file system's hash may rewrite the record, so it works on a copy. The copy lives in
        // this frame, which is gone before a link is followed and the walk recurses.
        name_record hashed = name;
        if (int error = dir.d_op->d_hash(dir, hashed); error < 0)
            return fail(error);
        return lookup_component_hashed(dir, hashed, flags);
    }
    return lookup_component_hashed(dir, name, flags);
}

// Links made of links could keep the walk going for a very long time: it gives way, and a killed task
// stops.
[[gnu::noinline]] int before_following_link()
{
    reschedule_if_needed();
    if (current->pending_signals.has(SIGKILL))
        return -EINTR;
    return 0;
}

// The next place to stand: the entry itself, or where it leads if it is a link to follow. Consumes both.
result<ref<dentry>> follow_link_step(ref<dentry> base, ref<dentry> entry, lookup_flags flags)
{
    inode* node = entry->d_inode;
    // An entry without an inode, or a link that is not to be followed, is itself the answer;
    // `base` is then dropped on return.
    if (!flags.has(lookup_flag::follow_final_link) || !node || !node->i_op->follow_link)
        return entry;
    if (current->symlink_depth >= max_link_nesting)
        return fail(-ELOOP);
    if (int error = before_following_link())
        return fail(error);
    // The count covers just the nested walk and is taken back before the result is looked at, so a
    // failed link leaves it balanced. `base` goes along as the directory from which a relative
    // link starts.
    current->symlink_depth++;
    result<ref<dentry>> target = node->i_op->follow_link(*entry, move(base), flags);
    current->symlink_depth--;
    return target;
}

bool wants_write(flags<access> wanted)
{
    return wanted.has(access::write);
}

} // namespace

namespace {

// Nearly every call with a path takes one page for it and gives it back before it returns, so one page is
// kept for the next, which then costs the allocator nothing. Interrupts never copy names.
char* spare_name_page;

char* take_name_page()
{
    if (char* page = exchange(spare_name_page, nullptr))
        return page;
    return static_cast<char*>(get_free_pages(MEM_KERNEL, 0));
}

} // namespace

// Takes over a page that getname handed out: it becomes the spare if there is none, otherwise it
// is freed. The caller must not touch the name afterwards.
void putname(const char* name)
{
    if (!spare_name_page)
        spare_name_page = const_cast<char*>(name);
    else
        free_pages(name, 0);
}

// Copies a path into a page that the caller owns and must return through putname. On failure the
// page has already been given back.
result<char*> getname(user_ptr<const char> path)
{
    char* page = take_name_page();
    if (!page)
        return fail(-ENOMEM);
    size_t limit = PAGE_SIZE;
    uintptr_t address = path.address();
    // The check is skipped when the task's address mask admits any address, as for a name that
    // lies in kernel memory.
    if (current->thread.user_space_mask != any_address_mask) {
        if (address >= user_space_end) {
            putname(page);
            return fail(-EFAULT);
        }
        // The copy must not run past the end of user space. A path that starts 100 bytes below it
        // gets a limit of 100, not a whole page.
        limit = min<size_t>(limit, user_space_end - address);
    }
    long length = strncpy_from_user(page, path, limit);
    int error = 0;
    if (length < 0)
        error = length;
    else if (length == 0)
        error = -ENOENT;
    else if (static_cast<size_t>(length) == limit)
        error = -ENAMETOOLONG;
    if (error) {
        putname(page);
        return fail(error);
    }
    return page;
}

int generic_permission(inode& node, flags<access> wanted)
{
    mode_t mode = node.i_mode;
    if (wants_write(wanted)) {
        // Only files, directories and links are refused here: writing to a device or a pipe does
        // not change the volume its node lies on.
        if ((S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)) && on_read_only_volume(node))
            return -EROFS;
        // Tested before any capability, so not even a privileged task may write to an immutable
        // inode.
        if (is_immutable(node))
            return -EACCES;
    }
    // Just one class of bits counts, the first that fits. With mode 0640, a group member who is
    // not the owner gets 0640 >> 3, whose low bits are 4: read passes, while write fails unless a
    // capability allows it.
    if (current->fsuid == node.i_uid)
        mode >>= 6;
    else if (in_group_p(node.i_gid))
        mode >>= 3;
    if ((mode & wanted.raw()) == wanted.raw())
        return 0;
    if (capable(capability::dac_override))
        return 0;
    bool reading = wanted == access::read;
    // True for a directory when no write is asked for, so `dac_read_search` covers listing and
    // passing through it but never changing it.
    bool searching = S_ISDIR(node.i_mode) && wanted.without(access::read | access::execute).none();
    if (reading || searching)
        return capable(capability::dac_read_search) ? 0 : -EACCES;
    return -EACCES;
}

int permission(inode& node, flags<access> wanted)
{
    // A file system's own check replaces the generic one entirely, including its read-only and
    // immutable tests, unless it calls that itself.
    if (node.i_op->permission)
        return node.i_op->permission(node, wanted);
    return generic_permission(node, wanted);
}

int get_write_access(inode& node)
{
    // A negative count means that writing is denied for now, a positive one counts the writers.
    // Each success must be paired with put_write_access.
    if (node.i_writecount < 0)
        return -ETXTBSY;
    node.i_writecount++;
    return 0;
}

// Consumes `base`, which serves only relative paths; when it is null they start at the task's
// working directory. The result may be an entry without an inode, which callers must check for.
result<ref<dentry>> lookup_dentry(const char* path, ref<dentry> base, lookup_flags flags)
{
    ref<dentry> at;
    if (*path == '/') {
        base.reset();
        while (*path == '/')
            path++;
        at = share_ref(current->fs->root);
    } else if (!base) {
        at = share_ref(current->fs->cwd);
    } else {
        at = move(base);
    }
    // Nothing is left for "/" or an empty string: the starting point is the answer, with no
    // permission check.
    if (!*path)
        return at;

    flags &= caller_flags;
    for (;;) {
        // Each directory must grant search before a name is looked up in it.
        if (int error = permission(*at->d_inode, access::execute))
            return fail(error);

        // The record points into the path itself, so the name ends by its length and not by a
        // terminator.
        name_record name = {path, 0, 0};
        u32 hash = 0;
        char c;
        while ((c = *path) != '\0' && c != '/') {
            hash = name_hash_step(hash, c);
            path++;
        }
        name.len = path - name.name;
        name.hash = hash;

        lookup_flags here = flags;
        // A slash after a name demands a directory, even at the end. In "usr//lib/", "usr" gets
        // `more_components` as text follows the slashes; "lib" does not, but must still be a
        // directory, and a link there is followed.
        if (c == '/') {
            here |= lookup_flag::follow_final_link | lookup_flag::must_be_directory;
            while (*path == '/')
                path++;
            if (*path)
                here |= lookup_flag::more_components;
        }

        result<ref<dentry>> found = lookup_component(*at, name, here);
        if (!found)
            return found;
        result<ref<dentry>> next = follow_link_step(move(at), found.take(), here);
        if (!next)
            return next;
        at = next.take();

        // Only a last name without a trailing slash gets here without the flag, unless the caller
        // asked for a directory. It is returned whether or not it exists.
        if (!here.has(lookup_flag::must_be_directory))
            return at;
        if (!at->d_inode) {
            // Lets a caller that is about to make a directory name it with a trailing slash:
            // "new/" returns the entry without an inode. A missing name in the middle of a path
            // always fails.
            if (!here.has(lookup_flag::more_components) && here.has(lookup_flag::negative_ok))
                return at;
            return fail(-ENOENT);
        }
        // Having a lookup operation is what makes an inode a directory for the walk.
        if (!at->d_inode->i_op->lookup)
            return fail(-ENOTDIR);
        if (!here.has(lookup_flag::more_components))
            return at;
    }
}

result<ref<dentry>> __namei(user_ptr<const char> path, lookup_flags flags)
{
    path_copy name(path);
    if (!name)
        return fail(name.error());
    result<ref<dentry>> found = lookup_dentry(name.text(), nullptr, flags);
    if (found && !found->d_inode)
        return fail(-ENOENT);
    return found;
}

// Looks up a single name, with no slash in it, under `base`; it neither crosses a mount nor
// follows a link. It takes no `i_sem` and does not repeat the cache lookup, so keeping other tasks
// from adding the same name is left to the caller.
result<ref<dentry>> lookup_one(const char* text, ref<dentry> base)
{
    inode& dir = *base->d_inode;
    if (int error = permission(dir, access::execute))
        return fail(error);
    size_t length = strlen(text);
    if (length == 0 || memchr(text, '/', length))
        return fail(-EACCES);
    name_record name = {text, static_cast<unsigned>(length), name_hash(text, length)};
    if (base->d_op && base->d_op->d_hash)
        if (int error = base->d_op->d_hash(*base, name); error < 0)
            return fail(error);
    ref<dentry> found = lookup_in_cache(*base, name, {});
    if (found)
        return found;
    ref<dentry> entry = d_alloc(base.get(), name);
    if (!entry)
        return fail(-ENOMEM);
    result<ref<dentry>> replacement = dir.i_op->lookup(dir, *entry);
    if (!replacement || replacement.get())
        return replacement;
    return entry;
}

namespace {

// Creates the file of an open with O_CREAT where the walk found no name: 1 when it did, 0 when another
// task was quicker, or an error.
int create_for_open(dentry& entry, unsigned open_flags, mode_t mode)
{
    // Holds the parent by a reference of its own, since the entry may be moved elsewhere while
    // this task waits for the semaphore.
    ref<dentry> parent = share_ref(entry.d_parent);
    inode& dir = *parent->d_inode;
    sem_guard held(dir.i_sem);
    // After the wait the entry may have been renamed or dropped from the cache; creating through
    // it would then put the file under the wrong name.
    if (entry.d_parent != parent.get() || !is_hashed(entry))
        return -ENOENT;
    if (!entry.d_inode) {
        int error = vfs_create(dir, entry, mode);
        return error ? error : 1;
    }
    return open_flags & O_EXCL ? -EEXIST : 0;
}

} // namespace

result<ref<dentry>> __open_namei(const char* path, unsigned open_flags, mode_t mode, ref<dentry> base)
{
    lookup_flags walk = {};
    bool exclusive_create = (open_flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    // With O_CREAT and O_EXCL a link as the last name counts as existing, so it must be found
    // itself and fail with -EEXIST instead of leading to a creation at its target.
    if (!exclusive_create && !(open_flags & O_NOFOLLOW))
        walk |= lookup_flag::follow_final_link;
    if (open_flags & O_DIRECTORY)
        walk |= lookup_flag::must_be_directory;
    result<ref<dentry>> found = lookup_dentry(path, move(base), walk);
    if (!found)
        return found;
    ref<dentry> entry = found.take();

    flags<access> wanted = open_access_modes[open_flags & O_ACCMODE];
    bool writing = open_flags & OPEN_FOR_WRITE;
    bool truncating = open_flags & O_TRUNC;
    if (open_flags & O_CREAT) {
        if (!entry->d_inode) {
            int created = create_for_open(*entry, open_flags, mode);
            if (created < 0)
                return fail(created);
            // The new file's mode does not bind the open that made it: with mode 0400 it can still
            // be opened for writing. It is empty, so there is nothing to truncate. When another
            // task created it first, the ordinary checks below apply in full.
            if (created) {
                wanted = {};
                truncating = false;
            }
        } else if (open_flags & O_EXCL) {
            return fail(-EEXIST);
        }
    }

    inode* node = entry->d_inode;
    if (!node)
        return fail(-ENOENT);
    // A link is left here only if the walk was told not to follow it, as with O_NOFOLLOW.
    if (S_ISLNK(node->i_mode))
        return fail(-ELOOP);
    if (S_ISDIR(node->i_mode) && writing)
        return fail(-EISDIR);
    if (int error = permission(*node, wanted))
        return fail(error);

    if (S_ISFIFO(node->i_mode) || S_ISSOCK(node->i_mode)) {
        truncating = false;
    } else if (S_ISCHR(node->i_mode) || S_ISBLK(node->i_mode)) {
        if ((mount_flags_of(*node) & MS_NODEV) || node->i_flags.has(inode_flag::no_devices))
            return fail(-EACCES);
        // Devices, like pipes and sockets above, skip the read-only test below and ignore O_TRUNC,
        // as neither touches the volume's data.
        truncating = false;
    } else if (writing && on_read_only_volume(*node)) {
        return fail(-EROFS);
    }

    // An append-only file may be written only with O_APPEND, and never truncated.
    if (is_append_only(*node) && ((writing && !(open_flags & O_APPEND)) || truncating))
        return fail(-EPERM);

    if (truncating) {
        // Write access is held just for the truncation, so that the file cannot begin to deny
        // writers midway; it is given back whether or not the truncation succeeds.
        if (int error = get_write_access(*node))
            return fail(error);
        int error = check_mandatory_any(*node);
        if (!error)
            error = do_truncate(*entry, 0);
        put_write_access(*node);
        if (error)
            return fail(error);
    }
    return entry;
}

int creation_check(inode& dir, dentry& entry)
{
    // Comes before the permission check, so an existing name gives -EEXIST even in a directory the
    // task may not write to.
    if (entry.d_inode)
        return -EEXIST;
    return permission(dir, access::write | access::execute);
}

int removal_check(inode& dir, dentry& victim, bool want_directory)
{
    // The second test catches an entry that was moved to another directory after it was looked up.
    if (!victim.d_inode || victim.d_parent->d_inode != &dir)
        return -ENOENT;
    if (int error = permission(dir, access::write | access::execute))
        return error;
    if (is_append_only(dir))
        return -EPERM;
    inode& node = *victim.d_inode;
    // In a sticky directory, write permission is not enough: the task must own the victim or the
    // directory, or hold `fowner`.
    if ((dir.i_mode & S_ISVTX) && current->fsuid != node.i_uid && current->fsuid != dir.i_uid &&
        !capable(capability::fowner))
        return -EPERM;
    if (is_append_only(node) || is_immutable(node))
        return -EPERM;
    if (want_directory) {
        if (!is_directory(node))
            return -ENOTDIR;
        // The two pointers differ when something is mounted on the victim, or when it is itself
        // the top of a mounted volume; removing it would cut the tree there.
        if (is_root(victim) || victim.d_mounted != victim.d_covered)
            return -EBUSY;
    } else if (is_directory(node)) {
        return -EISDIR;
    }
    return 0;
}
