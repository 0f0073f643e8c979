// Pipes: a one-page ring shared by readers and writers.
//
// The inode's semaphore guards the ring. Sleepers drop it, so they test again after waking. Data are copied
// straight between the programs' buffers and the page, in at most two pieces a pass.

#include "pipes.h"

#include <asm/uaccess.h>
#include <kavro/abi/ioctl.h>
#include <kavro/core/signal.h>
#include <kavro/core/time.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/poll.h>
#include <kavro/vfs/superblock.h>

namespace {

constexpr unsigned ring_size = PAGE_SIZE;

unsigned bytes_held(const inode& node)
{
    // A pipe has no file length, so i_size serves as the number of bytes waiting in the ring.
    return static_cast<unsigned>(node.i_size);
}

unsigned room_left(const inode& node)
{
    return ring_size - bytes_held(node);
}

// Holds `i_sem`, unless a signal came first.
class [[nodiscard]] pipe_guard : pinned {
public:
    explicit pipe_guard(inode& node) : node_(node), taken_(sem_down_interruptible(node.i_sem) == 0) {}

    ~pipe_guard()
    {
        if (taken_)
            sem_up(node_.i_sem);
    }

    bool interrupted() const { return !taken_; }

    // For the one path that must let go early.
    void release()
    {
        // Clearing taken_ keeps the destructor from releasing the semaphore a second time.
        if (exchange(taken_, false))
            sem_up(node_.i_sem);
    }

private:
    inode& node_;
    bool taken_;
};

// Most transfers find nobody asleep, and a wake-up of an empty queue is not free.
void wake_sleepers(pipe_record& pipe)
{
    if (pipe.wait.has_sleepers())
        wake_queue_interruptible(pipe.wait);
}

void wake_without_preempting(pipe_record& pipe)
{
    if (pipe.wait.has_sleepers())
        wake_up_no_preempt(pipe.wait, task_state::interruptible | task_state::exclusive);
}

// Sleeps until woken, as a reader or writer that waits; `count` is its tally of waiters.
void wait_as(inode& node, unsigned& count)
{
    // The tally changes only with i_sem held: it is raised before pipe_sleep lets go and lowered
    // after it has the semaphore again. Others can therefore trust it to count those asleep.
    count++;
    pipe_sleep(node);
    count--;
}

// After the write: the times, and the inode, which only a writable volume keeps.
void note_write(inode& node)
{
    node.i_mtime = node.i_ctime = xtime.tv_sec;
    if (!on_read_only_volume(node))
        mark_inode_dirty(node);
}

ssize_t refuse_with_sigpipe()
{
    // Called with the pipe's semaphore already released; nothing of the ring is touched from here
    // on.
    send_sig(SIGPIPE, *current, false);
    return -EPIPE;
}

unsigned bits_of(const file& file)
{
    return file.f_mode.raw();
}

} // namespace

void pipe_sleep(inode& node)
{
    {
        scoped_waiter waiter(node.i_pipe->wait, task_state::interruptible);
        // Queued before the semaphore is released. The other side can change the ring as soon as
        // it is free, and a wake-up sent before this task was on the queue would be lost.
        waiter.prepare();
        sem_up(node.i_sem);
        waiter.sleep();
    }
    // This wait ignores signals, so the caller holds the semaphore again in every case and must
    // test for a signal and for the state of the ring itself.
    sem_down(node.i_sem);
}

void free_pipe_buffer(inode& node)
{
    // Detached first, so a second call finds null and does nothing.
    pipe_record* pipe = exchange(node.i_pipe, nullptr);
    if (!pipe)
        return;
    free_pages(pipe->buffer, 0);
    kfree(pipe);
    // What a FIFO held is gone; so is its count, which would otherwise reach the disk.
    node.i_size = 0;
    // A plain pipe has no volume and is passed over; a FIFO's inode does have one.
    if (node.i_sb && !on_read_only_volume(node))
        mark_inode_dirty(node);
}

inode* pipe_buffer_new(inode& node)
{
    // Nothing is attached to the inode until both allocations have succeeded, so a failure leaves
    // it as it was.
    char* buffer = static_cast<char*>(get_free_pages(MEM_KERNEL, 0));
    if (!buffer)
        return nullptr;
    pipe_record* pipe = kmalloc_object<pipe_record>(MEM_KERNEL);
    if (!pipe) {
        free_pages(buffer, 0);
        return nullptr;
    }
    pipe->buffer = buffer;
    node.i_size = 0;
    node.i_pipe = pipe;
    return &node;
}

