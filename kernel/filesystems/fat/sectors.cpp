// Sector buffers of FAT volumes, and the table of compressed-volume formats.
//
// The rest of the FAT code sees only 512-byte sectors. On a volume whose device blocks are larger, a
// sector is a wrapper whose data points into the device block that holds it; the wrapper keeps that
// block's buffer in `b_private`.

#include "fat.h"

#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_cache.h>
#include <kavro/memory/slab.h>

namespace {

// The table has three slots, and a null entry marks a free one. The use count at the same index
// tells how many users hold that format; unregistering is refused while it is not zero. Removal
// can leave a gap between taken slots, so each walk over the table tests for null.
constexpr int cvf_slots = 3;
const cvf_format* cvf_format_table[cvf_slots];
int cvf_version_use_count[cvf_slots];

// Detaching hands the buffer's reference to the caller, who gives it back through plain_release. A
// failed read comes out as null.
buffer_head* plain_read(superblock& sb, u32 sector)
{
    return bread(sb.s_dev, sector, SECTOR_SIZE).detach();
}

// Nothing is read here, so the bytes may be stale until the caller has filled the sector and
// marked it up to date.
buffer_head* plain_get(superblock& sb, u32 sector)
{
    return getblk(sb.s_dev, sector, SECTOR_SIZE).detach();
}

void plain_release(superblock&, buffer_head* buffer)
{
    if (buffer)
        __brelse(*buffer);
}

void plain_mark_dirty(superblock&, buffer_head& buffer, dirty_kind kind)
{
    mark_buffer_dirty(buffer, kind);
}

void plain_set_uptodate(superblock&, buffer_head& buffer, bool uptodate)
{
    mark_buffer_uptodate(buffer, uptodate);
}

bool plain_is_uptodate(superblock&, buffer_head& buffer)
{
    return buffer_uptodate(buffer);
}

void plain_submit(superblock&, io_command command, int count, buffer_head** buffers)
{
    ll_rw_block(command, span<buffer_head* const>(buffers, static_cast<size_t>(count)));
}

// Valid for wrappers made by big_read alone; a buffer of the plain format does not keep a device
// block in that field.
buffer_head& device_block(buffer_head& wrapper)
{
    return *static_cast<buffer_head*>(wrapper.b_private);
}

// The callers take a missing sector for a failed read of the disk, so a wrapper is waited for as the
// buffer cache waits for its buffers: neither a signal nor a shortage ends the wait.
buffer_head* new_wrapper()
{
    for (;;) {
        if (void* memory = kmalloc_zeroed(sizeof(buffer_head), MEM_KERNEL))
            return construct<buffer_head>(memory);
        // Buffers the daemon writes back can be reclaimed, and yielding gives it the processor to
        // do so before the next try. The caller must therefore be able to sleep.
        wake_flush_daemon(true);
        yield_processor();
    }
}

// Each call makes a wrapper of its own, but two wrappers of one sector point at the same bytes, so
// a change through one shows in the other.
buffer_head* big_read(superblock& sb, u32 sector)
{
    u32 per_block = sb.s_blocksize >> SECTOR_SHIFT;
    ref<buffer_head> block = bread(sb.s_dev, sector / per_block, sb.s_blocksize);
    if (!block)
        return nullptr;
    buffer_head* wrapper = new_wrapper();
    // With device blocks of 2048 bytes there are 4 sectors to a block: sector 10 lies in block 2,
    // at offset (10 % 4) * 512 = 1024.
    wrapper->b_data = block->b_data + (sector % per_block) * SECTOR_SIZE;
    wrapper->b_blocknr = sector;
    wrapper->b_size = SECTOR_SIZE;
    // The block's reference moves into the wrapper, which keeps the data pointer valid until
    // big_release drops it.
    wrapper->b_private = block.detach();
    return wrapper;
}

void big_release(superblock&, buffer_head* wrapper)
{
    if (!wrapper)
        return;
    // The block is released first because the pointer to it is in the wrapper. The destructor is
    // then called by hand, as the wrapper was constructed in memory from kmalloc.
    __brelse(device_block(*wrapper));
    wrapper->~buffer_head();
    kfree(wrapper);
}

// The state is kept on the device block, not the wrapper, so dirtying one sector gets its
// neighbours in the block written as well.
void big_mark_dirty(superblock&, buffer_head& wrapper, dirty_kind kind)
{
    mark_buffer_dirty(device_block(wrapper), kind);
}

void big_set_uptodate(superblock&, buffer_head& wrapper, bool uptodate)
{
    mark_buffer_uptodate(device_block(wrapper), uptodate);
}

bool big_is_uptodate(superblock&, buffer_head& wrapper)
{
    return buffer_uptodate(device_block(wrapper));
}

// A wrapper is not a buffer of the cache, so the block layer is given the device blocks behind the
// wrappers.
void big_submit(superblock&, io_command command, int count, buffer_head** buffers)
{
    buffer_head* blocks[32];
    int n = 0;
    for (int i = 0; i < count && n < 32; i++)
        blocks[n++] = &device_block(*buffers[i]);
    ll_rw_block(command, span<buffer_head* const>(blocks, static_cast<size_t>(n)));
}

const cvf_format& format_of(superblock& sb)
{
    return *fat_sb(sb).cvf_format;
}

// A sector of a volume of big device blocks is written and waited for as the block that holds it.
buffer_head& io_buffer(superblock& sb, buffer_head& sector)
{
    // The choice goes by the address of the format, not by the block size: a sector of any other
    // format is waited for as the buffer it is.
    return &format_of(sb) == &big_blocks_format ? device_block(sector) : sector;
}

} // namespace

