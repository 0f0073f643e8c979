// Device files: the two switches that lead from a major number to a driver, and the record that all
// users of one block device share.
#pragma once

#include <kavro/core/semaphore.h>
#include <kavro/vfs/file.h>

// The inode may be a stand-in that carries only `i_rdev` and `i_bdev`.
struct bdev_operations {
    int (*open)(inode& node, file& file) = nullptr;
    int (*release)(inode& node, file* file) = nullptr;
    int (*ioctl)(inode& node, file* file, unsigned request, unsigned long argument) = nullptr;
    bool (*check_media_change)(dev_t device) = nullptr;
    int (*revalidate)(dev_t device) = nullptr;
};

struct bdev {
    hash_link bd_hash;
    int bd_count = 1;
    dev_t bd_dev = 0;
    int bd_openers = 0;
    const bdev_operations* bd_op = nullptr; // from the first open to the last close
    semaphore bd_sem;                       // serialises opening and closing
};

enum class bdev_user { file, swap, filesystem, raw };

// Major 0 asks for any free major, which is then the result.
int register_chrdev(unsigned major, const char* name, const file_operations& operations);
int register_blkdev(unsigned major, const char* name, const bdev_operations& operations);
int unregister_chrdev(unsigned major, const char* name);
int unregister_blkdev(unsigned major, const char* name);

const file_operations* lookup_char_device(unsigned major);
const bdev_operations* lookup_block_major(unsigned major);

// "03:01", "tty(4,1)" and "ide0(3,1)". Each has one buffer, which its next call overwrites.
const char* kdevname(dev_t device);
const char* cdevname(dev_t device);
const char* bdevname(dev_t device);

int get_devices_text(char* page);

// Null without memory.
ref<bdev> bdget(dev_t device);
void bdev_put(bdev& device);

inline void ref_acquire(bdev& device)
{
    device.bd_count++;
}

inline void ref_release(bdev& device)
{
    bdev_put(device);
}

// Open and close the device for a user inside the kernel, who keeps a reference meanwhile.
int blkdev_get(bdev& device, flags<file_mode> mode, unsigned open_flags, bdev_user user);
int blkdev_put(bdev& device, bdev_user user);

// The argument may point into the kernel.
int ioctl_by_bdev(bdev& device, unsigned request, unsigned long argument);

// Asks the driver whether the medium has changed, and if so forgets all that was cached of it.
bool check_disk_change(dev_t device);

extern const file_operations def_blk_fops;
int blkdev_open(inode& node, file& file);
ssize_t block_read(file& file, user_ptr<char> buffer, size_t count, loff_t& position);
ssize_t block_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position);

void bdev_cache_init();
