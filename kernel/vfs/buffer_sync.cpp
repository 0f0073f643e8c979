// All the buffers of a device at once: writing them, forgetting them, and changing their size.
//
// The rings may change whenever a walk sleeps, so it then starts again. Whatever writes buffers on the
// cache's own account writes the blocks that a device's files have newly taken before its metadata, and
// every write of metadata goes after the allocation maps.

#include "buffer_internal.h"

#include <kavro/block/block_device.h>
#include <kavro/core/log.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/superblock.h>
#include <kavro/vfs/syscalls.h>

namespace {

// A buffer in the hash holds a block of the device itself; the others lie in the pages of files.
bool holds_metadata(const buffer_head& buffer)
{
    return buffer.b_hash.linked();
}

// A waiting sync makes three passes at most, so that a busy writer cannot keep it going for ever.
class sync_pass {
public:
    enum step { start_writes, finish_and_write, finish };

    sync_pass(step which, bool report_failures) : step_(which), report_failures_(report_failures) {}

    void run(dev_t device)
    {
        for (buffer_ring ring : (buffer_ring[]){buffer_ring::dirty, buffer_ring::locked})
            walk_ring(ring_of(ring), device, [this](buffer_head& buffer) { return visit(buffer); });
    }

    bool unfinished = false;
    bool failed = false;

private:
    bool visit(buffer_head& buffer)
    {
        if (buffer_locked(buffer)) {
            if (step_ == start_writes) {
                unfinished = true;
                return false;
            }
            __wait_on_buffer(buffer);
            return true;
        }
        if (buffer_dirty(buffer)) {
            if (step_ == finish || (postponed_ && holds_metadata(buffer)))
                return false;
            // Once metadata had to wait for busy writers, the rest of it waits too, for this pass. A caller
            // who waits for the device's buffers is owed them all, so its second pass writes metadata even
            // while writers still dirty pages; failing the call for their sake would report a fault that
            // did not happen.
            auto busy = step_ == start_writes ? busy_writers::postpone : busy_writers::overtake;
            postponed_ |= !write_unheld_buffer(buffer, busy);
            unfinished = true;
            return true;
        }
        // A failure stays on its ring until somebody who can report it comes by.
        if (buffer_failed(buffer) && !report_failures_)
            return false;
        failed |= buffer_failed(buffer);
        refile_buffer(buffer);
        return false;
    }

