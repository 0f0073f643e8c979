// The page cache: its hash table, and the ways in which pages enter and leave it.

#include "file_pages.h"

#include <asm/cache.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/buffer.h>

page_chain* page_hash_table;
unsigned page_hash_bits;
int page_cache_size;
unsigned read_cluster_order = 4;

namespace {

page_chain& chain_for(const page_mapping& mapping, u32 index)
{
    constexpr unsigned dull_address_bits = 7;
    u32 key = (address_of(&mapping) >> dull_address_bits) + index;
    return page_hash_table[(key + (key >> page_hash_bits)) & ((1u << page_hash_bits) - 1)];
}

void page_hash_insert(page& page)
{
    chain_for(*page.mapping, page.index).push_front(page);
    page_cache_size++;
}

// The count falls even for a page that was never hashed.
void page_hash_remove(page& page)
{
    page.hash.unlink();
    page_cache_size--;
}

// The page may leave the cache while somebody waits for it, so each wait is followed by a new search.
template <typename Test>
ref<page> find_when_ready(page_mapping& mapping, u32 index, Test ready)
{
    for (;;) {
        ref<page> found = share_ref(find_page_in_hash(mapping, index));
        if (!found || ready(*found))
            return found;
        ___wait_on_page(*found);
    }
}

ref<page> first_page_from(page_mapping& mapping, u64 first_index)
{
    for (page& each : mapping.pages) {
        if (each.index >= first_index)
            return share_ref(&each);
    }
    return nullptr;
}

void clear_page_tail(page_mapping& mapping, u32 index, size_t offset)
{
    ref<page> last = __find_lock_page(mapping, index);
    if (!last)
        return;
    page_guard lock(*last, page_guard::adopt());
    if (!mapping.areas.empty())
        _flush_cache_all(); // a program's view of the tail must not outlive it
    memset(last->vaddr + offset, 0, PAGE_SIZE - offset);
    _flush_page_to_ram(*last);
    page_discard_buffers(*last, offset);
}

template <typename Visitor>
void visit_buffers(page& page, Visitor& visit)
{
    if (buffer_head* buffer = page.buffers) {
        do
            visit(*buffer);
        while ((buffer = buffer->b_this_page) != page.buffers);
    }
}

// Calls `visit` for each buffer of the page, which cannot lose them meanwhile: the page is locked, or each
// buffer is held.
template <typename Visitor>
void visit_page_buffers(page& page, Visitor& visit)
{
    if (page_try_lock(page)) {
        page_guard lock(page, page_guard::adopt());
        visit_buffers(page, visit);
        return;
    }
    // Whoever holds the page may be reclaiming memory and waiting for this very write, so the buffers are
    // held instead of the page. Nothing sleeps while they are gathered.
    constexpr size_t most_buffers = PAGE_SIZE / SECTOR_SIZE;
    buffer_head* held[most_buffers];
    size_t count = 0;
    if (buffer_head* buffer = page.buffers) {
        do {
            ref_acquire(*buffer);
            held[count++] = buffer;
        } while ((buffer = buffer->b_this_page) != page.buffers && count < most_buffers);
    }
    for (buffer_head* buffer : span(held, count)) {
        visit(*buffer);
        ref_release(*buffer);
    }
}

// Calls `visit` for each buffer of the pages in the range. It never waits for a page's lock. With
// `passed_over`, a page that another task has locked is left alone and counted there.
template <typename Visitor>
void scan_buffer_pages(page_mapping& mapping, u32 first, u32 end, Visitor visit, int* passed_over = nullptr)
{
    for (page* each = mapping.pages.first(); each;) {
        if (!each->buffers || each->index < first || each->index >= end) {
            each = mapping.pages.next(*each);
            continue;
        }
        ref<page> held = share_ref(each);
        if (!passed_over) {
            visit_page_buffers(*held, visit);
        } else if (page_try_lock(*held)) {
            page_guard lock(*held, page_guard::adopt());
            visit_buffers(*held, visit);
        } else {
            ++*passed_over;
        }
        each = held->mapping == &mapping ? mapping.pages.next(*held) : mapping.pages.first();
    }
}

// The dirty buffers of a file's pages go to the queue a batch at a time, each in the order of its blocks:
// the elevator sends a block below those it holds to its next sweep, so buffers given from the last page
// backwards would leave neighbours in commands of their own.
class sorted_writeout {
public:
    ~sorted_writeout() { submit(); }

