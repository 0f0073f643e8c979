// A read-only floppy drive for the loader to read its image from: its blocks are those of the first hard
// disk, which the scenario fills with the image. Writes fail.
#include <kavro/block/request.h>
#include <kavro/core/initcall.h>
#include <kavro/vfs/device.h>

namespace {

constexpr dev_t backing_disk = make_dev(3, 0);

int floppy_sizes[block_minor_count];

int floppy_make_request(request_queue&, io_command command, buffer_head& buffer)
{
    if (command == io_command::write) {
        buffer.b_end_io(buffer, false);
        return 0;
    }
    buffer.b_rdev = backing_disk;
    return 1;
}

// The block layer sets every queue up again after the drivers have registered, so the drive takes its
// queue when it is first opened.
int floppy_open(inode&, file&)
{
    blk_queue_make_request(blk_dev[FLOPPY_MAJOR].queue, floppy_make_request);
    floppy_sizes[0] = device_entry(blk_size, backing_disk, 0);
    blk_size[FLOPPY_MAJOR] = floppy_sizes;
    return 0;
}

constinit const bdev_operations floppy_ops = {.open = floppy_open};

BOOT_CODE void register_test_floppy()
{
    register_blkdev(FLOPPY_MAJOR, "fd", floppy_ops);
}

// The loader runs in the block set-up, so the drive is registered in the slot just before it.
[[gnu::used, gnu::section(".initcall.binfmt_elf_init")]] constinit initcall register_floppy_early =
    register_test_floppy;

} // namespace
