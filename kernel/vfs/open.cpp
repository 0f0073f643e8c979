// Opening a path into a file and a descriptor, and closing them again.
//
// A failed open leaves no number reserved and no record in use. Every close runs the file's flush and
// drops the closer's record locks; only the last reference releases the file.

#include <asm/irqflags.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/tty/tty.h>
#include <kavro/vfs/file_lock.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/superblock.h>
#include <kavro/vfs/syscalls.h>

namespace {

// These matter only while opening. A file's open routine still sees them in f_flags; they are
// removed once it has succeeded.
constexpr unsigned open_only_flags = O_CREAT | O_TRUNC | O_EXCL | O_NOCTTY;

flags<file_mode> access_of(unsigned open_flags)
{
    // Adding one turns the access values 0, 1 and 2 into 1, 2 and 3, so that bit 0 means read and
    // bit 1 write. The value 3 wraps to 0, which grants neither.
    return flags<file_mode>::from_raw((open_flags + 1) & O_ACCMODE);
}

// The access part as the lookup wants it: the mode bits, and write as well when truncating.
unsigned lookup_flags_of(unsigned open_flags)
{
    unsigned wanted = open_flags;
    // The access value 3 is left alone, as adding one would carry into the next flag. The lookup
    // then checks for both read and write, though access_of grants neither.
    if ((open_flags + 1) & O_ACCMODE)
        wanted++;
    // O_RDONLY | O_TRUNC thus needs write permission on the file, while the record opened is still
    // only readable.
    if (open_flags & O_TRUNC)
        wanted |= OPEN_FOR_WRITE;
    return wanted;
}

} // namespace

result<ref<file>> open_dentry(ref<dentry> entry, unsigned open_flags)
{
    file* record = get_empty_filp();
    if (!record)
        return fail(-ENFILE);
    // The entry must have an inode; a caller may not pass a negative one.
    inode& node = *entry->d_inode;
    record->f_flags = open_flags;
    record->f_mode = access_of(open_flags);
    if (is_writable(*record)) {
        if (int error = get_write_access(node)) {
            put_filp(*record);
            return fail(error);
        }
    }
    record->f_pos = 0;
    record->f_ra_seen = 0;
    record->f_op = node.i_op ? node.i_fop : nullptr;
    // Borrowed for now: `entry` keeps the reference until it is detached after the last step that
    // can fail.
    record->f_dentry = entry.get();
    if (node.i_sb)
        file_list_move(*record, &node.i_sb->s_files);
    if (auto open = operation_of(*record, &file_operations::open)) {
        if (int error = open(node, *record)) {
            if (is_writable(*record))
                put_write_access(node);
            // Cleared so that the record no longer points at an entry whose reference `entry` is
            // about to drop.
            record->f_dentry = nullptr;
            put_filp(*record);
            return fail(error);
        }
    }
    (void)entry.detach();
    record->f_flags &= ~open_only_flags;
    return adopt_ref(record);
}

result<ref<file>> filp_open(const char* path, unsigned open_flags, mode_t mode)
{
    result<ref<dentry>> found = __open_namei(path, lookup_flags_of(open_flags), mode, nullptr);
    if (!found)
        return fail(found.error());
    return open_dentry(found.take(), open_flags);
}

long sys_open(user_ptr<const char> path, unsigned open_flags, mode_t mode)
{
    path_copy name(path);
    if (!name)
        return name.error();
    // The number is reserved first, so that a full table fails before the path is touched and
    // nothing is created or truncated in vain.
    int fd = get_unused_fd();
    if (fd < 0)
        return fd;
    result<ref<file>> opened = filp_open(name.text(), open_flags, mode);
    if (!opened) {
        release_unused_fd(fd);
        return opened.error();
    }
    install_fd(fd, opened.take());
    return fd;
}

long sys_creat(user_ptr<const char> path, mode_t mode)
{
    return sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int filp_close(file& record, files_table* owner)
{
    if (record.f_count == 0) {
        printk("VFS: Close: file count is 0\n");
        return 0;
    }
    int result = 0;
    // An error from flush reaches the closer, but the reference is dropped all the same and the
    // close is not to be retried.
    if (auto flush = operation_of(record, &file_operations::flush))
        result = flush(record);
    // The locks belong to the table, not to the descriptor, so closing one descriptor also drops
    // those taken through another on the same file.
    if (has_inode(record))
        remove_posix_locks(record, owner);
    drop_file_ref(record);
    return result;
}

int close_descriptor(unsigned fd, bool release)
{
    files_table& table = *current->files;
    file* closing = nullptr;
    if (fd < table.max_fds) {
        // Of two closers of one number, only one gets the file; the other finds null and returns
        // -EBADF.
        irq_guard guard;
        closing = exchange(table.fd[fd], nullptr);
    }
    if (!closing)
        return -EBADF;
    clear_bit(table.close_on_exec, fd);
    // Without `release` the slot is emptied but its bit in open_fds stays set, so the number
    // remains reserved for the caller.
    if (release) {
        clear_bit(table.open_fds, fd);
        // The hint only moves down here: with a hint of 7, closing 4 makes it 4, while closing 9
        // leaves it at 7.
        if (fd < table.next_fd_hint)
            table.next_fd_hint = fd;
    }
    return filp_close(*closing, &table);
}

long sys_close(unsigned fd)
{
    return close_descriptor(fd, true);
}

long sys_vhangup()
{
    if (!capable(capability::sys_tty_config))
        return -EPERM;
    if (current->tty)
        tty_hangup_now(*current->tty);
    return 0;
}