    void add(buffer_head& buffer)
    {
        if (!buffer_uptodate(buffer) || !buffer_dirty(buffer) || buffer_locked(buffer))
            return;
        buffer.b_flushtime = 0;
        if (count_ == batch_size)
            submit();
        held_[count_++] = share_ref(&buffer);
    }

    void submit()
    {
        buffer_head* batch[batch_size];
        for (size_t i = 0; i < count_; i++) {
            buffer_head* each = held_[i].get();
            size_t at = i;
            for (; at > 0 && batch[at - 1]->b_blocknr > each->b_blocknr; at--)
                batch[at] = batch[at - 1];
            batch[at] = each;
        }
        if (count_)
            ll_rw_block(io_command::write, span<buffer_head* const>(batch, count_));
        for (size_t i = 0; i < count_; i++)
            held_[i].reset();
        count_ = 0;
    }

private:
    static constexpr size_t batch_size = 64;
    ref<buffer_head> held_[batch_size];
    size_t count_ = 0;
};

int wait_page_writeout(buffer_head& buffer)
{
    wait_on_buffer(buffer);
    if (buffer.b_state.has(buffer_state::requested) && !buffer_uptodate(buffer))
        return -EIO;
    return 0;
}

} // namespace

page* find_page_in_hash(page_mapping& mapping, u32 index)
{
    for (page* each = chain_for(mapping, index).first(); each; each = page_chain::next(*each)) {
        if (each->mapping == &mapping && each->index == index) {
            if (!each->flags.has(page_flag::referenced))
                set_page_flags(*each, page_flag::referenced);
            return each;
        }
    }
    return nullptr;
}

ref<page> __find_get_page(page_mapping& mapping, u32 index)
{
    return find_when_ready(mapping, index, [](page& found) { return !found.locked(); });
}

ref<page> __find_lock_page(page_mapping& mapping, u32 index)
{
    return find_when_ready(mapping, index, page_try_lock);
}

bool add_to_page_cache_once(page& page, page_mapping& mapping, u32 index)
{
    if (find_page_in_hash(mapping, index))
        return false;
    bug_on(page.buffers || (mapping.nrpages == 0) != mapping.pages.empty());
    {
        irq_guard guard;
        page.flags.clear(page_flag::error | page_flag::uptodate);
        page.flags.set(page_flag::locked | page_flag::referenced);
        page.count++;
    }
    page.mapping = &mapping;
    page.index = index;
    mapping.pages.push_front(page);
    mapping.nrpages++;
    page_hash_insert(page);
    lru_add_page(page);
    return true;
}

void add_to_page_cache(page& page, page_mapping& mapping, u32 index)
{
    bug_on(!add_to_page_cache_once(page, mapping, index));
}

void remove_inode_page(page& page)
{
    bug_on(!page.locked());
    exchange(page.mapping, nullptr)->nrpages--;
    page.list_link.unlink();
    page_hash_remove(page);
}

result<ref<page>> create_cache_page(page_mapping& mapping, u32 index)
{
    ref<page> fresh = alloc_page(MEM_USER);
    if (!fresh)
        return fail(-ENOMEM);
    if (!add_to_page_cache_once(*fresh, mapping, index))
        return nullptr;
    return fresh;
}

ref<page> grab_cache_page(page_mapping& mapping, u32 index)
{
    for (;;) {
        if (ref<page> found = __find_lock_page(mapping, index))
            return found;
        result<ref<page>> fresh = create_cache_page(mapping, index);
        if (!fresh)
            return nullptr;
        if (fresh.get())
            return fresh.take();
    }
}

