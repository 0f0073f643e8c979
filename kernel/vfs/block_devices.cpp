// Block devices as their users see them: the shared record of each device, its opening and closing, the
// media-change check, and reading and writing a device file through the buffer cache.
//
// `bd_sem` serialises opening and closing one device. The driver is looked up at the first open and
// forgotten at the last close, so a driver loaded meanwhile is found.

#include <asm/uaccess.h>
#include <kavro/block/block_device.h>
#include <kavro/core/log.h>
#include <kavro/lib/math.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/superblock.h>

namespace {

// One bdev record per device number lives in a hash, counted by reference, while a separate count
// of openers governs the driver and the cached blocks. Opens from inside the kernel carry no file
// of their own, so they are dressed up with a temporary inode, dentry and file for the driver.
// Reads and writes cut the byte range into blocks of the device's size and go through buffers:
// reads are sent in rounds, writes are left dirty unless the file is synchronous.
constexpr unsigned bdev_hash_size = 64;
constexpr size_t ring_size = 64;
// The size taken for a device whose major has no size table.
constexpr u32 unlimited_kb = 0x7fffffff;

constinit object_cache<bdev> bdev_cache;
constinit hash_chain<bdev, &bdev::bd_hash> bdev_hash[bdev_hash_size];

hash_chain<bdev, &bdev::bd_hash>& chain_of(dev_t device)
{
    // Higher bits are folded in so that the major counts as well: 0x0301 gives 769 + 12 + 0 = 781,
    // which is chain 13. The mask needs a power of two as table size.
    return bdev_hash[(device + (device >> 6) + (device >> 12)) & (bdev_hash_size - 1)];
}

bdev* find_bdev(dev_t device)
{
    for (bdev& each : chain_of(device))
        if (each.bd_dev == device)
            return &each;
    return nullptr;
}

void bdev_init_once(void* object, kmem_cache&, flags<ctor_flag>)
{
    // The slab runs this when it creates an object, not at each allocation, so a freed record must
    // go back with its semaphore released and its links unused.
    construct<bdev>(object);
}

// A stand-in for the driver, which looks only at the device number and the device record.
ref<inode> stand_in_inode(bdev& device)
{
    ref<inode> node = get_empty_inode();
    if (node) {
        node->i_rdev = device.bd_dev;
        node->i_bdev = &device;
        // The inode points at the record and so takes a reference of its own.
        ref_acquire(device);
    }
    return node;
}

int open_device(bdev& device, inode& node, file& opened)
{
    sem_guard hold(device.bd_sem);
    // The semaphore keeps two first openers from racing over the lookup.
    if (!device.bd_op)
        device.bd_op = lookup_block_major(major_of(device.bd_dev));
    if (!device.bd_op)
        return -ENODEV;
    int error = device.bd_op->open ? device.bd_op->open(node, opened) : 0;
    // Only a successful open counts. A failed first open forgets the driver again, while a failed
    // later one leaves it to those who have the device open.
    if (!error)
        device.bd_openers++;
    else if (device.bd_openers == 0)
        device.bd_op = nullptr;
    return error;
}

struct device_geometry {
    size_t block_size;
    unsigned bits;
};

device_geometry geometry_of(dev_t device)
{
    size_t size = device_entry(blksize_size, device, 0);
    if (!size)
        size = BLOCK_SIZE;
    unsigned bits = 0;
    // The shift for the block size: 1024 gives 10, 4096 gives 12. Callers mask with the size less
    // one, so it has to be a power of two.
    while ((size_t{1} << bits) < size)
        bits++;
    return {size, bits};
}

loff_t device_bytes(dev_t device)
{
    u32 kb = blk_size[major_of(device)] ? device_entry(blk_size, device, 0) : unlimited_kb;
    // Widened before the shift, as the size in bytes can exceed 32 bits.
    return static_cast<loff_t>(kb) << BLOCK_SHIFT;
}

// The table counts sectors, the result blocks: 8 sectors are 4 blocks of 1024 bytes.
unsigned read_ahead_blocks(dev_t device, size_t block_size)
{
    // NOLINTNEXTLINE(clang-analyzer-core.DivideZero): blocks are sectors or more
    return read_ahead[major_of(device)] / (block_size >> SECTOR_SHIFT);
}

// Buffers of a synchronous write, sent and awaited together.
class sync_batch : pinned {
public:
    // Whoever fills a batch must flush it before it goes out of scope, or the buffers left in it
    // would be neither written nor released.
    ~sync_batch() { bug_on(count_ != 0); }

