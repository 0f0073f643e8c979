// A file's side of select and poll. Its poll operation names the queues on which a change would be
// announced, then reports what is ready:
//
//     poll_wait(file, device.readers, table);
//     return device.has_data() ? poll_readable : 0;
//
// The table is null when the caller is registered already, or will not sleep.
#pragma once

#include <kavro/abi/poll.h>
#include <kavro/core/wait_queue.h>
#include <kavro/vfs/file.h>

inline constexpr unsigned poll_readable = POLLIN | POLLRDNORM;
inline constexpr unsigned poll_writable = POLLOUT | POLLWRNORM;

// Never sleeps.
void __pollwait(file& file, wait_queue& queue, poll_table& table);

inline void poll_wait(file& file, wait_queue& queue, poll_table* table)
{
    if (table)
        __pollwait(file, queue, *table);
}