result<ref<page>> read_cache_page(page_mapping& mapping, u32 index, page_filler fill, void* data)
{
    for (;;) {
        if (ref<page> found = __find_get_page(mapping, index))
            return found;
        result<ref<page>> fresh = create_cache_page(mapping, index);
        if (!fresh)
            return fresh;
        if (!fresh.get())
            continue;
        if (int error = fill(data, *fresh); error < 0)
            return fail(error);
        return fresh;
    }
}

int read_page_into_cache(file& file, u32 index)
{
    page_mapping& mapping = mapping_of(file);
    if (find_page_in_hash(mapping, index))
        return 0;
    result<ref<page>> fresh = create_cache_page(mapping, index);
    return fresh && fresh.get() ? start_page_read(file, *fresh) : fresh.error();
}

int read_cluster(file& file, u32 index, u32 file_pages)
{
    u32 first = round_down(index, read_cluster_pages());
    for (u32 each = first; each < file_pages && each - first < read_cluster_pages(); each++) {
        if (int error = read_page_into_cache(file, each); error < 0)
            return error;
    }
    return 0;
}

void truncate_inode_pages(page_mapping& mapping, loff_t offset)
{
    u64 first_gone = (offset + (PAGE_SIZE - 1)) >> PAGE_SHIFT;
    while (ref<page> doomed = first_page_from(mapping, first_gone)) {
        page_guard lock(*doomed);
        if (doomed->mapping != &mapping)
            continue;
        // With busy buffers it stays on the LRU list, for reclaim to free.
        if (page_discard_buffers(*doomed, 0))
            lru_remove_page(*doomed);
        remove_inode_page(*doomed);
        put_page(*doomed);
    }
    if (size_t kept = offset_in_page(offset); kept && first_gone <= max_of<u32>)
        clear_page_tail(mapping, first_gone - 1, kept);
}

void invalidate_inode_pages(inode& node)
{
    for (page& each : node.i_mapping->pages) {
        if (!page_try_lock(each))
            continue;
        // Buffers hold a reference of their own, and reclaim frees such a page as the buffer cache's.
        if (each.buffers)
            buffer_pages++;
        else
            lru_remove_page(each);
        remove_inode_page(each);
        page_unlock(each);
        put_page(each);
    }
}

int generic_buffer_fdatasync(inode& node, u32 first, u32 end)
{
    {
        sorted_writeout writeout;
        scan_buffer_pages(*node.i_mapping, first, end, [&](buffer_head& buffer) { writeout.add(buffer); });
    }
    int error = 0;
    scan_buffer_pages(*node.i_mapping, first, end,
                      [&](buffer_head& buffer) { error |= wait_page_writeout(buffer); });
    return error;
}

int write_unlocked_buffer_pages(inode& node, int& passed_over)
{
    passed_over = 0;
    {
        sorted_writeout writeout;
        scan_buffer_pages(
            *node.i_mapping, 0, ~0u, [&](buffer_head& buffer) { writeout.add(buffer); }, &passed_over);
    }
    int error = 0;
    scan_buffer_pages(
        *node.i_mapping, 0, ~0u, [&](buffer_head& buffer) { error |= wait_page_writeout(buffer); },
        &passed_over);
    return error;
}

// One chain for each page of RAM, or as many as can be had.
BOOT_CODE void page_hash_init(u32 physical_pages)
{
    unsigned order = order_for_size(physical_pages * sizeof(page_chain));
    void* table = get_free_pages(MEM_ATOMIC, order);
    while (!table && order > 1)
        table = get_free_pages(MEM_ATOMIC, --order);

    size_t bytes = PAGE_SIZE << order;
    page_hash_bits = log2_floor(bytes / sizeof(page_chain));
    printk("Page-cache hash table entries: %d (order: %d, %d bytes)\n", 1 << page_hash_bits, order, bytes);
    if (!table)
        panic("Failed to allocate page hash table\n");
    page_hash_table = static_cast<page_chain*>(memset(table, 0, bytes));
}
