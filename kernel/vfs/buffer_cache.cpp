// The buffer cache: finding, reading and dirtying blocks.
//
// A buffer in use is hashed and on the LRU ring of its state; a free one is on the free ring of its size.
// The buffers of file pages are never hashed, and join the rings when they first become dirty. The cache
// grows a page at a time, and shrinks only when reclaim frees a whole page of it.

#include "buffer_internal.h"

#include <kavro/block/block_device.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/softirq.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/page_cache.h>

constinit lru_ring buffer_lru[4];
constinit u32 file_buffers_changed = 0;
int buffer_pages;

namespace {

constexpr size_t max_read_ahead_blocks = 16;

using buffer_chain = hash_chain<buffer_head, &buffer_head::b_hash>;

buffer_chain* buffer_hash;
unsigned buffer_hash_bits;

// One for each power of two from a sector to a page.
constinit buffer_list buffer_free_lists[PAGE_SHIFT - SECTOR_SHIFT + 1];

bool is_buffer_size(size_t size)
{
    return is_power_of_two(size) && size >= SECTOR_SIZE && size <= PAGE_SIZE;
}

size_t buffer_size_index(size_t size)
{
    size_t index = 0;
    while (SECTOR_SIZE << index < size)
        index++;
    return index;
}

buffer_list& free_ring(size_t size)
{
    return buffer_free_lists[buffer_size_index(size)];
}

u32 buffer_hash_mask()
{
    return (1u << buffer_hash_bits) - 1;
}

buffer_chain& chain_of(dev_t device, u32 block)
{
    auto raised = [](u32 value, unsigned below_top) {
        return value << ((buffer_hash_bits - below_top) % 32);
    };
    u32 mixed = raised(device, 6) ^ raised(device, 9) ^ raised(block, 6) ^ raised(block, 12) ^
                (static_cast<s32>(block) >> 13);
    return buffer_hash[mixed & buffer_hash_mask()];
}

void lru_append(buffer_head& buffer, buffer_ring which)
{
    buffer.b_list = which;
    ring_of(which).buffers.push_back(buffer);
    ring_of(which).bytes += buffer.b_size;
}

void lru_unlink(buffer_head& buffer)
{
    if (buffer.b_link.linked() && buffer.b_dev != free_buffer_device)
        ring_of(buffer.b_list).bytes -= buffer.b_size;
    buffer_list::remove(buffer);
}

buffer_ring ring_for(flags<buffer_state> state)
{
    if (state.has(buffer_state::protected_data))
        return buffer_ring::protected_data;
    if (state.has(buffer_state::dirty))
        return buffer_ring::dirty;
    return state.has(buffer_state::locked) ? buffer_ring::locked : buffer_ring::clean;
}

bool grow_buffers(size_t size)
{
    if (!is_buffer_size(size)) {
        printk("VFS: grow_buffers: size = %d\n", size);
        return false;
    }
    ref<page> fresh = alloc_page(MEM_BUFFER);
    if (!fresh || !make_page_buffers(*fresh, size, head_supply::ordinary))
        return false;

    // In the order of their offsets, so that blocks read in turn lie side by side.
    buffer_list cut;
    for (buffer_head& buffer : buffers_of(*fresh->buffers))
        cut.push_back(buffer);
    while (buffer_head* buffer = cut.pop_back())
        free_ring(size).push_front(*buffer);
    lru_add_page(*fresh.detach());
    buffer_pages++;
    return true;
}

bool killed()
{
    return current->pending_signals.has(SIGKILL);
}

void wait_for_free_buffers(size_t size)
{
    if (grow_buffers(size))
        return;
    wake_flush_daemon(true);
    yield_processor();
}

void buffer_enqueue(buffer_head& buffer)
{
    chain_of(buffer.b_dev, buffer.b_blocknr).push_front(buffer);
    lru_append(buffer, buffer_ring::clean);
}

ref<buffer_head> assign_free_buffer(dev_t device, u32 block, size_t size)
{
    buffer_head* buffer = is_buffer_size(size) ? free_ring(size).pop_front() : nullptr;
    if (!buffer)
        return nullptr;
    init_buffer(*buffer, buffer_io_done, nullptr);
    map_buffer(*buffer, device, block);
    buffer_enqueue(*buffer);
    return share_ref(buffer);
}

ref<buffer_head> await_read(ref<buffer_head> buffer)
{
    wait_on_buffer(*buffer);
    return buffer_uptodate(*buffer) ? move(buffer) : nullptr;
}

// Stops at the first block that is cached. A killed task reads nothing ahead: nobody will want it.
void start_read_ahead(dev_t device, u32 first, size_t size, size_t count)
{
    buffer_head* wanted[max_read_ahead_blocks];
    size_t collected = 0;
    while (collected < count && !killed()) {
        ref<buffer_head> buffer = getblk(device, first + collected, size);
        if (buffer_uptodate(*buffer))
            break;
        wanted[collected++] = buffer.detach();
    }
    ll_rw_block(io_command::read_ahead, {wanted, collected});
    for (buffer_head* buffer : span(wanted, collected))
        __brelse(*buffer);
}

// Apart from getblk, so that a buffer found in the cache does not pay for the registers of this loop. A
// buffer that another task brought in while this one waited is taken as found. Neither a signal nor a
// shortage ends the wait: the callers take a missing buffer for a failed read of the disk, and may be in
// the middle of a change to their volume.
[[gnu::noinline]] ref<buffer_head> assign_or_find(dev_t device, u32 block, size_t size)
{
    for (;;) {
        if (ref<buffer_head> buffer = assign_free_buffer(device, block, size))
            return buffer;
        wait_for_free_buffers(size);
        if (ref<buffer_head> buffer = get_hash_table(device, block, size))
            return buffer;
    }
}

} // namespace

