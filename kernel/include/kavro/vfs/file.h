// Open files: what descriptors, mappings and calls in progress refer to.
//
// No interrupt handler takes or drops a reference, so the counts and lists need no guard.
#pragma once

#include <kavro/abi/fcntl.h>
#include <kavro/abi/uio.h>
#include <kavro/vfs/dentry.h>

class poll_table;
struct file;
struct file_lock;
struct files_table;
struct vm_area_struct;

enum class file_mode : u32 { read = 1, write = 2 };
FLAG_ENUM(file_mode);

// Takes one directory entry. A negative result refuses it: the listing stops, and stays at that entry.
using readdir_fill = int (*)(void* context, const char* name, size_t length, off_t position, ino_t number);

// `position` is `f_pos` itself, except under pread and pwrite.
struct file_operations {
    loff_t (*llseek)(file& file, loff_t offset, int whence) = nullptr;
    ssize_t (*read)(file& file, user_ptr<char> buffer, size_t count, loff_t& position) = nullptr;
    ssize_t (*write)(file& file, user_ptr<const char> buffer, size_t count, loff_t& position) = nullptr;
    int (*readdir)(file& file, void* context, readdir_fill fill) = nullptr;
    unsigned (*poll)(file& file, poll_table* table) = nullptr;
    int (*ioctl)(inode& node, file& file, unsigned request, unsigned long argument) = nullptr;
    int (*mmap)(file& file, vm_area_struct& area) = nullptr;
    int (*open)(inode& node, file& file) = nullptr;
    int (*flush)(file& file) = nullptr;                // at every close
    int (*release)(inode& node, file& file) = nullptr; // with the last reference
    int (*fsync)(file& file, dentry& entry) = nullptr;
    int (*fasync)(int fd, file& file, bool on) = nullptr;
    int (*lock)(file& file, int command, file_lock& lock) = nullptr;
    // The vector is the kernel's own copy, and may be used up.
    ssize_t (*readv)(file& file, iovec* vector, size_t count, loff_t& position) = nullptr;
    ssize_t (*writev)(file& file, iovec* vector, size_t count, loff_t& position) = nullptr;
};

// Who is told when the file becomes ready.
struct file_owner {
    pid_t pid = 0; // negative for a process group, 0 for nobody
    uid_t uid = 0; // of the task that set it
    uid_t euid = 0;
    int signum = 0; // 0 for a plain SIGIO
};

struct file {
    list_link f_list;
    dentry* f_dentry = nullptr;
    const file_operations* f_op = nullptr; // may be null
    int f_count = 1;
    unsigned f_flags = 0; // O_*
    flags<file_mode> f_mode;
    loff_t f_pos = 0;
    u32 f_ra_seen = 0; // read-ahead: nonzero once the file was read and not moved since
    u32 f_ra_max = 0;
    u32 f_ra_end = 0;
    u32 f_ra_len = 0;
    u32 f_ra_window = 0;
    file_owner f_owner;
    uid_t f_uid = 0;
    gid_t f_gid = 0;
    int f_error = 0;
    u32 f_version = 0;
    void* private_data = nullptr;
};

using file_list = list<file, &file::f_list>;

// The source of the stamps in `f_version` and `i_version`: increment it, then use it.
extern u32 event;

extern int max_files;

// Only modules refer to it: the lists need no lock.
extern u32 files_lock;

// Reads and maps through the page cache, and nothing else.
extern const file_operations generic_ro_fops;

// Whether the file has an entry with an inode, which `inode_of` needs.
inline bool has_inode(const file& file)
{
    return file.f_dentry && file.f_dentry->d_inode;
}

inline inode& inode_of(const file& file)
{
    return *file.f_dentry->d_inode;
}

inline bool is_readable(const file& file)
{
    return file.f_mode.has(file_mode::read);
}

inline bool is_writable(const file& file)
{
    return file.f_mode.has(file_mode::write);
}

inline bool is_nonblocking(const file& file)
{
    return file.f_flags & O_NONBLOCK;
}

// Whether a read or write was given a position of its own, which a stream must refuse.
inline bool is_positioned(const file& file, const loff_t& position)
{
    return &position != &file.f_pos;
}

// One slot of the file's operations, null when it is empty or there is no table:
// `if (auto read = operation_of(file, &file_operations::read))`.
template <typename Operation>
Operation operation_of(const file& file, Operation file_operations::* slot)
{
    return file.f_op ? file.f_op->*slot : nullptr;
}

// The final release. It gives back the inode's write access if the file is writable.
void _fput(file& file);

// May sleep.
inline void drop_file_ref(file& file)
{
    if (--file.f_count == 0)
        _fput(file);
}

inline void ref_acquire(file& file)
{
    file.f_count++;
}

inline void ref_release(file& file)
{
    drop_file_ref(file);
}

// A blank record with one reference, or null. Until it has its entry, give it back with `put_filp`.
file* get_empty_filp();
void put_filp(file& file);

// Opens the entry into a record of the caller's, which joins no list.
int init_private_file(file& file, dentry& entry, flags<file_mode> mode);

// A null list leaves the file where it is.
void file_list_move(file& file, file_list* list);
void file_moveto(file& moved, file& behind);

bool may_remount_readonly(superblock& sb);

result<ref<file>> filp_open(const char* path, unsigned open_flags, mode_t mode);
result<ref<file>> open_dentry(ref<dentry> entry, unsigned open_flags);

// Drops the reference, after flushing the file and removing the record locks of `owner`.
int filp_close(file& file, files_table* owner);

// What a write that gave `written` returns. A write that its opener asks to be synchronous, or one to a
// file or volume that is written through, returns once its bytes and the size they give the file are on
// the disk; one whose bytes are in the file but could not reach the disk is an error.
ssize_t written_through(file& opened, ssize_t written);

// Operations that many tables share.
loff_t default_seek(file& file, loff_t offset, int whence);
loff_t no_seek(file& file, loff_t offset, int whence);                                       // -ESPIPE
ssize_t generic_read_dir(file& file, user_ptr<char> buffer, size_t count, loff_t& position); // -EISDIR

int vfs_readdir(file& file, readdir_fill fill, void* context);

// Makes a pipe: the descriptor to read from, then the one to write to.
int create_pipe(int (&fds)[2]);

void filp_cache_init();
