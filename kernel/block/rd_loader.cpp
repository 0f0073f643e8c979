// The boot-time loader: copies a file-system image from the floppy into RAM disk 0 and makes that the root.
//
// It runs once, from the init thread, after the devices and before the root is mounted. A load that fails
// at any point leaves `ROOT_DEV` as it was, so the root mount tries the floppy itself.

#include "inflate.h"
#include "ramdisk_units.h"

#include <asm/uaccess.h>
#include <kavro/abi/stat.h>
#include <kavro/block/block_device.h>
#include <kavro/block/ramdisk.h>
#include <kavro/core/boot_option.h>
#include <kavro/core/log.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/tty/tty.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/dentry.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/superblock.h>

namespace {

int ramdisk_start;
int load_ramdisk;
int prompt_ramdisk = 1;

constexpr u32 image_block = 1024;
constexpr u16 minix_magic = 0x137f, minix_magic_long_names = 0x138f;
constexpr u16 ext2_magic = 0xef53;
// Where the image is recognised: its first bytes, and the first of its second block. A short read leaves
// the filler, which matches no signature.
constexpr size_t sample_size = 512;
constexpr u8 sample_filler = 0xe5;

BOOT_CODE int option_value(char* text)
{
    int value = 0;
    get_option(&text, &value);
    return value;
}

BOOT_CODE bool rd_option_start(char* value)
{
    ramdisk_start = option_value(value);
    return true;
}
BOOT_OPTION("ramdisk_start=", rd_option_start);

BOOT_CODE bool rd_option_load(char* value)
{
    load_ramdisk = option_value(value) & 3;
    return true;
}
BOOT_OPTION("load_ramdisk=", rd_option_load);

BOOT_CODE bool rd_option_prompt(char* value)
{
    prompt_ramdisk = option_value(value) & 1;
    return true;
}
BOOT_OPTION("prompt_ramdisk=", rd_option_prompt);

BOOT_CODE bool rd_option_ramdisk(char* value)
{
    ramdisk_size = option_value(value);
    return true;
}
BOOT_OPTION("ramdisk=", rd_option_ramdisk);

BOOT_CODE bool rd_option_ramdisk_size(char* value)
{
    ramdisk_size = option_value(value);
    return true;
}
BOOT_OPTION("ramdisk_size=", rd_option_ramdisk_size);

BOOT_CODE bool rd_option_blocksize(char* value)
{
    ramdisk_blocksize = option_value(value);
    return true;
}
BOOT_OPTION("ramdisk_blocksize=", rd_option_blocksize);

// An open device, as a file of the loader's own.
struct device_file {
    ref<dentry> entry;
    file record;
    bool open = false;
};

struct loader {
    device_file source;
    device_file destination;
    char sample[sample_size];
    char block[image_block];
};

u16 le16_at(const char* bytes, size_t offset)
{
    return u8(bytes[offset]) | u8(bytes[offset + 1]) << 8;
}

u32 le32_at(const char* bytes, size_t offset)
{
    return le16_at(bytes, offset) | u32(le16_at(bytes, offset + 2)) << 16;
}

u32 be32_at(const char* bytes, size_t offset)
{
    return u32(u8(bytes[offset])) << 24 | u8(bytes[offset + 1]) << 16 | u8(bytes[offset + 2]) << 8 |
           u8(bytes[offset + 3]);
}

// The image's size is kept in 1024-byte blocks, where no image can reach this many.
constexpr long absurd_size = 0x7fffffff;

long capped(u64 blocks)
{
    return blocks > u64(absurd_size) ? absurd_size : long(blocks);
}

bool read_sample(file& source, loff_t position, char* into)
{
    memset(into, sample_filler, sample_size);
    source.f_pos = position;
    return source.f_op->read(source, as_user_ptr(into), sample_size, source.f_pos) >= 0;
}

// The size of the image in blocks, 0 for a compressed one, -1 for none.
long rd_identify_image(file& source, int start, char* sample)
{
    loff_t first = loff_t(start) * image_block;
    scope_exit rewind([&] { source.f_pos = first; });
    read_sample(source, first, sample);
    if (sample[0] == '\x1f' && (sample[1] == '\x8b' || sample[1] == '\x9e')) {
        printk(KERN_NOTICE "RAMDISK: Compressed image found at block %d\n", start);
        return 0;
    }
    if (!memcmp(sample, "-rom1fs-", 8)) {
        printk(KERN_NOTICE "RAMDISK: romfs filesystem found at block %d\n", start);
        return capped((u64(be32_at(sample, 8)) + image_block - 1) / image_block);
    }
    read_sample(source, first + image_block, sample);
    u16 minix = le16_at(sample, 16);
    if (minix == minix_magic || minix == minix_magic_long_names) {
        printk(KERN_NOTICE "RAMDISK: Minix filesystem found at block %d\n", start);
        unsigned shift = le16_at(sample, 10);
        return shift >= 32 ? absurd_size : capped(u64(le16_at(sample, 2)) << shift);
    }
    if (le16_at(sample, 56) == ext2_magic) {
        printk(KERN_NOTICE "RAMDISK: ext2 filesystem found at block %d\n", start);
        // The count is in the volume's own blocks, of 1024 << s_log_block_size bytes.
        unsigned shift = le32_at(sample, 24);
        return shift >= 32 ? absurd_size : capped(u64(le32_at(sample, 4)) << shift);
    }
    printk(KERN_NOTICE "RAMDISK: Couldn't find valid RAM disk image starting at %d.\n", start);
    return -1;
}

int open_device_file(device_file& opened, dev_t device, mode_t permissions, flags<file_mode> mode)
{
    ref<inode> node = get_empty_inode();
    if (!node)
        return -ENOMEM;
    init_special_inode(*node, S_IFBLK | permissions, device);
    opened.entry = d_alloc_root(move(node));
    if (!opened.entry)
        return -ENOMEM;
    if (int error = init_private_file(opened.record, *opened.entry, mode))
        return error;
    opened.open = true;
    return 0;
}

void close_device_file(device_file& opened)
{
    if (opened.open && opened.record.f_op && opened.record.f_op->release)
        opened.record.f_op->release(*opened.entry->d_inode, opened.record);
    opened.open = false;
}

const char spinner[] = "|/-\\";

bool copy_block(loader& load)
{
    file& source = load.source.record;
    file& destination = load.destination.record;
    ssize_t got = source.f_op->read(source, as_user_ptr(load.block), image_block, source.f_pos);
    if (got != ssize_t(image_block))
        return false;
    return destination.f_op->write(destination, as_user_ptr<const char>(load.block), image_block,
                                   destination.f_pos) == ssize_t(image_block);
}

// Closes the source, asks for the next disk and opens it again.
bool change_disk(loader& load, dev_t source, u32 next_disk)
{
    __invalidate_buffers(source, false);
    close_device_file(load.source);
    printk("Please insert disk #%d and press ENTER\n", next_disk);
    wait_console_key();
    file& record = load.source.record;
    if (init_private_file(record, *load.source.entry, file_mode::read)) {
        printk("Error opening disk.\n");
        return false;
    }
    load.source.open = true;
    record.f_pos = 0;
    printk("Loading disk #%d... ", next_disk);
    return true;
}

bool copy_plain_image(loader& load, dev_t source, long nblocks, unsigned unit)
{
    if (u64(nblocks) > rd_bytes[unit] / image_block) {
        printk("RAMDISK: image too big! (%d/%ld blocks)\n", int(nblocks), long(rd_bytes[unit] / image_block));
        return false;
    }
    u32 disk_blocks = device_entry(blk_size, source, 0);
    if (!disk_blocks) {
        printk(KERN_ERR "RAMDISK: could not determine device size\n");
        return false;
    }
    u32 blocks = nblocks;
    printk(KERN_NOTICE "RAMDISK: Loading %d blocks [%d disk%s] into ram disk... ", blocks,
           (blocks - 1) / disk_blocks + 1, blocks > disk_blocks ? "s" : "");
    u32 disk = 1;
    unsigned turn = 0;
    for (u32 i = 0; i < blocks; i++) {
        // The image may begin part of the way into the first disk; each disk is read to its end.
        if (i > 0 && load.source.record.f_pos >= loff_t(disk_blocks) * image_block) {
            printk("done disk #%d.\n", disk);
            turn = 0;
            if (!change_disk(load, source, ++disk))
                return false;
        }
        if (!copy_block(load)) {
            printk(KERN_ERR "RAMDISK: I/O error after %d blocks\n", i);
            return false;
        }
        if (i % 16 == 0)
            printk("%c\b", spinner[turn++ % 4]);
    }
    printk("done.\n");
    return true;
}

void rd_copy_image(dev_t source, int start, unsigned unit)
{
    auto* load = static_cast<loader*>(kmalloc(sizeof(loader), MEM_KERNEL));
    if (!load) {
        printk(KERN_ERR "RAMDISK: could not allocate buffer\n");
        return;
    }
    construct<loader>(load);
    scope_exit release([&] {
        close_device_file(load->source);
        load->~loader();
        kfree(load);
    });
    if (open_device_file(load->source, source, S_IRUSR, file_mode::read))
        return;
    if (open_device_file(load->destination, make_dev(RAMDISK_MAJOR, unit), S_IRUSR | S_IWUSR,
                         file_mode::read | file_mode::write))
        return;
    load->destination.open = false; // the RAM disk stays open, and keeps what it was given

    kernel_access_guard kernel_buffers;
    long nblocks = rd_identify_image(load->source.record, start, load->sample);
    if (nblocks < 0)
        return;
    bool loaded = nblocks == 0 ? rd_gunzip_image(load->source.record, load->destination.record) == 0
                               : copy_plain_image(*load, source, nblocks, unit);
    if (!loaded)
        return;
    __invalidate_buffers(source, false);
    ROOT_DEV = make_dev(RAMDISK_MAJOR, unit);
    copy_string(root_device_name, "rd/0");
}

void rd_load_from_floppy(unsigned unit)
{
    if (!load_ramdisk || major_of(ROOT_DEV) != FLOPPY_MAJOR)
        return;
    if (prompt_ramdisk) {
        printk(KERN_NOTICE "VFS: Insert root floppy disk to be loaded into RAM disk and press ENTER\n");
        wait_console_key();
    }
    rd_copy_image(ROOT_DEV, ramdisk_start, unit);
}

} // namespace

void rd_load_root_image()
{
    rd_load_from_floppy(0);
}