void unlink_buffer(buffer_head& buffer)
{
    buffer_chain::remove(buffer);
    lru_unlink(buffer);
}

void buffer_to_free_list(buffer_head& buffer)
{
    unlink_buffer(buffer);
    buffer.b_dev = free_buffer_device;
    buffer.b_state = {};
    free_ring(buffer.b_size).push_back(buffer);
}

void refile_buffer(buffer_head& buffer)
{
    buffer_ring wanted = ring_for(buffer.b_state);
    if (wanted == buffer.b_list)
        return;
    lru_unlink(buffer);
    lru_append(buffer, wanted);
}

void init_buffer(buffer_head& buffer, buffer_completion end_io, void* private_data)
{
    if (!buffer.b_link.linked())
        buffer.b_list = buffer_ring::clean;
    buffer.b_end_io = end_io;
    buffer.b_private = private_data;
}

void buffer_io_done(buffer_head& buffer, bool uptodate)
{
    irq_guard guard;
    buffer.b_state.assign(buffer_state::uptodate, uptodate);
    buffer.b_state.clear(buffer_state::locked);
    if (buffer.b_wait.has_sleepers())
        wake_queue(buffer.b_wait);
}

void buffer_io_unexpected(buffer_head& buffer, bool uptodate)
{
    buffer_io_done(buffer, uptodate);
    kernel_bug_report();
}

ref<buffer_head> get_hash_table(dev_t device, u32 block, size_t size)
{
    for (buffer_head& buffer : chain_of(device, block))
        if (buffer.b_blocknr == block && buffer.b_size == size && buffer.b_dev == device)
            return share_ref(&buffer);
    return nullptr;
}

ref<buffer_head> getblk(dev_t device, u32 block, size_t size)
{
    ref<buffer_head> buffer = get_hash_table(device, block, size);
    if (!buffer)
        buffer = assign_or_find(device, block, size);
    if (!buffer->b_page->flags.has(page_flag::referenced))
        set_page_flags(*buffer->b_page, page_flag::referenced);
    return buffer;
}

