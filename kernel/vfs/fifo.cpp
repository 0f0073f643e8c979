// Named pipes: opening an end of a FIFO, which waits for its partner unless asked not to.
//
// The ring is made at the first open and goes with the last close. An opener that sleeps watches the
// partner's open count, so it notices a partner that came and went again while it slept.

#include "pipes.h"

namespace {

// 0 once the count has moved, or -ERESTARTSYS for a signal first. Sleeps at least once.
int fifo_wait_partner(inode& node, const unsigned& partner_opens)
{
    unsigned seen = partner_opens;
    do
        pipe_sleep(node);
    while (partner_opens == seen && !signal_pending());
    return partner_opens == seen ? -ERESTARTSYS : 0;
}

void fifo_wake_partner(pipe_record& pipe)
{
    wake_queue_interruptible(pipe.wait);
}

// One end joins: the partners sleeping for the first of its kind wake.
void join(pipe_record& pipe, unsigned& ends, unsigned& opens)
{
    opens++;
    if (++ends == 1)
        fifo_wake_partner(pipe);
}

void leave(pipe_record& pipe, unsigned& ends)
{
    if (--ends == 0)
        fifo_wake_partner(pipe);
}

int open_reader(inode& node, file& file, pipe_record& pipe)
{
    file.f_op = &fifo_read_end_fops;
    join(pipe, pipe.readers, pipe.reader_opens);
    if (pipe.writers)
        return 0;
    if (is_nonblocking(file)) {
        // No hang-up is reported until a writer has come and gone.
        file.f_version = pipe.writer_opens;
        return 0;
    }
    if (int error = fifo_wait_partner(node, pipe.writer_opens)) {
        leave(pipe, pipe.readers);
        return error;
    }
    return 0;
}

int open_writer(inode& node, file& file, pipe_record& pipe)
{
    if (is_nonblocking(file) && !pipe.readers)
        return -ENXIO;
    file.f_op = &fifo_write_end_fops;
    join(pipe, pipe.writers, pipe.writer_opens);
    if (pipe.readers)
        return 0;
    if (int error = fifo_wait_partner(node, pipe.reader_opens)) {
        leave(pipe, pipe.writers);
        return error;
    }
    return 0;
}

int open_both(file& file, pipe_record& pipe)
{
    file.f_op = &fifo_both_ends_fops;
    join(pipe, pipe.readers, pipe.reader_opens);
    join(pipe, pipe.writers, pipe.writer_opens);
    return 0;
}

int fifo_open_end(inode& node, file& file)
{
    if (sem_down_interruptible(node.i_sem))
        return -ERESTARTSYS;
    sem_guard held(node.i_sem, sem_guard::adopt{});
    if (!node.i_pipe && !pipe_buffer_new(node))
        return -ENOMEM;
    pipe_record& pipe = *node.i_pipe;
    file.f_version = 0;

    int error;
    if (file.f_mode == file_mode::read)
        error = open_reader(node, file, pipe);
    else if (file.f_mode == file_mode::write)
        error = open_writer(node, file, pipe);
    else if (file.f_mode == (file_mode::read | file_mode::write))
        error = open_both(file, pipe);
    else
        error = -EINVAL;

    if (error && !pipe.readers && !pipe.writers)
        free_pipe_buffer(node);
    return error;
}

} // namespace

constinit const file_operations fifo_default_fops = {
    .open = fifo_open_end,
};
