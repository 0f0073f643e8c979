// Asynchronous notification: telling the owners of open files that their device is ready.
//
// Drivers change their lists with interrupts off and may walk them from an interrupt handler, so the walk
// only reads the lists and queues signals.

#include <asm/irqflags.h>
#include <kavro/abi/poll.h>
#include <kavro/core/log.h>
#include <kavro/core/signal.h>
#include <kavro/core/task.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/fasync.h>

namespace {

// The poll bits that each reason code stands for.
constexpr int sigio_band_table[] = {
    -1,                            // none
    POLLIN | POLLRDNORM,           // input
    POLLOUT | POLLWRBAND,          // output
    POLLIN | POLLRDNORM | POLLMSG, // message
    POLLERR,                       // error
    POLLPRI | POLLRDBAND,          // priority
    POLLERR | POLLHUP,             // hang-up
};

int band_of(int reason)
{
    return reason >= 0 && static_cast<size_t>(reason) < sizeof sigio_band_table / sizeof sigio_band_table[0]
               ? sigio_band_table[reason]
               : -1;
}

void sigio_to_task(task& target, const file_owner& owner, const fasync_entry& entry, int reason)
{
    bool allowed = owner.euid == 0 || owner.euid == target.suid || owner.euid == target.uid ||
                   owner.uid == target.suid || owner.uid == target.uid;
    if (!allowed)
        return;
    if (owner.signum) {
        signal_info info;
        info.si_signo = owner.signum;
        info.si_code = reason;
        info.si_errno = 0;
        info.si_band = band_of(reason);
        info.si_fd = entry.fd;
        if (send_sig_info(owner.signum, signal_origin(info), target) == 0)
            return;
    }
    send_sig(SIGIO, target, true);
}

void sigio_to_owner(const file_owner& owner, const fasync_entry& entry, int reason)
{
    if (owner.pid > 0) {
        if (task* target = task_by_pid(owner.pid))
            sigio_to_task(*target, owner, entry, reason);
        return;
    }
    for (task& each : all_tasks)
        if (each.pgrp == -static_cast<s64>(owner.pid)) // the most negative pid names no group
            sigio_to_task(each, owner, entry, reason);
}

} // namespace

int fasync_helper(int fd, file& opened, bool on, fasync_list& list)
{
    fasync_entry* found = list.find([&](const fasync_entry& entry) { return entry.file == &opened; });
    if (on) {
        if (found) {
            irq_guard guard;
            found->fd = fd;
            return 0;
        }
        fasync_entry* entry = kmalloc_object<fasync_entry>(MEM_KERNEL);
        if (!entry)
            return -ENOMEM;
        entry->fd = fd;
        entry->file = &opened;
        irq_guard guard;
        list.push_front(*entry);
        return 1;
    }
    if (!found)
        return 0;
    {
        irq_guard guard;
        list.remove(*found);
    }
    kfree(found);
    return 1;
}

void kill_fasync(const fasync_list& list, int signal, int reason)
{
    for (fasync_entry* entry = list.first(); entry; entry = entry->next) {
        if (entry->magic != fasync_magic) {
            printk("kill_fasync: bad magic number in fasync_struct!\n");
            return;
        }
        const file_owner& owner = entry->file->f_owner;
        if (owner.pid == 0)
            continue;
        // Urgent data is worth telling only to owners who chose a signal of their own.
        if (signal == SIGURG && owner.signum == 0)
            continue;
        sigio_to_owner(owner, *entry, reason);
    }
}
