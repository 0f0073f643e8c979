// Reading and writing whole pages through their buffers: those of files, and those of swap areas.
//
// The page is locked throughout, which keeps truncation, reclaim and other writers from its buffers. Reads
// unlock it when their last buffer ends, in an interrupt. Writes to files only make buffers dirty.

#include "buffer_internal.h"

#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_cache.h>
#include <kavro/memory/swap.h>
#include <kavro/vfs/superblock.h>

namespace {

// Bytes of a page.
struct byte_range {
    unsigned from, to;

    bool overlaps(byte_range other) const { return from < other.to && other.from < to; }
    bool covers(byte_range other) const { return from <= other.from && other.to <= to; }
};

byte_range range_of(const buffer_head& buffer)
{
    unsigned start = offset_in_page(address_of(buffer.b_data));
    return {start, start + buffer.b_size};
}

void clear_bytes(page& page, byte_range range)
{
    if (range.from < range.to)
        memset(page.vaddr + range.from, 0, range.to - range.from);
}

// Some of the buffers of one page.
class buffer_batch {
public:
    void add(buffer_head& buffer) { buffers_[count_++] = &buffer; }
    span<buffer_head* const> all() const { return {buffers_, count_}; }

private:
    buffer_head* buffers_[max_buffers_per_page];
    size_t count_ = 0;
};

void finish_page_io(page& page)
{
    if (!page.flags.has(page_flag::error))
        set_page_flags(page, page_flag::uptodate);
    if (clear_page_flags(page, page_flag::async_swap))
        async_swap_ended();
    page_unlock(page);
}

// With interrupts off, so that exactly one of a page's buffers finds itself the last.
void page_buffer_io_done(buffer_head& buffer, bool uptodate)
{
    page& page = *buffer.b_page;
    irq_guard guard;
    if (!uptodate)
        page.flags.set(page_flag::error);
    buffer_io_done(buffer, uptodate);
    buffer.b_count--;
    for (buffer_head* other = buffer.b_this_page; other != &buffer; other = other->b_this_page)
        if (other->b_end_io == page_buffer_io_done && buffer_locked(*other))
            return;
    finish_page_io(page);
}

void start_page_io(io_command command, page& page, const buffer_batch& batch)
{
    if (command == io_command::read)
        current->major_faults++;
    if (batch.all().empty())
        return finish_page_io(page);
    bug_on(command == io_command::read && page.uptodate());
    for (buffer_head* buffer : batch.all()) {
        init_buffer(*buffer, page_buffer_io_done, nullptr);
        ref_acquire(*buffer);
    }
    ll_rw_block(command, batch.all());
}

void attach_buffers(page& page, dev_t device, size_t size)
{
    for (buffer_head& buffer : buffers_of(*make_page_buffers(page, size, head_supply::reserve)))
        buffer.b_dev = device;
    get_page(page);
}

void make_empty_page_buffers(page& page)
{
    inode& node = *page.mapping->host;
    attach_buffers(page, node.i_dev, node.i_sb->s_blocksize);
}

// The buffers of a file's page, made if it has none.
auto file_buffers(page& page)
{
    bug_on(!page.locked());
    if (!page.buffers)
        make_empty_page_buffers(page);
    return buffers_of(*page.buffers);
}

long file_block_of(const buffer_head& buffer)
{
    page& page = *buffer.b_page;
    unsigned bits = page.mapping->host->i_sb->s_blocksize_bits;
    return (page.index << (PAGE_SHIFT - bits)) + (range_of(buffer).from >> bits);
}

bool starts_inside_file(const buffer_head& buffer)
{
    page& page = *buffer.b_page;
    return (loff_t{page.index} << PAGE_SHIFT) + range_of(buffer).from < page.mapping->host->i_size;
}

void forget_buffer_mapping(buffer_head& buffer)
{
    mark_buffer_clean(buffer);
    wait_on_buffer(buffer);
    clear_buffer_state(buffer, buffer_state::uptodate | buffer_state::requested);
}

// A block that a file has just been given may still be cached as metadata, which must not be written over it.
void drop_metadata_alias(const buffer_head& buffer)
{
    if (ref<buffer_head> alias = get_hash_table(buffer.b_dev, buffer.b_blocknr, buffer.b_size)) {
        forget_buffer_mapping(*alias);
        bforget(move(alias));
    }
}

// Gives the buffer a block to be written to, and notes it in `allocated` if that is a new one.
int map_for_writing(buffer_head& buffer, get_block_routine get_block, bool& allocated)
{
    allocated = false;
    buffer.b_end_io = buffer_io_done;
    if (buffer_mapped(buffer))
        return 0;
    if (int error = get_block(*buffer.b_page->mapping->host, file_block_of(buffer), buffer, true))
        return error;
    allocated = clear_buffer_state(buffer, buffer_state::new_block);
    if (allocated) {
        // What names the block now must not reach the disk before the block's first write.
        set_buffer_state(buffer, buffer_state::unwritten);
        buffer.b_taken = ++file_blocks_taken;
        file_buffers_changed++;
        drop_metadata_alias(buffer);
    }
    return 0;
}

// Tells whether it was clean.
bool mark_written(buffer_head& buffer)
{
    bool was_clean = !buffer_dirty(buffer);
    mark_buffer_uptodate(buffer);
    __mark_buffer_dirty(buffer);
    return was_clean;
}

// Makes the blocks under a write ready for it: each exists, and holds the right bytes outside the range.
int prepare_page_buffers(page& page, byte_range written, get_block_routine get_block)
{
    buffer_batch new_blocks, being_read;
    int error = 0;
    for (buffer_head& buffer : file_buffers(page)) {
        byte_range block = range_of(buffer);
        if (!block.overlaps(written))
            continue;
        bool allocated;
        error = map_for_writing(buffer, get_block, allocated);
        if (error)
            break;

        if (page.uptodate()) {
            // It may hold stores made through a mapping, which the disk knows nothing of.
            mark_buffer_uptodate(buffer);
            if (allocated)
                __mark_buffer_dirty(buffer);
        } else if (allocated) {
            // The block holds zeros until the caller's bytes are in, and may go to the disk as it is: what
            // names it may be written before the page is.
            clear_bytes(page, block);
            mark_written(buffer);
            new_blocks.add(buffer);
        } else if (!buffer_uptodate(buffer) && !written.covers(block)) {
            ll_rw_block(io_command::read, buffer);
            being_read.add(buffer);
        }
    }
    for (buffer_head* buffer : being_read.all()) {
        wait_on_buffer(*buffer);
        if (!error && !buffer_uptodate(*buffer))
            error = -EIO;
    }
    if (!error)
        return 0;

    // The new blocks stay in the file, and must not show what the disk held there.
    for (buffer_head* buffer : new_blocks.all()) {
        clear_bytes(page, range_of(*buffer));
        mark_written(*buffer);
    }
    clear_page_flags(page, page_flag::uptodate);
    return error;
}

void commit_page_buffers(page& page, byte_range written)
{
    bool complete = true;
    bool more_dirty = false;
    for (buffer_head& buffer : buffers_of(*page.buffers)) {
        if (range_of(buffer).overlaps(written))
            more_dirty |= mark_written(buffer);
        else if (!buffer_uptodate(buffer))
            complete = false;
    }
    if (more_dirty)
        check_dirty_pressure();
    if (complete)
        set_page_flags(page, page_flag::uptodate);
}

int write_page_buffers(page& page, get_block_routine get_block)
{
    for (buffer_head& buffer : file_buffers(page)) {
        bool allocated;
        if (int error = map_for_writing(buffer, get_block, allocated)) {
            clear_page_flags(page, page_flag::uptodate);
            return error;
        }
        mark_written(buffer);
    }
    check_dirty_pressure();
    set_page_flags(page, page_flag::uptodate);
    return 0;
}

// The block that `allocated` ends inside is taken into use in full, with zeros after the end: what the
// disk holds there may be bytes that a truncation cut off.
int take_last_block(page& page, get_block_routine get_block, u32& allocated)
{
    unsigned end = offset_in_page(allocated);
    unsigned block_end = round_up(end, page.mapping->host->i_sb->s_blocksize);
    if (end == block_end)
        return 0;
    byte_range rest = {end, block_end};
    if (int error = prepare_page_buffers(page, rest, get_block))
        return error;
    clear_bytes(page, rest);
    commit_page_buffers(page, rest);
    allocated += block_end - end;
    return 0;
}

// Prepares a write that may begin behind the end of a file without holes, and zeroes the gap. Get-block
// routines count `allocated` on in whole blocks, so the last block is first taken into use in full.
int prepare_at_end(page& page, byte_range written, get_block_routine get_block, u32& allocated)
{
    if (written.to > offset_in_page(allocated)) {
        if (int error = take_last_block(page, get_block, allocated))
            return error;
    }
    unsigned end = offset_in_page(allocated);
    if (end == 0 && allocated >> PAGE_SHIFT > page.index)
        end = PAGE_SIZE;
    byte_range gap = {min(end, written.from), written.from};
    if (int error = prepare_page_buffers(page, {gap.from, written.to}, get_block))
        return error;
    if (gap.from < gap.to) {
        clear_bytes(page, gap);
        commit_page_buffers(page, gap);
    }
    return 0;
}

// The page is unlocked again, whatever happens.
int store_link_text(page& first, const char* text, size_t length)
{
    const page_mapping_operations& operations = *first.mapping->a_ops;
    if (int error = operations.prepare_write(nullptr, first, 0, length)) {
        page_unlock(first);
        return error;
    }
    memcpy(first.vaddr, text, length);
    operations.commit_write(nullptr, first, 0, length);
    if (first.uptodate()) {
        page_unlock(first);
        return 0;
    }
    int error = operations.readpage(nullptr, first);
    wait_on_page(first);
    return error;
}

} // namespace

