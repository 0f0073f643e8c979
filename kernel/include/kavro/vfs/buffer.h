// The buffer cache: disk blocks in memory, found by device, block number and size.
//
// Completion routines run in interrupts and change `b_state` and `b_count`, so those two are changed
// with interrupts off: use the routines here. The hash and the rings belong to process context.
#pragma once

#include <asm/irqflags.h>
#include <kavro/core/wait_queue.h>
#include <kavro/lib/bug.h>
#include <kavro/lib/flags.h>
#include <kavro/lib/list.h>
#include <kavro/lib/math.h>
#include <kavro/lib/ref.h>
#include <kavro/lib/span.h>

struct buffer_head;
struct dentry;
struct file;
struct kiobuf;
struct page;

inline constexpr unsigned SECTOR_SHIFT = 9;
inline constexpr size_t SECTOR_SIZE = 1u << SECTOR_SHIFT;

// The block size of a device until somebody sets another, and the unit of `blk_size`.
inline constexpr unsigned BLOCK_SHIFT = 10;
inline constexpr size_t BLOCK_SIZE = 1u << BLOCK_SHIFT;

enum class io_command : int {
    read = 0,
    write = 1,
    read_ahead = 2,     // dropped rather than waited for when the requests run out
    raw_write = 5,      // of a buffer that is on no ring
    drive_command = 99, // a request that a driver has made for itself
};

enum class buffer_state : u32 {
    uptodate = 0x01,
    dirty = 0x02,
    locked = 0x04,         // for I/O
    requested = 0x08,      // I/O was submitted at least once
    mapped = 0x10,         // `b_dev` and `b_blocknr` are valid
    new_block = 0x20,      // a get-block routine has just allocated the block
    protected_data = 0x40, // the only copy, as of a RAM disk: never written back or freed
    unwritten = 0x80,      // a block newly taken for a file, whose bytes are not yet on their way to the disk
    allocation_map = 0x100 // says which blocks or inodes are taken, so it goes before what names them
};
FLAG_ENUM(buffer_state);

enum class buffer_ring : u16 { clean, locked, dirty, protected_data };

// Metadata is written back sooner.
enum class dirty_kind : bool { data, metadata };

// The `b_dev` of a buffer that holds no block.
inline constexpr dev_t free_buffer_device = 0xffff;

using buffer_completion = void (*)(buffer_head& buffer, bool uptodate);

struct buffer_head {
    hash_link b_hash;
    u32 b_blocknr = 0; // in units of `b_size`
    u16 b_size = 0;
    buffer_ring b_list = buffer_ring::clean; // meaningful even while it is on none
    dev_t b_dev = free_buffer_device;
    dev_t b_rdev = 0; // with `b_rsector`, where the block layer sends it
    int b_count = 0;
    flags<buffer_state> b_state;
    u32 b_flushtime = 0;                // the tick at which a dirty buffer is due
    u32 b_taken = 0;                    // of an unwritten block, `file_blocks_taken` when a file took it
    list_link b_link;                   // on an LRU ring, a free ring or the spare list
    buffer_head* b_this_page = nullptr; // a ring, in the order of offsets
    buffer_head* b_reqnext = nullptr;
    char* b_data = nullptr;
    page* b_page = nullptr;
    buffer_completion b_end_io = nullptr;
    void* b_private = nullptr;
    u32 b_rsector = 0;
    wait_queue b_wait;
    kiobuf* b_kiobuf = nullptr;

    template <typename T>
    T* data_as() const
    {
        return reinterpret_cast<T*>(b_data);
    }
};

// Pages that belong to the buffer cache. Reclaim lowers it when it frees one.
extern int buffer_pages;

inline bool buffer_uptodate(const buffer_head& buffer)
{
    return buffer.b_state.has(buffer_state::uptodate);
}

inline bool buffer_dirty(const buffer_head& buffer)
{
    return buffer.b_state.has(buffer_state::dirty);
}

inline bool buffer_locked(const buffer_head& buffer)
{
    return buffer.b_state.has(buffer_state::locked);
}

inline bool buffer_mapped(const buffer_head& buffer)
{
    return buffer.b_state.has(buffer_state::mapped);
}

// Whether its last transfer failed.
inline bool buffer_failed(const buffer_head& buffer)
{
    using enum buffer_state;
    return (buffer.b_state & (uptodate | dirty | locked | requested)) == requested;
}

// These two tell whether any of the bits was set before.
inline bool set_buffer_state(buffer_head& buffer, flags<buffer_state> bits)
{
    irq_guard guard;
    return exchange(buffer.b_state, buffer.b_state | bits).has_any(bits);
}

inline bool clear_buffer_state(buffer_head& buffer, flags<buffer_state> bits)
{
    irq_guard guard;
    return exchange(buffer.b_state, buffer.b_state.without(bits)).has_any(bits);
}

inline void mark_buffer_uptodate(buffer_head& buffer, bool uptodate = true)
{
    irq_guard guard;
    buffer.b_state.assign(buffer_state::uptodate, uptodate);
}

