// Page-out of a program's page that left the swap cache while somebody held one of its buffers: a writer
// of the volume's metadata waits for the file pages on their way to the disk, and a swap file's pages are
// among them. The owner's write fault takes the page out of the cache meanwhile, and the page keeps its
// buffers. Page-out must leave such a page until the buffers are taken back, then send it to swap as any
// other; the program, init here, finds its bytes whole.
//
// The checks run in a thread of their own; init ends them.
#include <kavro/abi/fcntl.h>
#include <kavro/abi/time.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/files_table.h>
#include <memory/page_tables.h>
#include <memory/reclaim.h>
#include <memory/swap_area.h>
#include <memory/swap_cache.h>
#include <support/check.h>

namespace {

constexpr uintptr_t filled_at = 0x20000000; // where init fills its pages

void wait_for_file(const char* path)
{
    while (!current->fs->root || !filp_open(path, O_RDONLY, 0))
        sleep_ticks(HZ / 10);
}

mm_struct* init_memory()
{
    for (task& each : all_tasks)
        if (each.pid == 1)
            return each.mm;
    return nullptr;
}

// As kswapd does, until the page at the address has gone to swap. A pass may only age the entries.
void page_out(mm_struct& mm)
{
    for (int round = 0; round < 16 && entry_at(mm, filled_at).present(); round++)
        swap_out_victim(0, MEM_IO);
}

int page_out_beside_held_buffers(void*)
{
    wait_for_file("/ready");
    mm_struct* mm = init_memory();
    pte entry = mm ? entry_at(*mm, filled_at) : pte{0};
    if (!CHECK(entry.present() && entry.modified()))
        return checks_done(1), 0;
    ref<page> target = share_ref(counted_page_of(entry));

    // What page-out and a later read fault leave: the page in the swap cache, with the buffers of its
    // write, and mapped.
    swap_entry slot = acquire_swap_entry(*target);
    if (!CHECK(slot))
        return checks_done(1), 0;
    add_to_swap_cache(*target, slot);
    rw_swap_page(io_command::write, *target, swap_wait::yes);
    if (!CHECK(target->buffers))
        return checks_done(1), 0;
    // A write fault takes the page over while the metadata's writer still holds a buffer it waited on.
    {
        ref<buffer_head> waited_on = share_ref(target->buffers);
        page_guard lock(*target);
        delete_from_swap_cache_locked(*target);
    }
    CHECK(target->buffers);
    NOTE("the page left the swap cache with its buffers");

    page_out(*mm);
    NOTE("page-out ran beside the buffers");
    for (int round = 0; round < 64 && target->buffers; round++)
        shrink_mmap(0, *target->zone);
    CHECK(!target->buffers);
    page_out(*mm);
    entry = entry_at(*mm, filled_at);
    CHECK(!entry.present() && swap_entry::in(entry));
    target.reset();

    result<ref<file>> made = filp_open("/paged_out", O_CREAT | O_RDWR, 0644);
    CHECK(made);
    return 0;
}

void start_checks()
{
    CHECK_GT(kernel_thread(page_out_beside_held_buffers, nullptr, CLONE_FS | CLONE_FILES), 0);
}
INITCALL(start_checks);

} // namespace
