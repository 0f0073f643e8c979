// The file operations of every terminal: reads, writes and polls go to the line discipline.
//
// A hang-up switches a terminal's files to the second table, which only lets them be closed.

#include "tty_internal.h"

#include <kavro/core/sched.h>
#include <kavro/core/time.h>
#include <kavro/vfs/fasync.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/poll.h>

// Checks calls on an open terminal and passes them to its line discipline, with fixed answers for
// files whose terminal has hung up. A file finds its terminal through its private data, and reads
// and writes refuse positioned access before they use it. Writes to the console device go to
// `console_redirect` while that is set, and a write holds the node's semaphore until the
// discipline has taken the data. A hang-up replaces the file's operation table, and that table's
// address is also what `tty_hung_up_p` tests.
tty* console_redirect = nullptr;

namespace {

constexpr size_t write_chunk = 8192;

tty* terminal_of(const file& file)
{
    return static_cast<tty*>(file.private_data);
}

ssize_t tty_read(file& file, user_ptr<char> buffer, size_t count, loff_t& position)
{
    if (is_positioned(file, position))
        return -ESPIPE;
    tty* terminal = terminal_of(file);
    if (tty_check_record(terminal, inode_of(file).i_rdev, "tty_read") ||
        terminal->flags.has(tty_flag::io_error))
        return -EIO;
    ssize_t result = terminal->ldisc.read ? terminal->ldisc.read(*terminal, file, buffer, count) : -EIO;
    if (result > 0)
        inode_of(file).i_atime = xtime.tv_sec;
    return result;
}

// Passes the data on in pieces so that signals and other tasks get a turn in between: 20000 bytes
// go as 8192, 8192 and 3616. Terminals flagged against splitting get the whole buffer in one call.
ssize_t write_in_chunks(tty& terminal, file& file, user_ptr<const char> buffer, size_t count)
{
    if (terminal.flags.has(tty_flag::no_write_split))
        return terminal.ldisc.write(terminal, file, buffer, count);
    size_t written = 0;
    ssize_t result = 0;
    while (written < count) {
        result = terminal.ldisc.write(terminal, file, buffer + written, min(write_chunk, count - written));
        if (result <= 0)
            break;
        written += result;
        if (written == count)
            break;
        if (signal_pending()) {
            result = -ERESTARTSYS;
            break;
        }
        reschedule_if_needed();
    }
    // Progress outranks an error or a signal: if 8192 bytes went out before the signal, the caller
    // is told 8192, and -ERESTARTSYS is returned only when nothing was written.
    return written ? static_cast<ssize_t>(written) : result;
}

ssize_t tty_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    if (is_positioned(file, position))
        return -ESPIPE;
    inode& node = inode_of(file);
    tty* terminal = terminal_of(file);
    if (is_console_device(node.i_rdev) && console_redirect)
        terminal = console_redirect;
    if (tty_check_record(terminal, node.i_rdev, "tty_write") || !terminal->ops().write ||
        terminal->flags.has(tty_flag::io_error) || !terminal->ldisc.write)
        return -EIO;
    if (sem_down_interruptible(node.i_sem))
        return -ERESTARTSYS;
    // The semaphore is already down, so the guard takes it over and only releases it on return.
    sem_guard held(node.i_sem, sem_guard::adopt{});
    ssize_t result = write_in_chunks(*terminal, file, buffer, count);
    if (result > 0)
        node.i_mtime = xtime.tv_sec;
    return result;
}

unsigned tty_poll(file& file, poll_table* table)
{
    tty* terminal = terminal_of(file);
    if (tty_check_record(terminal, inode_of(file).i_rdev, "tty_poll"))
        return 0;
    return terminal->ldisc.poll ? terminal->ldisc.poll(*terminal, file, table) : 0;
}

ssize_t hung_up_read(file& file, user_ptr<char>, size_t, loff_t& position)
{
    // Zero reads as end of file, so a program looping on its input stops.
    return is_positioned(file, position) ? -ESPIPE : 0;
}

ssize_t hung_up_write(file& file, user_ptr<const char>, size_t, loff_t& position)
{
    return is_positioned(file, position) ? -ESPIPE : -EIO;
}

// Reports the file as ready, so a poller returns at once and meets the end of file or the error.
unsigned hung_up_poll(file&, poll_table*)
{
    return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM;
}

int hung_up_ioctl(inode&, file&, unsigned request, unsigned long)
{
    return request == TIOCSPGRP ? -ENOTTY : -EIO;
}

} // namespace

int tty_fasync(int fd, file& file, bool on)
{
    tty* terminal = terminal_of(file);
    if (tty_check_record(terminal, inode_of(file).i_rdev, "tty_fasync"))
        return 0;
    int changed = fasync_helper(fd, file, on, terminal->fasync);
    if (changed <= 0)
        return changed;
    if (on) {
        // With nobody asleep in a read, one character is enough to raise the signal; a sleeping
        // reader keeps the threshold it has set.
        if (!terminal->read_wait.has_sleepers())
            terminal->n_tty.wake_threshold = 1;
        if (file.f_owner.pid == 0) {
            // A negative owner means a process group, so the foreground group is signalled if
            // there is one, and otherwise the calling task.
            file.f_owner.pid = terminal->pgrp > 0 ? -terminal->pgrp : current->pid;
            file.f_owner.uid = current->uid;
            file.f_owner.euid = current->euid;
        }
    } else if (terminal->fasync.empty() && !terminal->read_wait.has_sleepers()) {
        // With no asynchronous listener and no sleeper left, the threshold goes back to a full
        // buffer.
        terminal->n_tty.wake_threshold = n_tty_state::buffer_size;
    }
    return 0;
}

constinit const file_operations tty_file_ops = {
    .llseek = no_seek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_file_release,
    .fasync = tty_fasync,
};

constinit const file_operations tty_hungup_fops = {
    .llseek = no_seek,
    .read = hung_up_read,
    .write = hung_up_write,
    .poll = hung_up_poll,
    .ioctl = hung_up_ioctl,
    .release = tty_file_release,
};

bool tty_hung_up_p(const file& file)
{
    return file.f_op == &tty_hungup_fops;
}