int block_read_full_page(page& page, get_block_routine get_block)
{
    buffer_batch missing;
    clear_page_flags(page, page_flag::error);
    for (buffer_head& buffer : file_buffers(page)) {
        if (buffer_uptodate(buffer))
            continue;
        if (!buffer_mapped(buffer) && starts_inside_file(buffer) &&
            get_block(*page.mapping->host, file_block_of(buffer), buffer, false)) {
            set_page_flags(page, page_flag::error);
        } else if (buffer_mapped(buffer)) {
            missing.add(buffer);
        } else {
            clear_bytes(page, range_of(buffer));
            mark_buffer_uptodate(buffer);
        }
    }
    start_page_io(io_command::read, page, missing);
    return 0;
}

int block_prepare_write(page& page, unsigned from, unsigned to, get_block_routine get_block)
{
    return prepare_page_buffers(page, {from, to}, get_block);
}

int cont_prepare_write(page& target, unsigned from, unsigned to, get_block_routine get_block, u32& allocated)
{
    for (u32 index; (index = allocated >> PAGE_SHIFT) < target.index;) {
        ref<page> hole = grab_cache_page(*target.mapping, index);
        if (!hole)
            return -ENOMEM;
        page_guard guard(*hole, page_guard::adopt{});
        if (allocated >> PAGE_SHIFT != index)
            continue;
        if (int error = prepare_at_end(*hole, {PAGE_SIZE, PAGE_SIZE}, get_block, allocated))
            return error;
    }
    if (target.index < allocated >> PAGE_SHIFT)
        return prepare_page_buffers(target, {from, to}, get_block);
    return prepare_at_end(target, {from, to}, get_block, allocated);
}

