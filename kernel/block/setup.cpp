// The device set-up of the init thread: character devices, then block devices, then, with interrupts
// on, the network devices and the consoles' character maps; and after it the root RAM-disk image.

#include <kavro/block/ide.h>
#include <kavro/block/ramdisk.h>
#include <kavro/block/request.h>
#include <kavro/chardev/setup.h>
#include <kavro/console/unimap.h>
#include <kavro/core/initcall.h>
#include <kavro/net/syscalls.h>

void blk_boot_init()
{
    blk_dev.make();
    for (blk_dev_entry& entry : blk_dev)
        blk_init_queue(entry.queue, nullptr);
    blk_request_slots_init();
    for (unsigned major = 0; major < block_major_count; major++)
        max_readahead[major] = max_sectors[major] = nullptr;
    clear_read_only_bits();
    rd_boot_init();
    ide_boot_init();
}

void device_boot_init()
{
    char_devices_init();
    blk_boot_init();
    irq_enable();
    netdev_boot_init();
    console_unimap_init();
}

BOOT_CODE void block_setup_initcall()
{
    device_boot_init();
    rd_load_root_image();
}
INITCALL(block_setup_initcall);
