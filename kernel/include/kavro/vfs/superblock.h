// File-system types and mounted volumes.
//
// Super-block records are reused and never freed, so a pointer to one may be kept across a sleep, as long
// as `s_dev` is looked at again. `s_lock` is held while a volume is read, remounted or taken down, and by
// file systems around their allocation maps.
#pragma once

#include <kavro/abi/mount.h>
#include <kavro/abi/stat.h>
#include <kavro/core/semaphore.h>
#include <kavro/core/wait_queue.h>
#include <kavro/lib/opaque.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>

struct bdev;
struct module;

enum class fs_flag : u32 { requires_device = 1 };

struct filesystem_type {
    const char* name = nullptr;
    flags<fs_flag> fs_flags = {};
    // Gives the super block, or null. The options may be null, and may be cut up in place.
    superblock* (*read_super)(superblock& sb, char* options, bool silent) = nullptr;
    module* owner = nullptr;
    filesystem_type* next = nullptr;
};

struct superblock_operations {
    void (*read_inode)(inode& node) = nullptr;
    int (*write_inode)(inode& node) = nullptr;   // 0, or why the record could not be written
    void (*put_inode)(inode& node) = nullptr;    // at every `iput`, before the count falls
    void (*delete_inode)(inode& node) = nullptr; // must end with `clear_inode`
    void (*put_super)(superblock& sb) = nullptr;
    void (*write_super)(superblock& sb) = nullptr;
    int (*statfs)(superblock& sb, statfs_record& record) = nullptr;
    int (*remount_fs)(superblock& sb, u32& mount_flags, char* options) = nullptr;
    void (*clear_inode)(inode& node) = nullptr;
    void (*umount_begin)(superblock& sb) = nullptr;
};

struct superblock {
    list_link s_list;
    dev_t s_dev = 0; // 0 while the record is free
    u32 s_blocksize = 0;
    u8 s_blocksize_bits = 0;
    bool s_lock = false;
    bool s_dirt = false;
    // A write to the volume failed since it was mounted, so the disk lacks what the cache held: every sync
    // of it hears so, and it is never marked clean. Set by the end of the write, in an interrupt.
    bool s_lost_write = false;
    // Its writers leave a block of metadata alone while the cache holds it for writing, so that the block
    // names no file block taken since. Set by the file system.
    bool s_leaves_held_blocks = false;
    filesystem_type* s_type = nullptr;
    const superblock_operations* s_op = nullptr;
    u32 s_flags = 0; // MS_*
    u32 s_magic = 0;
    dentry* s_root = nullptr;
    wait_queue s_wait;
    inode_list s_dirty;
    file_list s_files;
    bdev* s_bdev = nullptr;
    opaque<320, 8> s_fs_info = {};
    semaphore s_rename_sem; // one directory rename at a time, so that none can make a loop
};

extern list<superblock, &superblock::s_list> superblock_list;

// Set by the boot options; a loaded RAM disk may become the root device.
extern dev_t ROOT_DEV;
extern u32 root_mount_flags;
extern char root_device_name[64];

void __wait_on_super(superblock& sb);

inline void wait_on_super(superblock& sb)
{
    if (sb.s_lock)
        __wait_on_super(sb);
}

void lock_super(superblock& sb);
void unlock_super(superblock& sb);

// The volume's counts of blocks and files; -ENOSYS for a volume that keeps none.
int read_volume_counts(superblock& sb, statfs_record& counts);

class [[nodiscard]] super_guard : pinned {
public:
    explicit super_guard(superblock& sb) : sb_(sb) { lock_super(sb); }
    ~super_guard() { unlock_super(sb_); }

private:
    superblock& sb_;
};

// Pipes and sockets belong to no volume, and have no mount flags.
inline u32 mount_flags_of(const inode& node)
{
    return node.i_sb ? node.i_sb->s_flags : 0;
}

// Whether the inode carries the flag, itself or through the mount flag of the same value.
inline bool inode_has(const inode& node, inode_flag flag)
{
    bool inherited = (mount_flags_of(node) & MS_RMT_MASK & to_underlying(flag)) != 0;
    return inherited || node.i_flags.has(flag);
}

inline bool is_read_only_volume(const superblock& sb)
{
    return sb.s_flags & MS_RDONLY;
}

inline bool on_read_only_volume(const inode& node)
{
    return mount_flags_of(node) & MS_RDONLY;
}

int register_filesystem(filesystem_type* type);
int unregister_filesystem(filesystem_type* type);

// The type, with a use of its module that `put_filesystem_type` gives back; or null.
filesystem_type* get_fs_type(const char* name);
void put_filesystem_type(filesystem_type& type);

// The volume mounted from the device, or null. Waits while it is locked.
superblock* get_super(dev_t device);
superblock* get_empty_super();

// Device 0 means all.
void write_dirty_supers(dev_t device);

// Whether a write to the volume on the device (0: to any volume) has failed since it was mounted.
bool volume_lost_writes(dev_t device);

// Whether the volume on the device leaves held blocks alone. Never sleeps.
bool volume_leaves_held_blocks(dev_t device);

// Device numbers for volumes that have no device; 0 when none is left.
dev_t get_unnamed_dev();
void put_unnamed_dev(dev_t device);

// Takes the volume out of the list of mounts.
void remove_vfsmnt(dev_t device);

// Moves the root and working directory of every task that has `from` there to `to`.
void chroot_fs_refs(dentry* from, dentry* to);

// Each writes a /proc text at the start of the page and gives its length.
int get_filesystems_text(char* page);
int get_mounts_text(char* page);

// For a halt that no program prepared: each volume on a disk is remounted read-only, which leaves it as an
// unmount would, clean for the next mount. One with a file open for writing stays as it is, written back,
// and the console names it, since the next mount will find it not clean.
void remount_volumes_read_only();

// The last chance to set up a built-in file system before the root is mounted; none needs it.
inline void fs_builtin_setup() {}

// Panics if it cannot.
void mount_root();