ref<buffer_head> bread(dev_t device, u32 block, size_t size)
{
    ref<buffer_head> buffer = getblk(device, block, size);
    if (buffer_uptodate(*buffer))
        return buffer;
    ll_rw_block(io_command::read, *buffer);
    return await_read(move(buffer));
}

ref<buffer_head> breada(dev_t device, u32 block, size_t size, u32 position, u32 file_size)
{
    if (position >= file_size || static_cast<s32>(block) < 0)
        return nullptr;
    ref<buffer_head> buffer = getblk(device, block, size);
    if (buffer_uptodate(*buffer))
        return buffer;
    ll_rw_block(io_command::read, *buffer);

    size_t bytes = max<size_t>(file_size - position, read_ahead[major_of(device)] * SECTOR_SIZE);
    start_read_ahead(device, block + 1, size, clamp(bytes / size, 1, max_read_ahead_blocks) - 1);
    return await_read(move(buffer));
}

void __brelse(buffer_head& buffer)
{
    irq_guard guard;
    if (buffer.b_count == 0)
        printk("VFS: brelse: Trying to free free buffer\n");
    else
        buffer.b_count--;
}

void __bforget(buffer_head& buffer)
{
    __brelse(buffer);
    if (buffer.b_count == 0 && !buffer_locked(buffer))
        buffer_to_free_list(buffer);
}

void __wait_on_buffer(buffer_head& buffer)
{
    ref<buffer_head> held = share_ref(&buffer);
    scoped_waiter waiter(buffer.b_wait);
    for (;;) {
        task_queue_run(tq_disk);
        waiter.prepare();
        if (!buffer_locked(buffer))
            return;
        waiter.sleep();
    }
}

void postpone_write(buffer_head& buffer)
{
    buffer.b_flushtime = jiffies + flush_setting(flush_param::metadata_age);
    lru_unlink(buffer);
    lru_append(buffer, ring_for(buffer.b_state));
}

u32 map_dirtyings;
u32 file_blocks_taken;

void __mark_buffer_dirty(buffer_head& buffer, dirty_kind kind)
{
    if (!buffer.b_hash.linked())
        file_buffers_changed++;
    if (set_buffer_state(buffer, buffer_state::dirty))
        return;
    if (buffer.b_state.has(buffer_state::allocation_map))
        map_dirtyings++;
    flush_param age = kind == dirty_kind::metadata ? flush_param::metadata_age : flush_param::buffer_age;
    buffer.b_flushtime = jiffies + flush_setting(age);
    refile_buffer(buffer);
}

void mark_buffer_dirty(buffer_head& buffer, dirty_kind kind)
{
    __mark_buffer_dirty(buffer, kind);
    check_dirty_pressure();
}

void mark_buffer_clean(buffer_head& buffer)
{
    if (clear_buffer_state(buffer, buffer_state::dirty))
        refile_buffer(buffer);
}

void show_buffer_memory()
{
    printk("Buffer memory:   %6dkB\n", buffer_pages * page_kb);
}

BOOT_CODE void buffer_cache_init(unsigned long physical_pages)
{
    constexpr unsigned long pages_per_step = 64 * MB / PAGE_SIZE;
    unsigned order = order_for_size(physical_pages / pages_per_step * sizeof(buffer_chain) * PAGE_SIZE);
    void* table;
    while (!(table = order < order_count ? get_free_pages(MEM_ATOMIC, order) : nullptr) && order > 1)
        order--;

    size_t chains = (PAGE_SIZE << order) / sizeof(buffer_chain);
    printk("Buffer-cache hash table entries: %d (order: %d, %d bytes)\n", chains, order, PAGE_SIZE << order);
    if (!table)
        panic("Failed to allocate buffer hash table\n");
    buffer_hash = static_cast<buffer_chain*>(table);
    buffer_hash_bits = log2_floor(chains);
    for (buffer_chain& chain : span(buffer_hash, chains))
        construct<buffer_chain>(&chain);
    buffer_head_cache_init();
}
