// Super-block records, and the device numbers of volumes that have no device.
//
// Records are reused and never freed: one whose `s_dev` is 0 is free. A record is locked while its volume
// is read, remounted or taken down; who finds it locked waits, then looks at `s_dev` again.

#include "mount_internal.h"

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/lib/bitmap.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/syscalls.h>

// Keeps the list of super-block records, finds them by device number and hands out numbers for
// volumes without a device. read_super_block claims a free record by setting its device number,
// then holds its lock while the file system fills it in. Lookups may sleep on that lock and so
// compare the device number again afterwards. Changes to the list, and the marking of failed
// writes, run with interrupts off because the list is also walked from an interrupt.
constinit list<superblock, &superblock::s_list> superblock_list;

namespace {

constexpr int superblock_limit = 256;
constexpr unsigned unnamed_dev_count = 256;

int superblock_count;
constinit u32 unnamed_dev_bits[words_for_bits(unnamed_dev_count)];

} // namespace

void __wait_on_super(superblock& sb)
{
    // The condition is tested anew after a wake-up, since another waiter may have taken the lock
    // first.
    wait_until(sb.s_wait, [&] { return !sb.s_lock; });
}

void lock_super(superblock& sb)
{
    wait_on_super(sb);
    // Nothing may sleep between the end of the wait and this line, or two callers could both see
    // the record unlocked.
    sb.s_lock = true;
}

void unlock_super(superblock& sb)
{
    sb.s_lock = false;
    wake_queue(sb.s_wait);
}

// The record is not claimed on return: its device number is still 0, and a second call could pick
// it as well. The caller must set `s_dev` before it sleeps, as read_super_block does.
superblock* get_empty_super()
{
    for (superblock& sb : superblock_list) {
        if (sb.s_dev)
            continue;
        if (!sb.s_lock)
            return &sb;
        printk("VFS: empty superblock %p locked!\n", static_cast<void*>(&sb));
    }
    if (superblock_count >= superblock_limit)
        return nullptr;
    // The allocation may sleep, so it is made before interrupts are turned off for the insertion.
    superblock* sb = kmalloc_object<superblock>(MEM_KERNEL);
    if (!sb)
        return nullptr;
    superblock_count++;
    // The end of a failed write looks through the list from an interrupt.
    irq_guard guard;
    superblock_list.push_back(*sb);
    return sb;
}

superblock* read_super_block(dev_t device, bdev* block_device, filesystem_type& type, u32 mount_flags,
                             void* data, bool silent)
{
    superblock* sb = get_empty_super();
    if (!sb)
        return nullptr;
    // A reused record still carries the marks of its last volume, so they are reset here before
    // the new one is read.
    sb->s_flags = mount_flags;
    sb->s_dev = device;
    sb->s_bdev = block_device;
    sb->s_dirt = false;
    sb->s_lost_write = false;
    sb->s_leaves_held_blocks = false;
    sem_init(sb->s_rename_sem);
    sb->s_type = &type;
    lock_super(*sb);
    if (!type.read_super(*sb, static_cast<char*>(data), silent)) {
        // The device number is cleared before the unlock, so those waiting in get_super wake to a
        // record that no longer matches and search again.
        release_super_record(*sb);
        unlock_super(*sb);
        return nullptr;
    }
    unlock_super(*sb);
    // The extra reference is taken for a volume that was read; the failure path above has none to
    // give back.
    if (block_device)
        ref_acquire(*block_device);
    return sb;
}

void release_super_record(superblock& sb)
{
    sb.s_dev = 0;
    sb.s_bdev = nullptr;
    sb.s_type = nullptr;
}

superblock* get_super(dev_t device)
{
    // Free records have device number 0, so a search for 0 would find one of them.
    if (!device)
        return nullptr;
    for (;;) {
        superblock* found = nullptr;
        for (superblock& sb : superblock_list)
            if (sb.s_dev == device) {
                found = &sb;
                break;
            }
        if (!found)
            return nullptr;
        wait_on_super(*found);
        // The wait may have slept while the volume was taken down or failed to load. If the number
        // has changed, the search starts over. The record is returned without its lock being
        // taken.
        if (found->s_dev == device)
            return found;
    }
}

// Sets a mark and nothing else, so it can run in an interrupt. read_super_block clears the mark
// when the record is used for another volume.
void note_failed_write(dev_t device)
{
    irq_guard guard;
    for (superblock& sb : superblock_list)
        if (sb.s_dev == device)
            sb.s_lost_write = true;
}

// Device 0 asks about every volume in use. Free records are passed over because their mark may be
// left from an earlier volume.
bool volume_lost_writes(dev_t device)
{
    for (const superblock& sb : superblock_list)
        if (sb.s_dev && (!device || sb.s_dev == device) && sb.s_lost_write)
            return true;
    return false;
}

bool volume_leaves_held_blocks(dev_t device)
{
    for (const superblock& sb : superblock_list)
        if (sb.s_dev == device)
            return sb.s_leaves_held_blocks;
    return false;
}

void write_dirty_supers(dev_t device)
{
    auto wanted = [&](const superblock& sb) {
        return sb.s_dev && (!device || sb.s_dev == device) && sb.s_dirt;
    };
    for (superblock& sb : superblock_list) {
        if (!wanted(sb))
            continue;
        // Tested before the wait so as not to wait for records of no interest, and again after it
        // because the record may have been written or released meanwhile. Sleeping inside the loop
        // is possible because records stay on the list.
        wait_on_super(sb);
        if (wanted(sb) && sb.s_op && sb.s_op->write_super)
            sb.s_op->write_super(sb);
    }
}

int read_volume_counts(superblock& sb, statfs_record& counts)
{
    if (!sb.s_op || !sb.s_op->statfs)
        return -ENOSYS;
    // Counts that the file system does not fill in are reported as 0. With -ENOSYS the caller's
    // record is left untouched.
    counts = {};
    return sb.s_op->statfs(sb, counts);
}

long sys_ustat(unsigned device, user_ptr<ustat_record> record)
{
    superblock* sb = get_super(static_cast<dev_t>(device));
    if (!sb)
        return -EINVAL;
    statfs_record statistics;
    if (int error = read_volume_counts(*sb, statistics))
        return error;
    // Two members are filled from the volume's counts; the others go out as 0.
    ustat_record answer = {};
    answer.f_tfree = statistics.f_bfree;
    answer.f_tinode = statistics.f_ffree;
    return copy_to_user(record, &answer, sizeof(answer)) ? -EFAULT : 0;
}

dev_t get_unnamed_dev()
{
    // Starts at 1, because number 0 means no device and is also the answer when all 255 numbers
    // are taken.
    for (unsigned minor = 1; minor < unnamed_dev_count; minor++) {
        irq_guard guard;
        if (!test_and_set_bit(unnamed_dev_bits, minor))
            return make_dev(0, minor);
    }
    return 0;
}

void put_unnamed_dev(dev_t device)
{
    // Unnamed devices have major number 0, so the device number is itself the bit index. Numbers
    // of real devices lie above the table and are ignored.
    if (!device || device >= unnamed_dev_count)
        return;
    bool was_set;
    {
        // Interrupts are off just for the bit; the message below is printed after they are
        // restored.
        irq_guard guard;
        was_set = test_and_clear_bit(unnamed_dev_bits, device);
    }
    if (!was_set)
        printk("VFS: put_unnamed_dev: freeing unused device %s\n", kdevname(device));
}
