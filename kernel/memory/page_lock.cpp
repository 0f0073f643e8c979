// The page lock. Who waits for it starts the disks first: the I/O that holds it may still be queued.

#include <kavro/core/softirq.h>
#include <kavro/memory/page.h>

void ___wait_on_page(page& page)
{
    scoped_waiter waiter(page.wait);
    do {
        task_queue_run(tq_disk);
        waiter.prepare();
        if (page.locked())
            waiter.sleep();
    } while (page.locked());
}

void page_lock(page& page)
{
    while (!page_try_lock(page))
        ___wait_on_page(page);
}

void page_unlock(page& page)
{
    clear_page_flags(page, page_flag::locked);
    if (page.wait.has_sleepers())
        wake_queue(page.wait);
}