ref<inode> pipe_inode_new()
{
    ref<inode> node = get_empty_inode();
    if (!node)
        return nullptr;
    if (!pipe_buffer_new(*node))
        return nullptr;
    // Both ends count as open from the start, because create_pipe fills in its files without
    // calling their open routines. The release of each file takes its one away again.
    node->i_pipe->readers = node->i_pipe->writers = 1;
    node->i_fop = &pipe_both_ends_fops;
    // It has no volume, so it is never written back; marked dirty, it is never thought clean either.
    node->i_state = inode_state::dirty;
    node->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    node->i_uid = current->fsuid;
    node->i_gid = current->fsgid;
    node->i_blksize = PAGE_SIZE;
    node->i_atime = node->i_mtime = node->i_ctime = xtime.tv_sec;
    return node;
}

ssize_t pipe_do_read(file& file, user_ptr<char> buffer, size_t count, loff_t& position)
{
    if (is_positioned(file, position))
        return -ESPIPE;
    if (count == 0)
        return 0;
    inode& node = inode_of(file);
    pipe_guard held(node);
    if (held.interrupted())
        return -ERESTARTSYS;
    pipe_record& pipe = *node.i_pipe;
    ssize_t done = 0;
    for (;;) {
        // An empty ring with no writers is the end of the data, so `done` is returned, which is 0
        // if nothing was read. If bytes were already delivered in an earlier pass, their count
        // also takes the place of -EAGAIN or -ERESTARTSYS.
        while (bytes_held(node) == 0) {
            if (!pipe.writers)
                return done;
            if (is_nonblocking(file))
                return done ? done : -EAGAIN;
            wait_as(node, pipe.waiting_readers);
            if (signal_pending())
                return done ? done : -ERESTARTSYS;
        }
        while (count && bytes_held(node)) {
            // A piece stops at the end of the page, at the caller's count or at the last byte
            // held. With a 4096-byte page, start 4000, 200 held and 500 wanted, the first piece is
            // 96 bytes and the second, from offset 0, is 104.
            size_t chunk = min<size_t>(min<size_t>(ring_size - pipe.start, count), bytes_held(node));
            // copy_to_user returns what it could not copy, so only bytes that reached the program
            // leave the ring.
            size_t copied = chunk - copy_to_user(buffer, pipe.buffer + pipe.start, chunk);
            pipe.start = (pipe.start + copied) % ring_size;
            node.i_size -= copied;
            buffer += copied;
            count -= copied;
            done += copied;
            // An empty ring starts again at offset 0, so the next write can fill the page in one
            // piece.
            if (bytes_held(node) == 0)
                pipe.start = 0;
            if (copied < chunk) {
                wake_sleepers(pipe);
                return done ? done : -EFAULT;
            }
        }
        // The read goes on only if more is wanted, the caller may sleep and a writer is waiting to
        // refill the ring. Otherwise a short count is returned at once.
        if (count == 0 || !pipe.waiting_writers || is_nonblocking(file)) {
            wake_sleepers(pipe);
            return done;
        }
        // The ring is empty here, as more is still wanted. The writers are woken, and the loop
        // goes back to wait for their data.
        wake_without_preempting(pipe);
    }
}

