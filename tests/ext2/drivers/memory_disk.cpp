// A disk that lies in the RAM above what the kernel is told it has ("mem=8" on a 16 MB handheld). The
// scenario puts a volume there before the first instruction runs and reads it back afterwards; the disk
// becomes the root device. Every transfer ends at once.

#include <kavro/block/request.h>
#include <kavro/core/initcall.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/superblock.h>

namespace {

constexpr unsigned memory_disk_major = 60;
constexpr uintptr_t disk_base = 0xa0000000 + 8 * MB; // uncached, so that the host sees every write at once
constexpr size_t disk_size = 8 * MB;

int disk_kilobytes[block_minor_count];
int disk_block_sizes[block_minor_count]; // set by the volume mounted on it

bool is_write(io_command command)
{
    return command == io_command::write || command == io_command::raw_write;
}

int transfer(request_queue&, io_command command, buffer_head& buffer)
{
    u64 offset = u64{buffer.b_rsector} * SECTOR_SIZE;
    if (is_write(command) && clear_buffer_state(buffer, buffer_state::dirty) && buffer.b_link.linked())
        refile_buffer(buffer);
    if (minor_of(buffer.b_rdev) != 0 || offset + buffer.b_size > disk_size) {
        buffer.b_end_io(buffer, false);
        return 0;
    }
    char* place = reinterpret_cast<char*>(disk_base + offset);
    if (is_write(command))
        memcpy(place, buffer.b_data, buffer.b_size);
    else
        memcpy(buffer.b_data, place, buffer.b_size);
    buffer.b_end_io(buffer, true);
    return 0;
}

int open_disk(inode&, file&)
{
    return 0;
}

constinit const bdev_operations memory_disk_operations = {.open = open_disk};

BOOT_CODE void memory_disk_init()
{
    register_blkdev(memory_disk_major, "memdisk", memory_disk_operations);
    blk_queue_make_request(blk_dev[memory_disk_major].queue, transfer);
    disk_kilobytes[0] = disk_size / KB;
    blk_size[memory_disk_major] = disk_kilobytes;
    blksize_size[memory_disk_major] = disk_block_sizes;
    ROOT_DEV = make_dev(memory_disk_major, 0);
}
INITCALL(memory_disk_init);

} // namespace
