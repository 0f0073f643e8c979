// The counters that /proc/stat shows.
#pragma once

#include <kavro/lib/types.h>

inline constexpr size_t kstat_disk_count = 4;
inline constexpr size_t kstat_interrupt_count = 72;

struct kstat_record {
    u32 cpu_user, cpu_nice, cpu_system; // ticks
    u32 disk[kstat_disk_count];         // requests,
    u32 disk_rio[kstat_disk_count];     // those that read and write,
    u32 disk_wio[kstat_disk_count];
    u32 disk_rblk[kstat_disk_count]; // and their sectors
    u32 disk_wblk[kstat_disk_count];
    u32 page_in, page_out;
    u32 swap_in, swap_out;
    u32 intr[kstat_interrupt_count];
    u32 ctxt; // task switches
};

extern kstat_record kstat;