    void add(ref<buffer_head> buffer)
    {
        // The batch takes over the reference and gives it back in flush.
        buffers_[count_++] = buffer.detach();
        if (count_ == ring_size)
            flush();
    }

    void flush()
    {
        if (!count_)
            return;
        ll_rw_block(io_command::write, span<buffer_head* const>(buffers_, count_));
        // All the writes are under way before the first wait, so the device can work on them
        // together. A buffer no longer up to date afterwards marks a failed write, and that mark
        // stays for the life of the batch.
        for (size_t i = 0; i < count_; i++) {
            wait_on_buffer(*buffers_[i]);
            if (!buffer_uptodate(*buffers_[i]))
                failed_ = true;
            __brelse(*buffers_[i]);
        }
        count_ = 0;
    }

    bool failed() const { return failed_; }

private:
    buffer_head* buffers_[ring_size];
    size_t count_ = 0;
    bool failed_ = false;
};

int block_device_close(inode& node, file&)
{
    return blkdev_put(*node.i_bdev, bdev_user::file);
}

int block_device_ioctl(inode& node, file& opened, unsigned request, unsigned long argument)
{
    bdev& device = *node.i_bdev;
    if (!device.bd_op || !device.bd_op->ioctl)
        return -EINVAL;
    return device.bd_op->ioctl(node, &opened, request, argument);
}

int block_device_fsync(file& opened, dentry&)
{
    return fsync_dev(inode_of(opened).i_rdev);
}

} // namespace

constinit const file_operations def_blk_fops = {
    .read = block_read,
    .write = block_write,
    .ioctl = block_device_ioctl,
    .open = blkdev_open,
    .release = block_device_close,
    .fsync = block_device_fsync,
};

BOOT_CODE void bdev_cache_init()
{
    if (!bdev_cache.create("bdev_cache", CACHE_LINE_ALIGN, bdev_init_once))
        panic("cannot create bdev slab cache");
}

ref<bdev> bdget(dev_t device)
{
    if (bdev* found = find_bdev(device))
        return share_ref(found);
    bdev* fresh = bdev_cache.alloc_raw(MEM_KERNEL);
    if (!fresh)
        return nullptr;
    // The allocation may have slept while another task made the record.
    if (bdev* found = find_bdev(device)) {
        bdev_cache.free(*fresh);
        return share_ref(found);
    }
    // The fields are set by hand because the constructor does not run again for a reused object.
    // The initial count of 1 belongs to the reference returned.
    fresh->bd_count = 1;
    fresh->bd_dev = device;
    fresh->bd_op = nullptr;
    fresh->bd_openers = 0;
    chain_of(device).push_front(*fresh);
    return adopt_ref(fresh);
}

void bdev_put(bdev& device)
{
    bool last;
    {
        // Decrement and test must not be split by an interrupt, or two releases could both miss,
        // or both see, the last reference.
        irq_guard guard;
        last = --device.bd_count == 0;
    }
    if (!last)
        return;
    // An opener must hold a reference, so a record without references cannot still be open.
    bug_on(device.bd_openers != 0);
    hash_chain<bdev, &bdev::bd_hash>::remove(device);
    bdev_cache.free(device);
}

int blkdev_get(bdev& device, flags<file_mode> mode, unsigned open_flags, bdev_user)
{
    ref<inode> node = stand_in_inode(device);
    if (!node)
        return -ENOMEM;
    // The dentry and file live on this stack and the inode is released on return, so a driver's
    // open must not keep pointers to them.
    dentry entry;
    entry.d_inode = node.get();
    file opened;
    opened.f_dentry = &entry;
    opened.f_flags = open_flags;
    opened.f_mode = mode;
    return open_device(device, *node, opened);
}

int blkdev_open(inode& node, file& opened)
{
    if (!node.i_bdev)
        return -ENOMEM;
    return open_device(*node.i_bdev, node, opened);
}

int blkdev_put(bdev& device, bdev_user user)
{
    sem_guard hold(device.bd_sem);
    // Dirty blocks are written while the device is still open, before the last close throws the
    // cached ones away.
    if (user == bdev_user::file || user == bdev_user::filesystem)
        fsync_dev(device.bd_dev);
    if (--device.bd_openers == 0)
        invalidate_buffers(device.bd_dev);
    int result = 0;
    // The driver's release runs at each close, not just the last, and needs the operations; that
    // is why they are forgotten only afterwards.
    if (device.bd_op && device.bd_op->release) {
        ref<inode> node = stand_in_inode(device);
        result = node ? device.bd_op->release(*node, nullptr) : -ENOMEM;
    }
    if (device.bd_openers == 0)
        device.bd_op = nullptr;
    return result;
}

