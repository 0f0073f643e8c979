// The reclaim loop, and kswapd, which runs it in the background for the zones that are running low.
//
// A task in the loop has `memory_reserves` set: what the loop itself allocates comes from the reserves
// and never brings it back here.
//
// Page-out only starts its writes, and a page leaves memory when its write has ended. So a task that may
// do I/O, and finds its zone still exhausted, waits for the writes under way and looks again, rather than
// give up while swap has room.

#include "reclaim.h"

#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/softirq.h>
#include <kavro/core/task.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_cache.h>
#include <kavro/memory/slab.h>
#include <kavro/memory/swap.h>
#include <kavro/vfs/dentry.h>
#include <kavro/vfs/inode.h>

constinit wait_queue kswapd_wait;

namespace {

// What one call aims to give back.
constexpr int reclaim_target = 32;

// True when the target was met.
bool reclaim_loop(mem_flags how, zone& short_zone)
{
    int wanted = reclaim_target;
    kmem_reap(how);
    for (int priority = gentlest_priority; priority >= 0; priority--) {
        while (shrink_mmap(priority, short_zone)) {
            if (--wanted == 0)
                return true;
        }
        if (how.has(MEM_IO)) {
            wanted -= dcache_shrink_for_memory(priority);
            wanted -= icache_shrink_for_memory(priority);
            if (wanted <= 0)
                return true;
        }
        while (swap_out_victim(priority, how)) {
            if (--wanted == 0)
                return true;
        }
    }
    return false;
}

void set_read_cluster()
{
    if (num_physpages < 16 * MB / PAGE_SIZE)
        read_cluster_order = 2;
    else if (num_physpages < 32 * MB / PAGE_SIZE)
        read_cluster_order = 3;
    else
        read_cluster_order = 4;
}

void balance_low_zones()
{
    for (mem_node& node : node_list) {
        for (zone& zone : node.zones) {
            if (zone.size && zone.wake_kswapd)
                reclaim_loop(MEM_IO, zone);
        }
    }
}

[[noreturn]] int kswapd(void*)
{
    become_daemon("kswapd", {});
    current->flags.set(task_flag::memory_reserves);
    for (;;) {
        do {
            balance_low_zones();
            task_queue_run(tq_disk);
        } while (!read_once(current->resched_needed));
        interruptible_sleep_on(kswapd_wait);
    }
}

} // namespace

bool reclaim_for_zone(mem_flags how, zone& short_zone)
{
    if (!how.has(MEM_WAIT))
        return true;
    bool had_reserves = current->flags.test_and_set(task_flag::memory_reserves);
    bool freed = reclaim_loop(how, short_zone);
    // Each round either finds the zone above its minimum or starts more writes to wait for; once there are
    // none under way, page-out has nothing left to give.
    while (how.has(MEM_IO) && !(freed && short_zone.free_pages > short_zone.pages_min) &&
           wait_for_async_swap())
        freed = reclaim_loop(how, short_zone);
    current->flags.assign(task_flag::memory_reserves, had_reserves);
    return freed;
}

BOOT_CODE void start_kswapd()
{
    printk("Starting kswapd v1.6\n");
    set_read_cluster();
    kernel_thread(kswapd, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
}
INITCALL(start_kswapd);
