// A read-only floppy drive for the loader to read its image from: its blocks are those of the first hard
// disk, which the scenario fills with the image. Writes fail.
//
// With "floppy_size=KB" the hard disk holds a set of floppies of that size, one after the other, and each
// open after a close finds the next one in the drive.
#include <kavro/block/request.h>
#include <kavro/core/boot_option.h>
#include <kavro/core/initcall.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/inode.h>

namespace {

constexpr dev_t backing_disk = make_dev(3, 0);

int floppy_sizes[block_minor_count];
int floppy_kb;          // 0: the whole disk is one floppy
int disk_in_drive = -1; // counts the opens that followed a close
int openers;

BOOT_CODE bool option_floppy_size(char* value)
{
    get_option(&value, &floppy_kb);
    return true;
}
BOOT_OPTION("floppy_size=", option_floppy_size);

int floppy_make_request(request_queue&, io_command command, buffer_head& buffer)
{
    if (command == io_command::write) {
        buffer.b_end_io(buffer, false);
        return 0;
    }
    buffer.b_rdev = backing_disk;
    buffer.b_rsector += u32(disk_in_drive) * u32(floppy_kb) * 2;
    return 1;
}

// The block layer sets every queue up again after the drivers have registered, so the drive takes its
// queue when it is opened.
int floppy_open(inode&, file&)
{
    blk_queue_make_request(blk_dev[FLOPPY_MAJOR].queue, floppy_make_request);
    floppy_sizes[0] = floppy_kb ? floppy_kb : device_entry(blk_size, backing_disk, 0);
    blk_size[FLOPPY_MAJOR] = floppy_sizes;
    if (openers++ == 0)
        disk_in_drive++;
    return 0;
}

int floppy_release(inode&, file*)
{
    openers--;
    return 0;
}

constinit const bdev_operations floppy_ops = {.open = floppy_open, .release = floppy_release};

BOOT_CODE void register_test_floppy()
{
    register_blkdev(FLOPPY_MAJOR, "fd", floppy_ops);
}

// The loader runs in the block set-up, so the drive is registered in the slot just before it.
[[gnu::used, gnu::section(".initcall.binfmt_elf_init")]] constinit initcall register_floppy_early =
    register_test_floppy;

} // namespace