    step step_;
    bool report_failures_;
    bool postponed_ = false;
};

void start_dirty_buffers(dev_t device)
{
    sync_pass(sync_pass::start_writes, false).run(device);
}

// Gives `act` each buffer of the device that `matches`, once its I/O has ended.
template <typename Test, typename Action>
void for_each_idle_buffer(dev_t device, Test matches, Action act)
{
    auto visit = [&](buffer_head& buffer) {
        if (buffer.b_dev != device || !matches(buffer))
            return false;
        if (buffer_locked(buffer)) {
            __wait_on_buffer(buffer);
            return true;
        }
        act(buffer);
        return false;
    };
    for (bool slept = true; exchange(slept, false);)
        for (lru_ring& ring : buffer_lru)
            slept |= walk_ring(ring, device, visit);
}

// A buffer that is not hashed lies in a file's or a swapped page, whose memory is not the cache's to reuse.
void discard_buffer(buffer_head& buffer)
{
    if (buffer.b_hash.linked())
        buffer_to_free_list(buffer);
    else
        mark_buffer_clean(buffer);
}

bool is_protected(const buffer_head& buffer)
{
    return buffer.b_state.has(buffer_state::protected_data);
}

void drop_for_new_size(buffer_head& buffer, const void* caller)
{
    if (buffer.b_count == 0) {
        if (buffer_dirty(buffer))
            printk(KERN_WARNING "set_blocksize: dev %s buffer_dirty %u size %hu\n", kdevname(buffer.b_dev),
                   buffer.b_blocknr, buffer.b_size);
        return discard_buffer(buffer);
    }
    mark_buffer_clean(buffer);
    mark_buffer_uptodate(buffer, false);
    printk(KERN_WARNING "set_blocksize: b_count %d, dev %s, block %u, from %p\n", buffer.b_count,
           bdevname(buffer.b_dev), buffer.b_blocknr, caller);
}

bool is_file_page_of(const buffer_head& buffer, dev_t device)
{
    return buffer.b_dev == device && !holds_metadata(buffer);
}

// Waits until no file page of the device is on its way to the disk. The queue may reorder what it is
// given, so a write that began earlier may still end after the metadata's.
void wait_for_file_pages_in_flight(dev_t device)
{
    auto wait = [&](buffer_head& buffer) {
        if (!is_file_page_of(buffer, device) || !buffer_locked(buffer))
            return false;
        ref<buffer_head> held = share_ref(&buffer);
        __wait_on_buffer(buffer);
        return true;
    };
    for (buffer_ring ring : (buffer_ring[]){buffer_ring::locked, buffer_ring::dirty})
        walk_ring(ring_of(ring), device, wait);
}

// A block that a file has just taken, which metadata may already name while the disk holds whatever it
// held there. A block rewritten in place holds the file's earlier bytes meanwhile, which is no harm.
bool is_new_file_block_of(const buffer_head& buffer, dev_t device)
{
    return is_file_page_of(buffer, device) && buffer.b_state.has(buffer_state::unwritten) &&
           buffer_dirty(buffer) && buffer_uptodate(buffer);
}

// Taken no later than `file_blocks_taken` said `taken`.
bool taken_by(const buffer_head& buffer, u32 taken)
{
    return static_cast<s32>(buffer.b_taken - taken) <= 0;
}

// Writes the dirty buffers that `wanted` picks, a batch at a time, and waits for each batch before it
// gathers the next; at most `rounds` batches. `wanted` is told how many the batch holds so far.
template <size_t batch_size, typename Wanted>
void write_in_batches(size_t rounds, Wanted wanted)
{
    while (rounds--) {
        ref<buffer_head> held[batch_size];
        buffer_head* batch[batch_size];
        size_t count = 0;
        for (buffer_head& each : ring_of(buffer_ring::dirty).buffers) {
            if (buffer_locked(each) || !wanted(each, count))
                continue;
            held[count] = share_ref(&each);
            batch[count] = &each;
            if (++count == batch_size)
                break;
        }
        if (count == 0)
            return;
        ll_rw_block(io_command::write, span<buffer_head* const>(batch, count));
        for (size_t i = 0; i < count; i++)
            wait_on_buffer(*held[i]);
    }
}

// How far the writing of a device's file pages goes before its metadata.
enum class pages_before_metadata {
    chased,     // also those that writers take meanwhile, for a while
    taken,      // those taken already, and the metadata waits while writers have taken more
    held_alone, // those taken already, all that a block held from writers that leave it alone can name
};

// A file system's metadata names what lies in its files' pages, and never the other way round: before
// the cache writes a device's metadata on its own, it writes the blocks that the device's files had newly
// taken, and waits for them and for the file pages already on their way. The rounds are bounded, so that
// writers who take blocks as fast as they go cannot hold it for ever: false when some are left that the
// block may name, and the metadata must wait.
bool write_file_pages_of(dev_t device, pages_before_metadata how = pages_before_metadata::chased)
{
    // A device found settled stays so until a file's buffer changes: a run of metadata writes then looks
    // at the rings once, not once a buffer.
    static dev_t settled_device = 0;
    static u32 settled_at = 0;
    if (settled_device == device && settled_at == file_buffers_changed)
        return true;
    u32 taken = file_blocks_taken;
    auto due = [&](const buffer_head& each) {
        return is_new_file_block_of(each, device) &&
               (how == pages_before_metadata::chased || taken_by(each, taken));
    };
    constexpr size_t batch_size = 32;
    lru_ring& dirty = ring_of(buffer_ring::dirty);
    write_in_batches<batch_size>(dirty.bytes / SECTOR_SIZE / batch_size + 1,
                                 [&](const buffer_head& each, size_t) { return due(each); });
    u32 seen = file_buffers_changed;
    wait_for_file_pages_in_flight(device);
    bool settled = true;
    for (buffer_head& each : dirty.buffers) {
        if (!is_new_file_block_of(each, device))
            continue;
        if (how != pages_before_metadata::held_alone || taken_by(each, taken))
            return false;
        settled = false;
    }
    if (settled) {
        settled_device = device;
        settled_at = seen;
    }
    return true;
}

bool is_allocation_map(const buffer_head& buffer)
{
    return buffer.b_state.has(buffer_state::allocation_map);
}

// `map_dirtyings` as it was when the last writing of all the maps began.
u32 maps_written_at;

bool maps_may_be_unwritten()
{
    return map_dirtyings != maps_written_at;
}

// Writes every dirty allocation map, of every device, and waits for them. A write already under way may
// have begun before the latest bits were set, so it is waited for, and the map written again if it changed.
// Each round writes the maps of one device. The rounds are bounded, so that allocators cannot keep it going.
void write_allocation_maps()
{
    u32 starting = map_dirtyings;
    size_t dirty_maps = 0;
    for (buffer_head& each : ring_of(buffer_ring::dirty).buffers)
        dirty_maps += is_allocation_map(each);
    auto wait_if_locked = [](buffer_head& each) {
        if (!is_allocation_map(each) || !buffer_locked(each))
            return false;
        ref<buffer_head> held = share_ref(&each);
        __wait_on_buffer(each);
        return true;
    };
    for (buffer_ring ring : (buffer_ring[]){buffer_ring::locked, buffer_ring::dirty})
        walk_ring(ring_of(ring), 0, wait_if_locked);

    // Each batch holds the maps of one device.
    dev_t device = 0;
    constexpr size_t maps_a_batch = 16;
    write_in_batches<maps_a_batch>(dirty_maps + 1, [&](const buffer_head& each, size_t gathered) {
        if (!is_allocation_map(each) || !buffer_dirty(each) || (gathered && each.b_dev != device))
            return false;
        device = each.b_dev;
        return true;
    });
    maps_written_at = starting;
}

// Keeps a block from its writers as a write of it does, without writing it: false when it is being
// written already.
bool hold_from_writers(buffer_head& buffer)
{
    return !set_buffer_state(buffer, buffer_state::locked);
}

void release_from_writers(buffer_head& buffer)
{
    clear_buffer_state(buffer, buffer_state::locked);
    if (buffer.b_wait.has_sleepers())
        wake_queue(buffer.b_wait);
}

// Whether the block may name what a map marks taken, and must be held while the maps go first.
bool must_follow_maps(const buffer_head& buffer)
{
    return holds_metadata(buffer) && buffer_dirty(buffer) && !is_allocation_map(buffer) &&
           maps_may_be_unwritten();
}

} // namespace

