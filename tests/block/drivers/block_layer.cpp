// The block layer's own requests and refusals, on the card: the elevator's settings, BLKPG, read-only
// devices, buffers for no driver or of the wrong size, and the driver's guards for drive records.

#include <asm/uaccess.h>
#include <block/ide/ide_internal.h>
#include <kavro/abi/block.h>
#include <kavro/block/block_device.h>
#include <kavro/core/initcall.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/inode.h>
#include <support/check.h>

namespace {

constexpr unsigned card_major = ide_hwif_majors[1]; // the card sits on the second interface
constexpr dev_t card = make_dev(card_major, 0);

int block_ioctl(dev_t device, unsigned request, const void* argument)
{
    kernel_access_guard kernel_pointers;
    return blk_ioctl(device, request, reinterpret_cast<unsigned long>(argument));
}

void check_elevator()
{
    blkelv_ioctl_arg settings = {};
    CHECK_EQ(block_ioctl(card, BLKELVGET, &settings), 0);
    CHECK_EQ(settings.read_latency, 128);
    CHECK_EQ(settings.write_latency, 8192);
    CHECK_EQ(settings.max_bomb_segments, 4);
    blkelv_ioctl_arg refused = {0, 10, 20, 0};
    CHECK_EQ(block_ioctl(card, BLKELVSET, &refused), -EINVAL);
    blkelv_ioctl_arg accepted = {0, 0, 100, 2};
    CHECK_EQ(block_ioctl(card, BLKELVSET, &accepted), 0);
    CHECK_EQ(block_ioctl(card, BLKELVGET, &settings), 0);
    CHECK_EQ(settings.read_latency, 0);
    CHECK_EQ(settings.write_latency, 100);
    CHECK_EQ(settings.max_bomb_segments, 2);
    blkelv_ioctl_arg usual = {0, 128, 8192, 4};
    CHECK_EQ(block_ioctl(card, BLKELVSET, &usual), 0);
}

struct blkpg_case {
    int op;
    int datalen;
    long long start, length; // bytes
    int number;
    dev_t device;
    int result;
};

// In order, on a card without partitions: each row sees what the rows before it did.
const blkpg_case blkpg_cases[] = {
    {BLKPG_ADD_PARTITION, 151, 0, 1024, 1, card, -EINVAL},
    {3, 152, 0, 1024, 1, card, -EINVAL},
    {BLKPG_ADD_PARTITION, 152, 1023 + 2048 * 512LL, 1000 * 512LL, 1, card, 0}, // sector 2049
    {BLKPG_ADD_PARTITION, 152, 3049 * 512LL, 1000 * 512LL, 2, card, 0},        // touches the first
    {BLKPG_ADD_PARTITION, 152, 4048 * 512LL, 10 * 512LL, 3, card, -EBUSY},     // one sector inside
    {BLKPG_ADD_PARTITION, 152, 0, 1024, 2, card, -EBUSY},                      // taken
    {BLKPG_ADD_PARTITION, 152, 0, 1024, 64, card, -EINVAL},
    {BLKPG_ADD_PARTITION, 152, 0, 1024, 3, make_dev(card_major, 1), -EINVAL},
    {BLKPG_ADD_PARTITION, 152, -512, 1024, 3, card, -EINVAL},
    // start + count beyond 31 bits: without the check it would pass the overlap test
    {BLKPG_ADD_PARTITION, 152, 0x7fffff00LL * 512, 0x200LL * 512, 4, card, -EINVAL},
    {BLKPG_ADD_PARTITION, 152, 0, 1024, 3, make_dev(60, 0), -ENXIO},
    {BLKPG_DEL_PARTITION, 152, 0, 0, 5, card, -ENXIO},
    {BLKPG_DEL_PARTITION, 152, 0, 0, 1, make_dev(card_major, 2), -EINVAL},
    {BLKPG_DEL_PARTITION, 152, 0, 0, 2, card, 0},
    {BLKPG_DEL_PARTITION, 152, 0, 0, 2, card, -ENXIO},
};

void check_blkpg()
{
    gendisk* disks = gendisk_for_major(card);
    if (!CHECK(disks))
        return;
    for (const blkpg_case& each : blkpg_cases) {
        blkpg_partition partition = {.start = each.start, .length = each.length, .pno = each.number};
        blkpg_arg order = {each.op, 0, each.datalen, reinterpret_cast<uintptr_t>(&partition)};
        CHECK_EQ(block_ioctl(each.device, BLKPG, &order), each.result);
    }
    CHECK_EQ(disks->partitions[1].start_sect, 2049u);
    CHECK_EQ(disks->partitions[1].nr_sects, 1000u);
    CHECK_EQ(disks->sizes[1], 500);
    CHECK_EQ(disks->partitions[2].nr_sects, 0u);
    blkpg_arg bad_pointer = {BLKPG_ADD_PARTITION, 0, 152, 16};
    CHECK_EQ(block_ioctl(card, BLKPG, &bad_pointer), -EFAULT);
}

// Submits one buffer of the given size and says whether it came back up to date.
bool transfer(dev_t device, io_command command, u32 block, size_t size)
{
    ref<buffer_head> buffer = getblk(device, block, size);
    if (command != io_command::read) {
        mark_buffer_uptodate(*buffer);
        __mark_buffer_dirty(*buffer);
    } else {
        mark_buffer_uptodate(*buffer, false);
    }
    ll_rw_block(command, *buffer);
    wait_on_buffer(*buffer);
    bool good = buffer_uptodate(*buffer) && !buffer_dirty(*buffer);
    if (command == io_command::read)
        good = buffer_uptodate(*buffer);
    bforget(move(buffer));
    return good;
}

void check_refusals()
{
    dev_t partition = make_dev(card_major, 1);
    int read_only = 1;
    CHECK_EQ(block_ioctl(partition, BLKROSET, &read_only), 0);
    int answer = -1;
    CHECK_EQ(block_ioctl(partition, BLKROGET, &answer), 0);
    CHECK_EQ(answer, 1);
    CHECK(!transfer(partition, io_command::write, 1, BLOCK_SIZE));
    CHECK(transfer(card, io_command::write, 1, BLOCK_SIZE));
    read_only = 0;
    CHECK_EQ(block_ioctl(partition, BLKROSET, &read_only), 0);
    CHECK(transfer(partition, io_command::write, 1, BLOCK_SIZE));

    // Never read-only, and never served.
    set_device_ro(make_dev(255, 0), true);
    CHECK(!is_read_only(make_dev(255, 0)));
    CHECK(!transfer(make_dev(255, 0), io_command::read, 0, BLOCK_SIZE));
    CHECK(!transfer(make_dev(60, 0), io_command::read, 0, BLOCK_SIZE));
    CHECK(!transfer(card, io_command::read, 0, 2 * BLOCK_SIZE));
    // Beyond the end of the card.
    CHECK(!transfer(card, io_command::read, 32768, BLOCK_SIZE));
    CHECK(transfer(card, io_command::read, 32767, BLOCK_SIZE));
}

void check_drive_guards()
{
    ide_drive& drive = *get_info_ptr(card);
    CHECK_EQ(ide_wait_cmd(drive, ata_command::identify, 0, 0, 1, nullptr), -EINVAL);
    CHECK_EQ(ide_wait_cmd(drive, ata_command::recalibrate, 0, 0, 0, nullptr), 0);

    // The open count does not wrap at 256: a drive open so often is still busy.
    inode* node = kmalloc_object<inode>(MEM_KERNEL);
    file* opened = kmalloc_object<file>(MEM_KERNEL);
    if (!CHECK(node && opened))
        return;
    node->i_rdev = card;
    bool all_opened = true;
    for (int i = 0; i < 257; i++)
        all_opened &= ide_fops.open(*node, *opened) == 0;
    CHECK(all_opened);
    CHECK_EQ(drive.usage, 257u);
    CHECK_EQ(ide_revalidate_disk(card), -EBUSY);
    for (int i = 0; i < 257; i++)
        ide_fops.release(*node, opened);
    CHECK_EQ(drive.usage, 0u);
    CHECK_EQ(ide_revalidate_disk(card), 0);

    // A removed interface leaves nothing behind for the block layer to find.
    ide_unregister(1);
    CHECK(!blksize_size[card_major]);
    CHECK(!max_sectors[card_major]);
    CHECK(!max_readahead[card_major]);
    CHECK(!blk_size[card_major]);
    CHECK(!blk_dev[card_major].queue_of);
    CHECK(!ide_hwifs[1].hwgroup);
    CHECK(!ide_hwifs[1].drives[0].settings);
    CHECK(!transfer(card, io_command::read, 0, BLOCK_SIZE));
}

void block_layer_test()
{
    check_elevator();
    check_blkpg();
    check_refusals();
    check_drive_guards();
    checks_done(0);
}
INITCALL(block_layer_test);

} // namespace