// How a get-block routine answers.
inline void map_buffer(buffer_head& buffer, dev_t device, u32 block, bool is_new = false)
{
    buffer.b_dev = device;
    buffer.b_blocknr = block;
    set_buffer_state(buffer, is_new ? buffer_state::mapped | buffer_state::new_block : buffer_state::mapped);
}

void __brelse(buffer_head& buffer);

// Drops a reference and, if it was the last, the block's contents with it, dirty or not.
void __bforget(buffer_head& buffer);

inline void ref_acquire(buffer_head& buffer)
{
    irq_guard guard;
    buffer.b_count++;
}

// Never sleeps.
inline void ref_release(buffer_head& buffer)
{
    __brelse(buffer);
}

inline void bforget(ref<buffer_head> buffer)
{
    if (buffer)
        __bforget(*buffer.detach());
}

// Null when the block is not cached.
ref<buffer_head> get_hash_table(dev_t device, u32 block, size_t size);

// Never null: it waits for memory, whatever signals come; buffers may take pages from the reserves. The
// contents count only if the buffer is up to date.
ref<buffer_head> getblk(dev_t device, u32 block, size_t size);

// Up to date, or null after an I/O error, and only then. The second also reads ahead, up to the end of a
// file in which the block lies at `position`.
ref<buffer_head> bread(dev_t device, u32 block, size_t size);
ref<buffer_head> breada(dev_t device, u32 block, size_t size, u32 position, u32 file_size);

// Starts I/O on buffers of one device, passing over those that are locked or need none. The block layer
// may hold the requests back until `tq_disk` runs, as it does when somebody waits.
void ll_rw_block(io_command command, span<buffer_head* const> buffers);

inline void ll_rw_block(io_command command, buffer_head& buffer)
{
    buffer_head* const only[] = {&buffer};
    ll_rw_block(command, only);
}

void __wait_on_buffer(buffer_head& buffer);

// The block layer tells of every write to the device that failed, from wherever the write ended, an
// interrupt included: the volume on it has lost what the cache held.
void note_failed_write(dev_t device);

inline void wait_on_buffer(buffer_head& buffer)
{
    if (buffer_locked(buffer))
        __wait_on_buffer(buffer);
}

// The first may sleep, when too much is dirty; the second never does.
void mark_buffer_dirty(buffer_head& buffer, dirty_kind kind = dirty_kind::data);
void __mark_buffer_dirty(buffer_head& buffer, dirty_kind kind = dirty_kind::data);
void mark_buffer_clean(buffer_head& buffer);

// Moves the buffer to the ring that its state calls for.
void refile_buffer(buffer_head& buffer);

void init_buffer(buffer_head& buffer, buffer_completion end_io, void* private_data);

// Device 0 means all. The first only starts the writes; the second waits, and gives 0 or -EIO.
void sync_dev(dev_t device);
int fsync_dev(dev_t device);

// Writes every dirty buffer of the device, and waits: 0 or -EIO. Inodes and super blocks are left as they
// are.
int write_dirty_buffers(dev_t device);

// Writes the buffer and waits for it; false when the write failed. A block of a device's own goes after
// every allocation map, as every write of metadata does.
bool write_buffer_now(buffer_head& buffer);
// Writes the sectors of the block that hold `length` bytes from `offset`, and waits: false when the write
// failed. The block stays dirty. Any part of it may reach the disk on its own only where the writer keeps
// every state of its bytes fit for the disk, as of a table of records or a directory. The part goes after
// every allocation map, as the whole block would.
bool write_buffer_part_now(buffer_head& buffer, u32 offset, u32 length);

// Starts the write of a dirty block of a device's own that may name what an allocation map marks taken,
// once the maps are on the disk. It is held from its writers meanwhile, as while it is being written, so
// it names nothing that the maps on the disk call free. Sleeps.
void write_after_maps(buffer_head& buffer);

// The fsync operation of a file system that cannot tell one file's blocks from another's.
int file_fsync(file& file, dentry& entry);

// The device's current block size.
size_t block_size_of(dev_t device);

// The size is a power of two from a sector to a page.
void set_blocksize(dev_t device, size_t size);

// 0 when the driver names no sector size.
size_t get_hardblocksize(dev_t device);

// Forgets the device's blocks that nobody holds; the dirty ones only if told to.
void __invalidate_buffers(dev_t device, bool destroy_dirty);

inline void invalidate_buffers(dev_t device)
{
    __invalidate_buffers(device, false);
}

inline void destroy_buffers(dev_t device)
{
    __invalidate_buffers(device, true);
}

// Frees the page's buffers, and drops their reference to it, unless one of them is busy.
bool try_release_page_buffers(page& page);

// Wakes kflushd, and may wait until it has made a pass.
void wake_flush_daemon(bool wait);

// Starts I/O on a locked page that belongs to no file, with one block number for every `size` bytes.
// The page is unlocked when the I/O ends; a failure sets its error flag.
int brw_page(io_command command, page& page, dev_t device, const u32* blocks, size_t size);

void show_buffer_memory();
void buffer_cache_init(unsigned long physical_pages);