int ioctl_by_bdev(bdev& device, unsigned request, unsigned long argument)
{
    if (!device.bd_op || !device.bd_op->ioctl)
        return -EINVAL;
    ref<inode> node = stand_in_inode(device);
    if (!node)
        return -ENOMEM;
    // The argument points into kernel memory, which the driver's user-copy routines would
    // otherwise refuse.
    kernel_access_guard kernel_arguments;
    return device.bd_op->ioctl(*node, nullptr, request, argument);
}

bool check_disk_change(dev_t device)
{
    unsigned major = major_of(device);
    if (major >= reserved_block_major)
        return false;
    const bdev_operations* driver = lookup_block_major(major);
    if (!driver || !driver->check_media_change || !driver->check_media_change(device))
        return false;
    printk(KERN_DEBUG "VFS: Disk change detected on device %s\n", bdevname(device));
    // Inodes go first and buffers next, so that nothing cached from the old medium is left when
    // the driver looks at the new one. Busy inodes are only logged, and the change is still
    // reported.
    if (superblock* sb = get_super(device))
        if (invalidate_inodes(*sb))
            printk("VFS: busy inodes on changed media.\n");
    destroy_buffers(device);
    if (driver->revalidate)
        driver->revalidate(device);
    return true;
}

ssize_t block_read(file& opened, user_ptr<char> buffer, size_t count, loff_t& position)
{
    dev_t device = inode_of(opened).i_rdev;
    auto [block_size, bits] = geometry_of(device);
    loff_t size = device_bytes(device);
    if (position >= size)
        return 0;
    // Capped at the end of the device and at 0x7fffffff, so that the byte count fits the signed
    // result.
    size_t left = static_cast<size_t>(min<loff_t>(min<loff_t>(size - position, 0x7fffffff), count));
    if (left == 0)
        return 0;

    u32 block = static_cast<u32>(position >> bits);
    size_t offset = position & (block_size - 1);
    // Rounded up to cover the last partial block. With 1024-byte blocks, 3000 bytes at position
    // 5000 start in block 4 at offset 904, and (3000 + 904 + 1023) >> 10 gives 4 blocks, 4 to 7.
    u32 blocks = static_cast<u32>((left + offset + block_size - 1) >> bits);
    // Read-ahead waits until an earlier transfer through this file has succeeded. The extra blocks
    // are read into the cache but not copied.
    if (opened.f_ra_seen)
        blocks = max(blocks, read_ahead_blocks(device, block_size));
    // Rounded down, so a tail shorter than a block cannot be read.
    u32 end_block = static_cast<u32>(size >> bits);
    if (block >= end_block)
        return 0;
    blocks = min(blocks, end_block - block);

    size_t done = 0;
    bool failed = false;
    while (blocks && left && !failed) {
        // Fill the ring: stop after a cached block unless some block of this round must be read.
        buffer_head* ring[ring_size];
        buffer_head* wanted[ring_size];
        size_t filled = 0, reading = 0;
        while (blocks && filled < ring_size) {
            ref<buffer_head> got = getblk(device, block, block_size);
            if (!got) {
                failed = true;
                break;
            }
            block++;
            blocks--;
            bool cached = buffer_uptodate(*got);
            buffer_head* raw = got.detach();
            ring[filled++] = raw;
            // A cached block at the start makes a round of its own and is copied at once. After a
            // missing one the round goes on to 64 blocks, and cached ones are then kept in the
            // ring for their order but not read again.
            if (!cached)
                wanted[reading++] = raw;
            else if (reading == 0)
                break;
        }
        if (reading)
            ll_rw_block(io_command::read, span<buffer_head* const>(wanted, reading));

        for (size_t i = 0; i < filled; i++) {
            // Adopting comes before the test, so a block that is skipped still gives its reference
            // back.
            ref<buffer_head> held = adopt_ref(ring[i]);
            if (!left || failed)
                continue;
            wait_on_buffer(*held);
            if (!buffer_uptodate(*held)) {
                failed = true;
                continue;
            }
            size_t piece = min(left, block_size - offset);
            size_t missed = copy_to_user(buffer + done, held->b_data + offset, piece);
            // A copy that faults midway still counts the bytes that arrived.
            done += piece - missed;
            position += piece - missed;
            left -= piece - missed;
            // Only the first block can start in its middle.
            offset = 0;
            if (missed) {
                failed = true;
                if (!done)
                    return -EFAULT;
            }
        }
    }
    // An error is reported only if nothing was copied; otherwise the caller gets the short count.
    if (!done)
        return failed ? -EIO : 0;
    opened.f_ra_seen = 1;
    return static_cast<ssize_t>(done);
}

