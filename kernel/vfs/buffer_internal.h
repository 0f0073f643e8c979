// What the parts of the buffer cache share: the rings, the supply of heads and the flush parameters.
#pragma once

#include <asm/page.h>
#include <kavro/vfs/buffer.h>

inline constexpr size_t max_buffers_per_page = PAGE_SIZE / SECTOR_SIZE;

using buffer_list = list<buffer_head, &buffer_head::b_link>;

// The oldest first. Nothing moves a buffer when its I/O ends, so the locked ring also holds finished ones.
struct lru_ring {
    buffer_list buffers;
    size_t bytes = 0;
};

extern lru_ring buffer_lru[4];

// Moves on whenever a file's buffer is dirtied or given a block newly taken, so that whoever found none of
// a device's new blocks dirty can tell, while it stands, that none has come since.
extern u32 file_buffers_changed;

inline lru_ring& ring_of(buffer_ring which)
{
    return buffer_lru[to_underlying(which)];
}

// Takes the buffer out of the hash and off whichever ring it is on.
void unlink_buffer(buffer_head& buffer);
void buffer_to_free_list(buffer_head& buffer);

// Offers the ring's buffers of one device (0: of all) to `visit`, which may take the one that it is given
// off the ring. If it may have slept it returns true, and the walk starts again. Tells whether it did.
template <typename Visit>
bool walk_ring(lru_ring& ring, dev_t device, Visit visit)
{
    bool slept = false;
    for (buffer_head* buffer = ring.buffers.first(); buffer;) {
        buffer_head* following = ring.buffers.next(*buffer);
        if ((!device || buffer->b_dev == device) && visit(*buffer)) {
            slept = true;
            following = ring.buffers.first();
        }
        buffer = following;
    }
    return slept;
}

// The buffers of a page, in the order of their offsets. The loop may free them.
inline auto buffers_of(buffer_head& first)
{
    return look_ahead_iterator(&first, [first = &first](buffer_head& buffer) {
        return buffer.b_this_page == first ? nullptr : buffer.b_this_page;
    });
}

// Completion routines.
void buffer_io_done(buffer_head& buffer, bool uptodate);
void buffer_io_unexpected(buffer_head& buffer, bool uptodate);

// Starts the write of a buffer that the caller does not hold. A block of the device's own waits until the
// device's dirty file pages are written, which its metadata may name; while writers dirty them faster than
// they can be written, it stays dirty for a later pass, and the answer is false, unless the caller must
// have it written now. The flush daemons wait only for the blocks taken before they held it, which are all
// it can name, so that they keep up beside any writer; a sync that meets busy writers rather leaves all of
// the metadata to its next pass than waits for them once for each block.
enum class busy_writers : u8 { take_turns, postpone, overtake };
bool write_unheld_buffer(buffer_head& buffer, busy_writers busy = busy_writers::take_turns);
// Writes the allocation maps, and waits, when the dirty block of a device's own may name what they mark
// taken: any write of the block, or of a part of it, goes after them. Holds the block from its writers
// meanwhile. Sleeps.
void write_maps_first(buffer_head& buffer);
// Moves a dirty buffer to the end of its ring, due again only after a while.
void postpone_write(buffer_head& buffer);

// Counts the times an allocation map became dirty, so that a writer can tell that none has since the
// maps were last written.
extern u32 map_dirtyings;

// Counts the blocks that files have taken, so that those taken before a given moment can be told apart.
extern u32 file_blocks_taken;

// I/O on pages is how memory is freed, so it may use the reserve of heads, and waits rather than fail.
enum class head_supply { ordinary, reserve };

buffer_head* take_buffer_head(head_supply supply);
void release_buffer_head(buffer_head& head);
void set_buffer_page(buffer_head& buffer, page& page, size_t offset);

// Cuts the page into a ring of buffers, which the caller's reference to it then belongs to.
buffer_head* make_page_buffers(page& page, size_t size, head_supply supply);

void buffer_head_cache_init();

// What `bdflush` sets. Nothing reads those without a name.
enum class flush_param {
    dirty_percent = 0,   // kflushd is woken above half of it; above all of it, writers wait
    flush_batch = 1,     // buffers in one pass of kflushd
    update_interval = 4, // of kupdate, in ticks
    buffer_age = 5,      // ticks until a dirty buffer is due
    metadata_age = 6,
};

int flush_setting(flush_param which);

// Wakes kflushd if too much is dirty, and waits for it if far too much is.
void check_dirty_pressure();