bool write_unheld_buffer(buffer_head& buffer, busy_writers busy)
{
    ref<buffer_head> held = share_ref(&buffer);
    if (!holds_metadata(buffer)) {
        ll_rw_block(io_command::write, *held);
        return true;
    }
    // Held, the block names nothing new while its device's file pages and then the maps are written; and
    // nothing sleeps between the last look at the pages and the start of the write.
    bool holding = !is_allocation_map(buffer) && hold_from_writers(buffer);
    auto how = busy == busy_writers::postpone ? pages_before_metadata::taken : pages_before_metadata::chased;
    if (holding && busy != busy_writers::postpone && volume_leaves_held_blocks(buffer.b_dev))
        how = pages_before_metadata::held_alone;
    if (!write_file_pages_of(buffer.b_dev, how) && busy != busy_writers::overtake) {
        if (holding)
            release_from_writers(buffer);
        if (buffer_dirty(buffer) && !buffer_locked(buffer))
            postpone_write(buffer);
        return false;
    }
    if (holding) {
        if (maps_may_be_unwritten())
            write_allocation_maps();
        release_from_writers(buffer);
    }
    ll_rw_block(io_command::write, *held);
    return true;
}

void write_maps_first(buffer_head& buffer)
{
    if (must_follow_maps(buffer) && hold_from_writers(buffer)) {
        write_allocation_maps();
        release_from_writers(buffer);
    }
}