constinit const cvf_format plain_format = {
    .version_id = 0,
    .version_text = "plain",
    .read_sector = plain_read,
    .get_sector = plain_get,
    .release = plain_release,
    .mark_dirty = plain_mark_dirty,
    .set_uptodate = plain_set_uptodate,
    .is_uptodate = plain_is_uptodate,
    .submit = plain_submit,
    .fat_access = default_fat_access,
    .bmap = default_fat_bmap,
    .file_read = generic_file_read,
    .file_write = default_fat_file_write,
};

// A sector got without reading is the same as one read: the device block holds other sectors too.
constinit const cvf_format big_blocks_format = {
    .version_id = 0,
    .version_text = "big_blocks",
    .read_sector = big_read,
    .get_sector = big_read,
    .release = big_release,
    .mark_dirty = big_mark_dirty,
    .set_uptodate = big_set_uptodate,
    .is_uptodate = big_is_uptodate,
    .submit = big_submit,
    .fat_access = default_fat_access,
    .bmap = default_fat_bmap,
    .file_read = generic_file_read,
    .file_write = default_fat_file_write,
};

sector_ref& sector_ref::operator=(sector_ref&& other)
{
    if (this != &other) {
        // The old buffer must go while sb_ still names its own volume, since the release goes
        // through that volume's format. Without the self-test above, a move onto itself would
        // release the buffer it is meant to keep.
        reset();
        sb_ = other.sb_;
        buffer_ = exchange(other.buffer_, nullptr);
    }
    return *this;
}

void sector_ref::reset()
{
    // The pointer is cleared before the release runs, so a second reset finds nothing to release.
    if (buffer_)
        fat_brelse(*sb_, exchange(buffer_, nullptr));
}

// The reference must hold a buffer: unlike reset, this does not test for null.
void sector_ref::mark_dirty()
{
    fat_mark_buffer_dirty(*sb_, *buffer_);
}

sector_ref fat_sector_read(superblock& sb, u32 sector)
{
    return {sb, format_of(sb).read_sector(sb, sector)};
}

sector_ref fat_sector_read_ahead(superblock& sb, u32 sector, u32 end)
{
    // Device blocks larger than a sector are read whole already.
    if (&format_of(sb) != &plain_format)
        return fat_sector_read(sb, sector);
    return {sb, breada(sb.s_dev, sector, SECTOR_SIZE, sector * SECTOR_SIZE, end * SECTOR_SIZE).detach()};
}

sector_ref fat_sector_get(superblock& sb, u32 sector)
{
    return {sb, format_of(sb).get_sector(sb, sector)};
}

void fat_brelse(superblock& sb, buffer_head* buffer)
{
    if (buffer)
        format_of(sb).release(sb, buffer);
}

void fat_mark_buffer_dirty(superblock& sb, buffer_head& buffer)
{
    format_of(sb).mark_dirty(sb, buffer, dirty_kind::metadata);
}

void fat_sector_set_uptodate(superblock& sb, buffer_head& buffer, bool uptodate)
{
    format_of(sb).set_uptodate(sb, buffer, uptodate);
}

bool fat_sector_is_uptodate(superblock& sb, buffer_head& buffer)
{
    return format_of(sb).is_uptodate(sb, buffer);
}

void fat_sector_submit(superblock& sb, io_command command, int count, buffer_head** buffers)
{
    format_of(sb).submit(sb, command, count, buffers);
}

void fat_wait_on_sector(superblock& sb, buffer_head& sector)
{
    wait_on_buffer(io_buffer(sb, sector));
}

int fat_write_sectors_now(superblock& sb, buffer_head** sectors, int count)
{
    // The block layer passes over a buffer that is being written already: wait for that write first.
    for (int i = 0; i < count; i++)
        wait_on_buffer(io_buffer(sb, *sectors[i]));
    fat_sector_submit(sb, io_command::write, count, sectors);
    int error = 0;
    // The loop goes on after a failure, so that on return none of the writes is still being waited
    // for; one failed sector is enough for -EIO.
    for (int i = 0; i < count; i++) {
        buffer_head& written = io_buffer(sb, *sectors[i]);
        wait_on_buffer(written);
        if (buffer_failed(written))
            error = -EIO;
    }
    return error;
}

