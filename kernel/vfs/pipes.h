// What pipes and FIFOs share: the ring's routines and the tables of the ends.
#pragma once

#include <kavro/core/task.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/pipe.h>

// Sleeps on the ring's queue with `i_sem` let go, and takes it again.
void pipe_sleep(inode& node);

// Gives back the ring; a FIFO forgets what it held.
void free_pipe_buffer(inode& node);

extern const file_operations pipe_read_end_fops;
extern const file_operations pipe_write_end_fops;
extern const file_operations pipe_both_ends_fops;
extern const file_operations fifo_read_end_fops;
extern const file_operations fifo_write_end_fops;
extern const file_operations fifo_both_ends_fops;

ssize_t pipe_do_read(file& file, user_ptr<char> buffer, size_t count, loff_t& position);
ssize_t pipe_do_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position);
unsigned pipe_poll_state(file& file, poll_table* table);
int pipe_ioctl_fionread(inode& node, file& file, unsigned request, unsigned long argument);
loff_t pipe_no_seek(file& file, loff_t offset, int whence);
ssize_t pipe_read_refused(file& file, user_ptr<char> buffer, size_t count, loff_t& position);
ssize_t pipe_write_refused(file& file, user_ptr<const char> buffer, size_t count, loff_t& position);
int pipe_open_reader(inode& node, file& file);
int pipe_open_writer(inode& node, file& file);
int pipe_open_both(inode& node, file& file);
int pipe_release_reader(inode& node, file& file);
int pipe_release_writer(inode& node, file& file);
int pipe_release_both(inode& node, file& file);