ssize_t pipe_do_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    if (is_positioned(file, position))
        return -ESPIPE;
    if (count == 0)
        return 0;
    inode& node = inode_of(file);
    pipe_guard held(node);
    if (held.interrupted())
        return -ERESTARTSYS;
    pipe_record& pipe = *node.i_pipe;
    if (!pipe.readers) {
        // Let go before the signal is sent, which needs nothing from the pipe.
        held.release();
        return refuse_with_sigpipe();
    }

    // A write of up to pipe_atomic_size bytes waits until all of it fits, so it never mixes with
    // another's data. With 60 bytes free, one of 100 waits, while one above the limit puts in 60
    // and then waits for more.
    size_t needed = count <= pipe_atomic_size ? count : 1;
    if (is_nonblocking(file)) {
        if (room_left(node) < needed)
            return -EAGAIN;
    } else {
        while (room_left(node) < needed) {
            wait_as(node, pipe.waiting_writers);
            if (signal_pending())
                return -ERESTARTSYS;
            if (!pipe.readers) {
                held.release();
                return refuse_with_sigpipe();
            }
        }
    }

    ssize_t written = 0;
    while (count) {
        // Only a write above pipe_atomic_size gets here with no room: a smaller one found enough
        // before the loop, and the semaphore has been held since.
        if (room_left(node) == 0) {
            if (is_nonblocking(file))
                break;
            // Something was written already, so neither a signal nor the readers' going is an error now.
            wake_without_preempting(pipe);
            do
                wait_as(node, pipe.waiting_writers);
            while (room_left(node) == 0 && pipe.readers && !signal_pending());
            // A signal ends the write even if room has appeared meanwhile; the caller gets the
            // count so far.
            if (!pipe.readers || signal_pending())
                break;
        }
        // The first free byte, wrapped round. With a 4096-byte page, start 4000 and 200 held, it
        // is 4200 - 4096 = 104. The room of 3896 then ends the piece at 4000, just before the
        // oldest unread byte.
        unsigned at = (pipe.start + bytes_held(node)) % ring_size;
        size_t chunk = min<size_t>(min<size_t>(ring_size - at, count), room_left(node));
        size_t copied = chunk - copy_from_user(pipe.buffer + at, buffer, chunk);
        node.i_size += copied;
        buffer += copied;
        count -= copied;
        written += copied;
        if (copied < chunk) {
            // A bad buffer is an error only if nothing was stored. Otherwise the bytes already in
            // the ring count, and the readers must still be woken for them.
            if (!written)
                return -EFAULT;
            break;
        }
    }
    wake_sleepers(pipe);
    note_write(node);
    return written;
}

unsigned pipe_poll_state(file& file, poll_table* table)
{
    inode& node = inode_of(file);
    pipe_record& pipe = *node.i_pipe;
    poll_wait(file, pipe.wait, table);
    // Writable is reported only for an empty ring. A partly filled one counts as readable alone,
    // though a small write might still fit.
    unsigned mask = bytes_held(node) ? poll_readable : poll_writable;
    // Having no writers is not enough for a hang-up: while the file's f_version equals
    // writer_opens, none is reported.
    if (!pipe.writers && file.f_version != pipe.writer_opens)
        mask |= POLLHUP;
    if (!pipe.readers)
        mask |= POLLERR;
    return mask;
}

int pipe_ioctl_fionread(inode& node, file&, unsigned request, unsigned long argument)
{
    if (request != FIONREAD)
        return -EINVAL;
    // Read without the semaphore, so the number may be out of date as soon as the caller has it.
    return put_user(static_cast<u32>(node.i_size), user_ptr<u32>(argument));
}

loff_t pipe_no_seek(file&, loff_t, int)
{
    return -ESPIPE;
}

ssize_t pipe_read_refused(file&, user_ptr<char>, size_t, loff_t&)
{
    return -EBADF;
}

ssize_t pipe_write_refused(file&, user_ptr<const char>, size_t, loff_t&)
{
    return -EBADF;
}

namespace {

int open_ends(inode& node, unsigned readers, unsigned writers)
{
    sem_guard held(node.i_sem);
    node.i_pipe->readers += readers;
    node.i_pipe->writers += writers;
    return 0;
}

void pipe_close_end(inode& node, unsigned readers, unsigned writers)
{
    sem_guard held(node.i_sem);
    pipe_record& pipe = *node.i_pipe;
    pipe.readers -= readers;
    pipe.writers -= writers;
    // The last end to close frees the ring. Otherwise the sleepers are woken to test again:
    // readers may now find no writers and return, and writers no readers and fail.
    if (!pipe.readers && !pipe.writers)
        free_pipe_buffer(node);
    else
        wake_sleepers(pipe);
}

} // namespace

int pipe_open_reader(inode& node, file&)
{
    return open_ends(node, 1, 0);
}

int pipe_open_writer(inode& node, file&)
{
    return open_ends(node, 0, 1);
}

int pipe_open_both(inode& node, file& file)
{
    // Each test counts as 0 or 1, so a file open for both directions adds one reader and one
    // writer.
    return open_ends(node, is_readable(file), is_writable(file));
}

