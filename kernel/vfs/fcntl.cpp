// Duplicating descriptors, and fcntl: descriptor flags, status flags, record locks and the owner of SIGIO.

#include <asm/irqflags.h>
#include <kavro/core/signal.h>
#include <kavro/core/task.h>
#include <kavro/net/syscalls.h>
#include <kavro/vfs/file_lock.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/syscalls.h>

namespace {

constexpr unsigned changeable_flags = O_APPEND | O_NONBLOCK | FASYNC;

files_table& own_table()
{
    return *current->files;
}

// Makes room in both the sets and the slots for descriptor `number`.
int grow_table_for(files_table& table, unsigned number)
{
    if (number >= table.max_fd_bits)
        if (int error = grow_fdset(table, number))
            return error;
    if (number >= table.max_fds)
        if (int error = grow_fd_array(table, number))
            return error;
    return 0;
}

void store_descriptor(files_table& table, unsigned number, ref<file> opened)
{
    set_bit(table.open_fds, number);
    clear_bit(table.close_on_exec, number);
    file* previous;
    {
        irq_guard guard;
        previous = exchange(table.fd[number], opened.detach());
    }
    if (previous)
        drop_file_ref(*previous);
}

long dup_to_free_fd(ref<file> opened, unsigned start)
{
    files_table& table = own_table();
    for (;;) {
        bool from_hint = start <= table.next_fd_hint;
        unsigned from = max(start, table.next_fd_hint);
        if (from >= table.max_fd_bits) {
            if (int error = grow_table_for(table, from))
                return error;
            continue;
        }
        unsigned candidate = find_next_zero_bit(table.open_fds, table.max_fd_bits, from);
        if (candidate >= current_limit(RLIMIT_NOFILE))
            return -EMFILE;
        if (candidate >= table.max_fd_bits || candidate >= table.max_fds) {
            if (int error = grow_table_for(table, candidate))
                return error;
            continue;
        }
        if (from_hint)
            table.next_fd_hint = candidate + 1;
        store_descriptor(table, candidate, move(opened));
        return candidate;
    }
}

bool close_on_exec(unsigned fd)
{
    return test_bit(own_table().close_on_exec, fd);
}

void set_close_on_exec(unsigned fd, bool on)
{
    if (on)
        set_bit(own_table().close_on_exec, fd);
    else
        clear_bit(own_table().close_on_exec, fd);
}

long set_file_flags(unsigned fd, file& opened, unsigned wanted)
{
    if (!(wanted & O_APPEND) && is_append_only(inode_of(opened)))
        return -EPERM;
    if ((wanted ^ opened.f_flags) & FASYNC) {
        if (auto fasync = operation_of(opened, &file_operations::fasync)) {
            int error = fasync(static_cast<int>(fd), opened, wanted & FASYNC);
            if (error < 0)
                return error;
        }
    }
    opened.f_flags = (opened.f_flags & ~changeable_flags) | (wanted & changeable_flags);
    return 0;
}

long set_owner(file& opened, unsigned long argument)
{
    opened.f_owner.pid = static_cast<pid_t>(argument);
    opened.f_owner.uid = current->uid;
    opened.f_owner.euid = current->euid;
    if (inode_of(opened).i_is_socket)
        return sock_file_fcntl(opened, F_SETOWN, argument);
    return 0;
}

} // namespace

void set_descriptor_close_on_exec(unsigned fd, bool on)
{
    set_close_on_exec(fd, on);
}

long sys_dup(unsigned fd)
{
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    return dup_to_free_fd(move(opened), 0);
}

long sys_dup2(unsigned old_fd, unsigned new_fd)
{
    files_table& table = own_table();
    if (!table.file_at(old_fd))
        return -EBADF;
    if (new_fd == old_fd)
        return new_fd;
    if (new_fd >= max_descriptors)
        return -EBADF;
    ref<file> opened = get_file_ref(old_fd);
    if (int error = grow_table_for(table, new_fd))
        return error;
    set_bit(table.open_fds, new_fd);
    close_descriptor(new_fd, false);
    store_descriptor(table, new_fd, move(opened));
    return new_fd;
}

long sys_fcntl(unsigned fd, unsigned command, unsigned long argument)
{
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    switch (static_cast<int>(command)) {
    case F_DUPFD:
        if (argument >= max_descriptors)
            return -EINVAL;
        return dup_to_free_fd(move(opened), argument);
    case F_GETFD:
        return close_on_exec(fd) ? 1 : 0;
    case F_SETFD:
        set_close_on_exec(fd, argument & FD_CLOEXEC);
        return 0;
    case F_GETFL:
        return opened->f_flags;
    case F_SETFL:
        return set_file_flags(fd, *opened, argument);
    case F_GETLK:
        return fcntl_get_lock(fd, user_ptr<flock_record>(argument));
    case F_SETLK:
    case F_SETLKW:
        return fcntl_set_lock(fd, command, user_ptr<flock_record>(argument));
    case F_GETOWN:
        return opened->f_owner.pid;
    case F_SETOWN:
        return set_owner(*opened, argument);
    case F_SETSIG:
        if (argument > last_sendable_signal)
            return -EINVAL;
        opened->f_owner.signum = static_cast<int>(argument);
        return 0;
    case F_GETSIG:
        return opened->f_owner.signum;
    default:
        if (inode_of(*opened).i_is_socket)
            return sock_file_fcntl(*opened, command, argument);
        return -EINVAL;
    }
}
