// Asynchronous notification: the open files whose owners get a signal when a device becomes ready.
//
// A list is changed with interrupts off, so handlers may walk it.
#pragma once

#include <kavro/vfs/file.h>

inline constexpr u32 fasync_magic = 0x4601;

struct fasync_entry {
    u32 magic = fasync_magic;
    int fd = 0;
    fasync_entry* next = nullptr;
    struct file* file = nullptr;
};

using fasync_list = slist<fasync_entry, &fasync_entry::next>;

// For a driver's fasync operation. Gives 1 when the list changed, 0 when it did not, or -ENOMEM.
int fasync_helper(int fd, file& file, bool on, fasync_list& list);

// The same for a driver that need not know whether anything changed: 0 or -ENOMEM.
inline int fasync_update(int fd, file& file, bool on, fasync_list& list)
{
    int changed = fasync_helper(fd, file, on, list);
    return changed < 0 ? changed : 0;
}

// `reason` is a POLL_* signal code. Usable in any context.
void kill_fasync(const fasync_list& list, int signal, int reason);
