// The supply of buffer heads, and how pages gain and lose their buffers.
//
// Some heads are kept spare, so that pages can be written when no memory is left. Process context only.

#include "buffer_internal.h"

#include <kavro/core/log.h>
#include <kavro/core/softirq.h>
#include <kavro/memory/slab.h>
#include <kavro/memory/zone.h>

namespace {

constexpr size_t reserved_heads = 2 * max_buffers_per_page;
constexpr size_t max_spare_heads = reserved_heads + 20;

constinit object_cache<buffer_head> buffer_head_cache;
constinit buffer_list spare_heads;
size_t nr_spare_heads;
constinit wait_queue buffer_head_wait;

buffer_head* take_spare_head()
{
    buffer_head* head = spare_heads.pop_front();
    if (!head)
        return nullptr;
    nr_spare_heads--;
    return construct<buffer_head>(head);
}

void release_chain(buffer_head* head)
{
    while (head)
        release_buffer_head(*exchange(head, head->b_this_page));
    wake_queue(buffer_head_wait);
}

// All of them or none.
buffer_head* cut_page(page& page, size_t size, head_supply supply)
{
    bug_on(size == 0 || size > PAGE_SIZE);
    buffer_head* first = nullptr;
    buffer_head* last = nullptr;
    for (size_t end = PAGE_SIZE; end >= size; end -= size) {
        buffer_head* head = take_buffer_head(supply);
        if (!head) {
            release_chain(first);
            return nullptr;
        }
        head->b_size = size;
        head->b_end_io = buffer_io_unexpected;
        set_buffer_page(*head, page, end - size);
        head->b_this_page = exchange(first, head);
        if (!last)
            last = head;
    }
    last->b_this_page = first;
    return first;
}

bool is_busy(const buffer_head& buffer)
{
    using enum buffer_state;
    return buffer.b_count != 0 || buffer.b_state.has_any(dirty | locked | protected_data);
}

// Pages keep their buffers after their I/O, until reclaim takes them back. A writer that is itself the
// reclaimer would wait for those for ever, so it takes back the heads of idle cached pages here. Pages of
// the buffer cache are left alone: their buffers are their contents.
void release_idle_page_buffers()
{
    for (mem_node& node : node_list) {
        for (zone& zone : node.zones) {
            for (page& page : zone.lru_list) {
                if (nr_spare_heads >= max_buffers_per_page)
                    return;
                if (!page.buffers || !page.mapping || !page_try_lock(page))
                    continue;
                try_release_page_buffers(page);
                page_unlock(page);
            }
        }
    }
}

} // namespace

buffer_head* take_buffer_head(head_supply supply)
{
    if (nr_spare_heads > reserved_heads)
        return take_spare_head();
    if (buffer_head* head = buffer_head_cache.alloc(MEM_BUFFER))
        return head;
    return supply == head_supply::reserve ? take_spare_head() : nullptr;
}

void release_buffer_head(buffer_head& head)
{
    if (nr_spare_heads >= max_spare_heads)
        return buffer_head_cache.free(head);
    spare_heads.push_front(head);
    nr_spare_heads++;
}

void set_buffer_page(buffer_head& buffer, page& page, size_t offset)
{
    bug_on(offset >= PAGE_SIZE);
    buffer.b_page = &page;
    buffer.b_data = page.vaddr + offset;
}

buffer_head* make_page_buffers(page& page, size_t size, head_supply supply)
{
    bug_on(page.buffers);
    while (!(page.buffers = cut_page(page, size, supply)) && supply == head_supply::reserve) {
        task_queue_run(tq_disk);
        release_idle_page_buffers();
        wait_until(buffer_head_wait, [] { return nr_spare_heads >= max_buffers_per_page; });
    }
    return page.buffers;
}

bool try_release_page_buffers(page& page)
{
    for (buffer_head& buffer : buffers_of(*page.buffers)) {
        if (!is_busy(buffer))
            continue;
        if (buffer_dirty(buffer))
            wake_flush_daemon(false);
        return false;
    }
    for (buffer_head& buffer : buffers_of(*exchange(page.buffers, nullptr))) {
        unlink_buffer(buffer);
        release_buffer_head(buffer);
    }
    wake_queue(buffer_head_wait);
    put_page(page);
    return true;
}

BOOT_CODE void buffer_head_cache_init()
{
    if (!buffer_head_cache.create("buffer_head"))
        panic("Cannot create buffer head SLAB cache\n");
}