int pipe_release_reader(inode& node, file&)
{
    pipe_close_end(node, 1, 0);
    return 0;
}

int pipe_release_writer(inode& node, file&)
{
    pipe_close_end(node, 0, 1);
    return 0;
}

int pipe_release_both(inode& node, file& file)
{
    // This must take away exactly what pipe_open_both added, or the ring would be freed too early
    // or not at all.
    pipe_close_end(node, bits_of(file) & to_underlying(file_mode::read) ? 1 : 0,
                   bits_of(file) & to_underlying(file_mode::write) ? 1 : 0);
    return 0;
}

namespace {

constexpr file_operations pipe_end_operations(decltype(file_operations::read) read,
                                              decltype(file_operations::write) write,
                                              decltype(file_operations::open) open,
                                              decltype(file_operations::release) release)
{
    return {
        .llseek = pipe_no_seek,
        .read = read,
        .write = write,
        .poll = pipe_poll_state,
        .ioctl = pipe_ioctl_fionread,
        .open = open,
        .release = release,
    };
}

} // namespace

constinit const file_operations pipe_read_end_fops =
    pipe_end_operations(pipe_do_read, pipe_write_refused, pipe_open_reader, pipe_release_reader);
constinit const file_operations pipe_write_end_fops =
    pipe_end_operations(pipe_read_refused, pipe_do_write, pipe_open_writer, pipe_release_writer);
constinit const file_operations pipe_both_ends_fops =
    pipe_end_operations(pipe_do_read, pipe_do_write, pipe_open_both, pipe_release_both);
constinit const file_operations fifo_read_end_fops =
    pipe_end_operations(pipe_do_read, pipe_write_refused, pipe_open_reader, pipe_release_reader);
constinit const file_operations fifo_write_end_fops =
    pipe_end_operations(pipe_read_refused, pipe_do_write, pipe_open_writer, pipe_release_writer);
constinit const file_operations fifo_both_ends_fops =
    pipe_end_operations(pipe_do_read, pipe_do_write, pipe_open_both, pipe_release_both);

int create_pipe(int (&fds)[2])
{
    file* ends[2] = {get_empty_filp(), get_empty_filp()};
    auto give_back_files = [&] {
        for (file* each : ends)
            if (each)
                put_filp(*each);
    };
    if (!ends[0] || !ends[1]) {
        give_back_files();
        return -ENFILE;
    }
    ref<inode> node = pipe_inode_new();
    if (!node) {
        give_back_files();
        return -ENFILE;
    }

    // The -1 marks the second number as not yet reserved, so the clean-up below can tell by sign
    // which ones to give back.
    int numbers[2] = {get_unused_fd(), -1};
    int error = numbers[0];
    if (error >= 0)
        error = numbers[1] = get_unused_fd();
    ref<dentry> entry;
    if (error >= 0) {
        entry = d_alloc_root(node.share());
        error = entry ? 0 : -ENOMEM;
    }
    if (error < 0) {
        for (int each : numbers)
            if (each >= 0)
                release_unused_fd(each);
        // No file refers to the inode yet, so no release routine will run to free the ring; it has
        // to be done by hand.
        free_pipe_buffer(*node);
        give_back_files();
        return error;
    }

    file& reader = *ends[0];
    // Each file owns one reference to the shared entry: the reader gets a new one, and the writer
    // takes over the original.
    reader.f_dentry = entry.share().detach();
    reader.f_op = &pipe_read_end_fops;
    reader.f_flags = O_RDONLY;
    reader.f_mode = file_mode::read;
    reader.f_version = 0;

    // The final release gives back the write access of a writable file.
    file& writer = *ends[1];
    (void)get_write_access(*node);
    writer.f_dentry = entry.detach();
    writer.f_op = &pipe_write_end_fops;
    writer.f_flags = O_WRONLY;
    writer.f_mode = file_mode::write;
    writer.f_version = 0;

    // Nothing after this can fail. Once installed, the files can be used by others sharing the
    // table, so they must be complete by now.
    install_fd(numbers[0], adopt_ref(&reader));
    install_fd(numbers[1], adopt_ref(&writer));
    fds[0] = numbers[0];
    fds[1] = numbers[1];
    return 0;
}
