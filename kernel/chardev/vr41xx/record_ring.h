// Reading the fixed-size records that an interrupt handler queues in a ring, as the buttons and the touch
// panel do.
//
// A read waits for the first record, unless the file does not block, and then copies out whole records
// while the ring has them and the buffer has room. Records taken before a failed store are still the
// caller's: the result counts them.
#pragma once

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <kavro/core/task.h>
#include <kavro/core/wait_queue.h>
#include <kavro/vfs/file.h>

// `queued()` is asked with interrupts off; `take(record)` gives false once the ring is empty.
template <typename Record, typename Queued, typename Take>
ssize_t read_ring_records(file& file, wait_queue& readers, user_ptr<char> buffer, size_t count, Queued queued,
                          Take take)
{
    if (count < sizeof(Record))
        return -EINVAL;
    {
        scoped_waiter waiter(readers, task_state::interruptible | task_state::exclusive);
        for (;;) {
            waiter.prepare();
            {
                irq_guard guard;
                if (queued())
                    break;
            }
            if (is_nonblocking(file))
                return -EAGAIN;
            if (signal_pending())
                return -ERESTARTSYS;
            waiter.sleep();
        }
    }
    size_t stored = 0;
    Record record;
    while (count - stored >= sizeof record && take(record)) {
        if (copy_to_user(user_ptr<void>(buffer.address() + stored), &record, sizeof record))
            return stored ? ssize_t(stored) : -EFAULT;
        stored += sizeof record;
    }
    return stored;
}
