// Inodes: one record for each file in use, of whatever file system, and the cache that keeps them.
//
// `i_sem` serialises changes of the file, and lookups and listings of a directory. `i_dir_sem` is taken
// inside it, around a directory operation itself. While a file system reads or writes the inode it is
// marked locked, and those who find it wait on `i_wait`.
#pragma once

#include <kavro/abi/stat.h>
#include <kavro/core/semaphore.h>
#include <kavro/core/wait_queue.h>
#include <kavro/lib/opaque.h>
#include <kavro/vfs/dentry.h>
#include <kavro/vfs/page_mapping.h>

struct bdev;
struct file_lock;
struct file_operations;
struct pipe_record;

// `record_overdue`: a write-back found the file's writers in the way of its record, and the writer that
// comes out of the file next writes it (see `written_through`).
enum class inode_state : u32 { dirty = 1, locked = 2, freeing = 4, cleared = 8, record_overdue = 16 };
FLAG_ENUM(inode_state);

// Those that are mount flags too have the same values: ask for them with `inode_has`.
enum class inode_flag : u32 {
    no_set_id = 0x2,
    no_devices = 0x4,
    no_exec = 0x8,
    synchronous = 0x10,
    mandatory_locks = 0x40,
    append_only = 0x100,
    immutable = 0x200,
    no_atime = 0x400,
    no_dir_atime = 0x800,
};
FLAG_ENUM(inode_flag);

// Kept and read by file systems only.
enum class attr_bit : u32 { synchronous = 1, no_atime = 2, append_only = 4, immutable = 8 };
FLAG_ENUM(attr_bit);

// The values are those of one triple of a mode.
enum class access : unsigned { execute = 1, write = 2, read = 4 };
FLAG_ENUM(access);

enum class attr_field : u32 {
    mode = 0x1,
    uid = 0x2,
    gid = 0x4,
    size = 0x8,
    atime = 0x10,
    mtime = 0x20,
    ctime = 0x40,
    atime_given = 0x80, // by the caller; otherwise the time is now
    mtime_given = 0x100,
    force = 0x200, // no permission checks
    attr_bits = 0x400,
};
FLAG_ENUM(attr_field);

struct attr_change {
    flags<attr_field> valid = {};
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    loff_t size = 0;
    time_t atime = 0;
    time_t mtime = 0;
    time_t ctime = 0;
    flags<attr_bit> attr_bits = {};
};

struct inode_operations {
    int (*create)(inode& dir, dentry& entry, mode_t mode) = nullptr;
    // Marks a directory. Fills in `entry` and gives null, or gives another entry to use in its place.
    result<ref<dentry>> (*lookup)(inode& dir, dentry& entry) = nullptr;
    int (*link)(dentry& old_entry, inode& dir, dentry& new_entry) = nullptr;
    int (*unlink)(inode& dir, dentry& entry) = nullptr;
    int (*symlink)(inode& dir, dentry& entry, const char* text) = nullptr;
    int (*mkdir)(inode& dir, dentry& entry, mode_t mode) = nullptr;
    int (*rmdir)(inode& dir, dentry& entry) = nullptr;
    int (*mknod)(inode& dir, dentry& entry, mode_t mode, dev_t device) = nullptr;
    int (*rename)(inode& old_dir, dentry& old_entry, inode& new_dir, dentry& new_entry) = nullptr;
    int (*readlink)(dentry& entry, user_ptr<char> buffer, int size) = nullptr;
    // Calls nest 32 deep on the kernel stack: keep the frame as small as can be.
    result<ref<dentry>> (*follow_link)(dentry& entry, ref<dentry> base, lookup_flags flags) = nullptr;
    void (*truncate)(inode& node) = nullptr;
    int (*permission)(inode& node, flags<access> wanted) = nullptr;
    int (*revalidate)(dentry& entry) = nullptr;
    int (*setattr)(dentry& entry, attr_change& change) = nullptr;
};

extern const inode_operations empty_inode_operations;
extern const file_operations empty_file_operations;