int generic_commit_write(file*, page& page, unsigned from, unsigned to)
{
    commit_page_buffers(page, {from, to});
    inode& node = *page.mapping->host;
    if (loff_t end = (loff_t{page.index} << PAGE_SHIFT) + to; end > node.i_size) {
        node.i_size = end;
        mark_inode_dirty(node);
    }
    return 0;
}

int block_write_full_page(page& page, get_block_routine get_block)
{
    loff_t inside = page.mapping->host->i_size - (loff_t{page.index} << PAGE_SHIFT);
    if (inside >= loff_t{PAGE_SIZE})
        return write_page_buffers(page, get_block);
    if (inside <= 0)
        return -EIO;

    byte_range kept = {0, static_cast<unsigned>(inside)};
    if (int error = prepare_page_buffers(page, kept, get_block))
        return error;
    clear_bytes(page, {kept.to, PAGE_SIZE});
    commit_page_buffers(page, kept);
    return 0;
}

long generic_block_bmap(page_mapping& mapping, long block, get_block_routine get_block)
{
    buffer_head answer;
    get_block(*mapping.host, block, answer, false);
    return answer.b_blocknr;
}

int block_symlink(inode& node, const char* target, size_t length)
{
    ref<page> first = grab_cache_page(*node.i_mapping, 0);
    if (!first)
        return -ENOMEM;
    if (int error = store_link_text(*first, target, length - 1))
        return error;
    mark_inode_dirty(node);
    return 0;
}

bool page_discard_buffers(page& page, unsigned offset)
{
    bug_on(!page.locked());
    if (!page.buffers)
        return true;
    for (buffer_head& buffer : buffers_of(*page.buffers)) {
        if (range_of(buffer).from >= offset && buffer_mapped(buffer)) {
            forget_buffer_mapping(buffer);
            clear_buffer_state(buffer, buffer_state::mapped | buffer_state::new_block);
        }
    }
    if (offset != 0 || try_release_page_buffers(page))
        return true;
    buffer_pages++;
    return false;
}

int brw_page(io_command command, page& page, dev_t device, const u32* blocks, size_t size)
{
    if (!page.locked())
        panic("brw_page: page not locked for I/O");
    if (command == io_command::read || !page.buffers)
        attach_buffers(page, device, size);

    buffer_batch batch;
    for (buffer_head& buffer : buffers_of(*page.buffers)) {
        map_buffer(buffer, device, *blocks++);
        if (command == io_command::write) {
            // Block 0 holds a header or a boot sector, never a page.
            bug_on(buffer.b_blocknr == 0);
            set_buffer_state(buffer, buffer_state::uptodate | buffer_state::dirty);
        }
        batch.add(buffer);
    }
    clear_page_flags(page, page_flag::error);
    start_page_io(command, page, batch);
    return 0;
}