int fat_access(superblock& sb, u32 cluster, int value)
{
    return format_of(sb).fat_access(sb, cluster, value);
}

u32 fat_bmap(inode& node, u32 sector, int& error)
{
    return format_of(*node.i_sb).bmap(node, sector, error);
}

ssize_t fat_file_read(file& file, user_ptr<char> buffer, size_t count, loff_t& position)
{
    return format_of(*inode_of(file).i_sb).file_read(file, buffer, count, position);
}

// The file operations of regular files lead here; both formats defined above pass the write on to
// default_fat_file_write.
ssize_t fat_file_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    return format_of(*inode_of(file).i_sb).file_write(file, buffer, count, position);
}

int register_cvf_format(const cvf_format* format)
{
    int free_slot = -1;
    // The lowest free slot wins: with 0 and 2 taken, the new format goes into 1.
    for (int i = 0; i < cvf_slots && free_slot < 0; i++)
        if (!cvf_format_table[i])
            free_slot = i;
    if (free_slot < 0) {
        printk("register_cvf_format: too many formats\n");
        return -1;
    }
    // Version ids must be unique, because unregistering and the dropping of a use find their slot
    // by id. The format is stored by pointer and must outlive its registration.
    for (const cvf_format* registered : cvf_format_table) {
        if (registered && registered->version_id == format->version_id) {
            printk("register_cvf_format: version %d already registered\n", format->version_id);
            return -1;
        }
    }
    cvf_format_table[free_slot] = format;
    cvf_version_use_count[free_slot] = 0;
    printk("CVF format %s (version id %d) successfully registered.\n", format->version_text,
           format->version_id);
    return 0;
}

int unregister_cvf_format(const cvf_format* format)
{
    for (int i = 0; i < cvf_slots; i++) {
        // The match is by version id, so a different object with the same id removes the entry
        // too.
        if (cvf_format_table[i] && cvf_format_table[i]->version_id == format->version_id) {
            if (cvf_version_use_count[i]) {
                printk("unregister_cvf_format: format %d in use, cannot remove!\n", format->version_id);
                return -1;
            }
            printk("CVF format %s (version id %d) successfully unregistered.\n", format->version_text,
                   format->version_id);
            cvf_format_table[i] = nullptr;
            return 0;
        }
    }
    printk("unregister_cvf_format: format %d is not registered\n", format->version_id);
    return -1;
}

void dec_cvf_format_use_count_by_version(int version)
{
    for (int i = 0; i < cvf_slots; i++) {
        if (cvf_format_table[i] && cvf_format_table[i]->version_id == version) {
            // A drop without a matching use is reported and the count put back to 0; a negative
            // count would block unregistering, which tests for non-zero.
            if (--cvf_version_use_count[i] < 0) {
                cvf_version_use_count[i] = 0;
                printk(KERN_EMERG "FAT FS/CVF: This is a bug in cvf_version_use_count\n");
            }
            return;
        }
    }
    printk("dec_cvf_format_use_count_by_version: version %d not found ???\n", version);
}

// Matches by pointer, and does nothing for a format that is not in the table.
void inc_cvf_format_use_count(const cvf_format* format)
{
    for (int i = 0; i < cvf_slots; i++)
        if (cvf_format_table[i] == format)
            cvf_version_use_count[i]++;
}

// The slot must be from 0 to 2; the -1 that cvf_detect returns has to be caught before it gets
// here.
const cvf_format* cvf_format_in_slot(int slot)
{
    return cvf_format_table[slot];
}

// Returns a slot index or -1. A name is compared with the version texts and the volume is not
// probed; an empty name asks each registered format that has a detect function.
int cvf_detect(superblock& sb, const char* name)
{
    if (strings_equal(name, "autoload")) {
        printk("cannot autoload CVF modules: kmod support is not compiled into kernel\n");
        return -1;
    }
    if (*name) {
        for (int i = 0; i < cvf_slots; i++)
            if (cvf_format_table[i] && strings_equal(cvf_format_table[i]->version_text, name))
                return i;
        printk("CVF format %s unknown (module not loaded?)\n", name);
        return -1;
    }
    int found = -1;
    for (int i = 0; i < cvf_slots; i++) {
        if (cvf_format_table[i] && cvf_format_table[i]->detect && cvf_format_table[i]->detect(sb)) {
            // The search goes on after a first match to notice a second: if slots 0 and 2 both
            // claim the volume, the result is -1, not 0.
            if (found >= 0) {
                printk("CVF detection ambiguous, please use cvf_format=xxx option\n");
                return -1;
            }
            found = i;
        }
    }
    return found;
}