struct inode {
    hash_link i_hash;
    list_link i_list; // in use, unused, or on its volume's dirty list
    list<dentry, &dentry::d_alias> i_dentry;
    ino_t i_ino = 0;
    int i_count = 1;
    dev_t i_dev = 0;
    dev_t i_rdev = 0;
    mode_t i_mode = 0;
    nlink_t i_nlink = 1;
    uid_t i_uid = 0;
    gid_t i_gid = 0;
    loff_t i_size = 0;
    time_t i_atime = 0;
    time_t i_mtime = 0;
    time_t i_ctime = 0;
    u32 i_blksize = 0;
    u32 i_blocks = 0; // of 512 bytes
    u32 i_version = 0;
    semaphore i_sem;
    semaphore i_dir_sem;
    const inode_operations* i_op = &empty_inode_operations; // never null
    const file_operations* i_fop = &empty_file_operations;
    superblock* i_sb = nullptr;
    wait_queue i_wait;
    file_lock* i_flock = nullptr;
    page_mapping* i_mapping = &i_data;
    page_mapping i_data;
    pipe_record* i_pipe = nullptr;
    bdev* i_bdev = nullptr;
    flags<inode_state> i_state;
    flags<inode_flag> i_flags;
    bool i_is_socket = false;
    int i_writecount = 0; // writers; negative while writing is denied, as to a running program
    flags<attr_bit> i_attr_bits;
    u32 i_gen_number = 0;
    opaque<120, 8> i_fs_info = {};
};

using inode_list = list<inode, &inode::i_list>;

// What a volume with 16-bit ids stores for one that does not fit.
extern uid_t fs_overflowuid;
extern gid_t fs_overflowgid;

inline bool is_directory(const inode& node)
{
    return S_ISDIR(node.i_mode);
}

inline bool is_regular(const inode& node)
{
    return S_ISREG(node.i_mode);
}

inline bool is_append_only(const inode& node)
{
    return node.i_flags.has(inode_flag::append_only);
}

inline bool is_immutable(const inode& node)
{
    return node.i_flags.has(inode_flag::immutable);
}

// Accepts null. May sleep: the last reference to a file without links deletes it.
void iput(inode* node);

// For whoever holds a reference already; others use `igrab`.
inline void ref_acquire(inode& node)
{
    node.i_count++;
}

inline void ref_release(inode& node)
{
    iput(&node);
}

using inode_matcher = bool (*)(inode& node, ino_t number, void* data);

// Both give null without memory. The first is unhashed and belongs to no volume.
ref<inode> get_empty_inode();
ref<inode> iget4(superblock& sb, ino_t number, inode_matcher matcher = nullptr, void* data = nullptr);

// The inode only if the cache holds it: null rather than a read.
ref<inode> find_cached_inode(superblock& sb, ino_t number);

// Null while the inode is being freed.
ref<inode> igrab(inode& node);

void insert_inode_hash(inode& node);
void remove_inode_hash(inode& node);

// A number above `reserved` that no hashed inode of the volume has.
ino_t iunique(superblock& sb, ino_t reserved);

void __mark_inode_dirty(inode& node);

inline void mark_inode_dirty(inode& node)
{
    if (!node.i_state.has(inode_state::dirty))
        __mark_inode_dirty(node);
}

// Writes the inode if it is dirty: 0, or the file system's reason why it could not.
int write_inode_now(inode& node);

// Device 0 means all.
void sync_device_inodes(dev_t device);

void clear_inode(inode& node);

// Inodes that nobody uses and the cache keeps, and the last number given to an inode of no volume.
extern int icache_unused_count;
extern ino_t last_inode_number;

// Drops the volume's unused inodes, and tells whether any is in use.
bool invalidate_inodes(superblock& sb);
int icache_shrink_for_memory(int priority);

// The device block that holds a block of the file; 0 when there is none, or no way to know.
long bmap(inode& node, long block);

void update_atime(inode& node);
int notify_change(dentry& entry, attr_change& change);

// May take the set-group-id bit out of the change.
int inode_change_ok(inode& node, attr_change& change);
void inode_setattr(inode& node, const attr_change& change);

// Takes `i_sem` and sets the size, with no further checks.
int do_truncate(dentry& entry, loff_t length);

// For an inode that could not be read: everything done to it gives -EIO.
void make_bad_inode(inode& node);
bool is_bad_inode(const inode& node);

// Sets the mode, and the operations of a device, FIFO or socket.
void init_special_inode(inode& node, mode_t mode, dev_t device);

void inode_cache_init();
