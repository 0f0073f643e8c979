// Pipes and FIFOs: a one-page ring shared by the ends that read and write it.
//
// The ring hangs on an inode: an anonymous one for a pipe, the FIFO's own for a named one, which has a ring
// only while some end is open. The inode's `i_sem` guards the ring, and `i_size` is the number of bytes in
// it. Sleepers drop the semaphore, so they look again after waking.
#pragma once

#include <kavro/core/wait_queue.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>

// A write of up to this many bytes goes in whole, never mixed with another's.
inline constexpr size_t pipe_atomic_size = PAGE_SIZE;

struct pipe_record {
    wait_queue wait; // readers, writers, and FIFO ends waiting for a partner
    char* buffer = nullptr;
    unsigned start = 0; // of the first unread byte
    unsigned readers = 0;
    unsigned writers = 0;
    unsigned waiting_readers = 0;
    unsigned waiting_writers = 0;
    // Counted at every FIFO open of their kind, so that a sleeping opener sees a partner that came and went.
    unsigned reader_opens = 1;
    unsigned writer_opens = 1;
};

// Each gives null without memory.
inode* pipe_buffer_new(inode& node);
ref<inode> pipe_inode_new();

// Every FIFO inode has it; opening chooses one of the FIFO tables.
extern const file_operations fifo_default_fops;
