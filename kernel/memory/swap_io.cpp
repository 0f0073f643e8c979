// Reading and writing one page of swap: on a partition by its slot, in a file through its block map.
//
// A read that fails leaves the page not up to date. A write that fails leaves it up to date and marked
// with the error, which tells reclaim that the slot does not hold it.

#include "swap_area.h"
#include "swap_cache.h"

#include <kavro/core/kstat.h>
#include <kavro/core/log.h>
#include <kavro/core/softirq.h>
#include <kavro/core/wait_queue.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/superblock.h>

int nr_async_pages;

namespace {

constinit wait_queue async_swap_wait;
u32 async_swap_ends; // wraps; only differences count

struct slot_blocks {
    dev_t device;
    size_t size;
    u32 numbers[PAGE_SIZE / SECTOR_SIZE];
};

bool find_blocks(swap_entry entry, slot_blocks& blocks)
{
    const swap_area* area = swap_entry_location(entry);
    if (!area)
        return false;
    if (area->device) {
        blocks = {area->device, PAGE_SIZE, {entry.slot()}};
        return true;
    }

    inode& node = *area->file->d_inode;
    blocks.device = node.i_dev;
    blocks.size = node.i_sb->s_blocksize;
    u32 per_page = PAGE_SIZE / blocks.size;
    for (u32 i = 0; i < per_page; i++) {
        u32 index = entry.slot() * per_page + i;
        long number = area->file_blocks ? area->file_blocks[index] : bmap(node, index);
        if (number <= 0) {
            printk("rw_swap_page: bad swap file\n");
            return false;
        }
        blocks.numbers[i] = number;
    }
    return true;
}

// False when the I/O could not be started: the page is then unlocked, with the error.
bool rw_swap_page_base(io_command command, swap_entry entry, page& page, swap_wait wait)
{
    if (nr_async_pages > swap_cluster)
        wait = swap_wait::yes;
    if (command == io_command::read) {
        clear_page_flags(page, page_flag::uptodate);
        kstat.swap_in++;
    } else {
        set_page_flags(page, page_flag::uptodate);
        kstat.swap_out++;
    }

    slot_blocks blocks;
    if (!find_blocks(entry, blocks)) {
        set_page_flags(page, page_flag::error);
        page_unlock(page);
        return false;
    }
    // Buffers left from I/O on another area may have another size, or another device.
    if (page.buffers && !try_release_page_buffers(page)) {
        set_page_flags(page, page_flag::error);
        page_unlock(page);
        return false;
    }
    if (wait == swap_wait::no) {
        irq_guard guard;
        page.flags.set(page_flag::async_swap);
        nr_async_pages++;
    }
    brw_page(command, page, blocks.device, blocks.numbers, blocks.size);
    if (wait == swap_wait::yes) {
        wait_on_page(page);
        if (page.count == 0)
            printk(KERN_ERR "rw_swap_page: page unused while waiting!\n");
    }
    return true;
}

} // namespace

void async_swap_ended()
{
    irq_guard guard;
    nr_async_pages--;
    async_swap_ends++;
    wake_queue(async_swap_wait);
}

bool wait_for_async_swap()
{
    int under_way = read_once(nr_async_pages);
    if (under_way <= 0)
        return false;
    u32 first_end = read_once(async_swap_ends);
    task_queue_run(tq_disk);
    wait_until(async_swap_wait, [&] {
        return read_once(nr_async_pages) <= 0 || read_once(async_swap_ends) - first_end >= u32(under_way);
    });
    return true;
}

void rw_swap_page(io_command command, page& cached, swap_wait wait)
{
    bug_on(!cached.locked() || !cached.in_swap_cache());
    rw_swap_page_base(command, entry_of(cached), cached, wait);
}

bool rw_swap_page_nolock(io_command command, swap_entry entry, page& page, swap_wait wait)
{
    bug_on(!page.locked() || page.in_swap_cache());
    return rw_swap_page_base(command, entry, page, wait);
}
