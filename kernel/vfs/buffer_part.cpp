// Writing part of a cached block: the sectors that hold a change which must reach the disk before
// another, when the rest of the block may follow at any later time.
//
// The part is sent through a head of its own that points into the block's bytes; the block keeps its
// state, and stays dirty for the write of the whole.

#include "buffer_internal.h"

#include <kavro/block/block_device.h>
#include <kavro/block/request.h>
#include <kavro/memory/page.h>

bool write_buffer_part_now(buffer_head& buffer, u32 offset, u32 length)
{
    u32 first = offset >> SECTOR_SHIFT;
    u32 end = 0;
    if (length == 0 || !checked_add(offset, length, end) || end > buffer.b_size || !buffer.b_page)
        return write_buffer_now(buffer);
    end = (end + SECTOR_SIZE - 1) >> SECTOR_SHIFT;
    if (first == 0 && end << SECTOR_SHIFT == buffer.b_size)
        return write_buffer_now(buffer);
    request_queue* queue = blk_queue_of(buffer.b_dev);
    if (!queue || is_read_only(buffer.b_dev) || !buffer_uptodate(buffer))
        return write_buffer_now(buffer);

    // A write already under way may have taken the bytes before they changed. The part may name what the
    // maps mark taken as much as the whole block may.
    wait_on_buffer(buffer);
    write_maps_first(buffer);
    buffer_head part;
    part.b_size = static_cast<u16>((end - first) << SECTOR_SHIFT);
    part.b_this_page = &part;
    set_buffer_page(part, *buffer.b_page,
                    static_cast<size_t>(buffer.b_data - buffer.b_page->vaddr) + (first << SECTOR_SHIFT));
    init_buffer(part, buffer_io_done, nullptr);
    map_buffer(part, buffer.b_dev, 0);
    set_buffer_state(part, buffer_state::uptodate | buffer_state::locked | buffer_state::requested);
    part.b_rdev = buffer.b_dev;
    part.b_rsector = buffer.b_blocknr * (buffer.b_size >> SECTOR_SHIFT) + first;
    generic_make_request(*queue, io_command::raw_write, part);
    wait_on_buffer(part);
    return buffer_uptodate(part);
}