namespace {

// Reads a block about to be written in part, with some of those behind it when read-ahead is on.
bool read_for_partial_write(file& opened, dev_t device, u32 block, size_t block_size, u32 end_block,
                            ref<buffer_head>& buffer)
{
    // Half the reading distance, between 1 and 64 blocks and not past the end. With 8 sectors and
    // 1024-byte blocks that is 2: the wanted block and the next. The caller has checked that the
    // block lies before the end, so the count stays at least 1.
    u32 ahead = opened.f_ra_seen ? read_ahead_blocks(device, block_size) / 2 : 0;
    u32 count = clamp<u32>(ahead, 1, ring_size);
    count = min(count, end_block - block);
    buffer_head* list[ring_size];
    list[0] = buffer.get();
    size_t listed = 1;
    for (u32 i = 1; i < count; i++) {
        ref<buffer_head> next = getblk(device, block + i, block_size);
        if (!next)
            break;
        if (buffer_uptodate(*next))
            continue;
        list[listed++] = next.detach();
    }
    ll_rw_block(io_command::read, span<buffer_head* const>(list, listed));
    // Entry 0 was only borrowed and stays with the caller. The others are released without
    // waiting, since their data is merely wanted in the cache later.
    for (size_t i = 1; i < listed; i++)
        __brelse(*list[i]);
    wait_on_buffer(*buffer);
    return buffer_uptodate(*buffer);
}

} // namespace

ssize_t block_write(file& opened, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    dev_t device = inode_of(opened).i_rdev;
    if (is_read_only(device))
        return -EPERM;
    auto [block_size, bits] = geometry_of(device);
    // The size in blocks: 1000 units of 1024 bytes make 250 blocks of 4096.
    u32 end_block =
        blk_size[major_of(device)]
            ? static_cast<u32>(static_cast<loff_t>(device_entry(blk_size, device, 0)) << BLOCK_SHIFT >> bits)
            : 0x7fffffff;
    bool synchronous = opened.f_flags & O_SYNC;
    sync_batch batch;
    size_t written = 0;
    int error = 0;

    while (count) {
        u32 block = static_cast<u32>(position >> bits);
        size_t offset = position & (block_size - 1);
        if (block >= end_block) {
            error = -ENOSPC;
            break;
        }
        size_t piece = min(block_size - offset, count);
        // A bad source must be found before the buffer is touched.
        char probe;
        // The first and last byte are enough as long as a piece touches at most two pages.
        if (get_user(probe, buffer + written) || get_user(probe, buffer + (written + piece - 1))) {
            error = -EFAULT;
            break;
        }
        ref<buffer_head> target = getblk(device, block, block_size);
        if (!target) {
            error = -EIO;
            break;
        }
        if (!buffer_uptodate(*target)) {
            // A block replaced whole needs no read, but one already under way must finish first or
            // it would overwrite the new data.
            if (piece == block_size)
                wait_on_buffer(*target);
            else if (!read_for_partial_write(opened, device, block, block_size, end_block, target)) {
                error = -EIO;
                break;
            }
        }
        if (copy_from_user(target->b_data + offset, buffer + written, piece)) {
            // Paged out again since the probe: what was copied is lost, so the block must be read anew.
            mark_buffer_uptodate(*target, false);
            error = -EFAULT;
            break;
        }
        {
            irq_guard guard;
            mark_buffer_uptodate(*target);
        }
        // The data reaches the device later, unless the batch below sends it.
        mark_buffer_dirty(*target);
        position += piece;
        written += piece;
        count -= piece;
        if (synchronous)
            batch.add(move(target));
        // A failure shows only after a full batch has been sent, so up to 64 blocks may be copied
        // before the loop stops.
        if (batch.failed())
            break;
    }
    // Sends the last, partly filled batch; it must run on every way out of the loop, which is why
    // errors break and do not return.
    batch.flush();
    opened.f_ra_seen = 1;
    // A failed synchronous write outranks the byte count, whereas the other errors are reported
    // only if nothing was written.
    if (batch.failed())
        return -EIO;
    return written ? static_cast<ssize_t>(written) : error;
}