void write_after_maps(buffer_head& buffer)
{
    write_maps_first(buffer);
    ll_rw_block(io_command::write, buffer);
}

bool write_buffer_now(buffer_head& buffer)
{
    // A write already under way may have taken the bytes before they changed.
    wait_on_buffer(buffer);
    write_after_maps(buffer);
    wait_on_buffer(buffer);
    return !buffer_failed(buffer);
}

int write_dirty_buffers(dev_t device)
{
    int error = 0;
    for (auto step :
         (sync_pass::step[]){sync_pass::start_writes, sync_pass::finish_and_write, sync_pass::finish}) {
        sync_pass pass(step, true);
        pass.run(device);
        if (pass.failed)
            error = -EIO;
        if (!pass.unfinished)
            break;
    }
    return error;
}

void sync_dev(dev_t device)
{
    write_dirty_supers(device);
    sync_device_inodes(device);
    start_dirty_buffers(device);
}

int fsync_dev(dev_t device)
{
    start_dirty_buffers(device);
    write_dirty_supers(device);
    sync_device_inodes(device);
    int error = write_dirty_buffers(device);
    // A failed buffer tells only the pass that meets it; the volume remembers for every later one.
    return volume_lost_writes(device) ? -EIO : error;
}

int file_fsync(file&, dentry& entry)
{
    inode& node = *entry.d_inode;
    write_inode_now(node);
    superblock& sb = *node.i_sb;
    wait_on_super(sb);
    if (sb.s_op && sb.s_op->write_super)
        sb.s_op->write_super(sb);
    int error = write_dirty_buffers(node.i_dev);
    return volume_lost_writes(node.i_dev) ? -EIO : error;
}

long sys_sync()
{
    return fsync_dev(0);
}

long sys_fsync(unsigned fd)
{
    ref<file> synced = get_file_ref(fd);
    if (!synced || !has_inode(*synced))
        return -EBADF;
    auto fsync = operation_of(*synced, &file_operations::fsync);
    if (!fsync)
        return -EINVAL;
    sem_guard guard(inode_of(*synced).i_sem);
    return fsync(*synced, *synced->f_dentry);
}

long sys_fdatasync(unsigned fd)
{
    return sys_fsync(fd);
}

size_t block_size_of(dev_t device)
{
    size_t size = device_entry(blksize_size, device, 0);
    return size ? size : BLOCK_SIZE;
}

size_t get_hardblocksize(dev_t device)
{
    return device_entry(hardsect_size, device, 0);
}

void set_blocksize(dev_t device, size_t size)
{
    if (!blksize_size[major_of(device)])
        return;
    if (!is_power_of_two(size) || size < SECTOR_SIZE || size > PAGE_SIZE)
        panic("Invalid blocksize passed to set_blocksize");
    bool changes = size != block_size_of(device);
    if (changes)
        write_dirty_buffers(device);

    // The driver may have gone while this slept.
    if (int* sizes = blksize_size[major_of(device)])
        sizes[minor_of(device)] = size;
    if (!changes)
        return;
    const void* caller = __builtin_return_address(0);
    for_each_idle_buffer(
        device, [&](buffer_head& buffer) { return buffer.b_size != size && !is_protected(buffer); },
        [&](buffer_head& buffer) { drop_for_new_size(buffer, caller); });
}

void __invalidate_buffers(dev_t device, bool destroy_dirty)
{
    for_each_idle_buffer(
        device, [](buffer_head&) { return true; },
        [&](buffer_head& buffer) {
            bool only_copy = buffer_dirty(buffer) || is_protected(buffer);
            if (buffer.b_count == 0 && (destroy_dirty || !only_copy))
                discard_buffer(buffer);
        });
}
