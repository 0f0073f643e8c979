// File locks: byte ranges held by a process (POSIX), and whole files held by an open file (flock).
//
// On an inode's chain the flock locks come first. Each owner's POSIX locks then lie together, sorted, and
// never overlap. A request that must wait queues on the lock that blocks it, and starts over when woken.
#pragma once

#include <kavro/lib/math.h>
#include <kavro/vfs/superblock.h>

enum class lock_flag : u8 {
    posix = 1,
    flock = 2,
    access_check = 8, // a read or write that waits for a mandatory lock; never granted
};
FLAG_ENUM(lock_flag);

enum class lock_type : u8 { read = F_RDLCK, write = F_WRLCK, unlock = F_UNLCK };

// As the last byte of a lock: to the end of the file.
inline constexpr off_t max_lock_offset = max_of<off_t>;

// What is locked, how and by whom: the part of a lock that can be copied.
struct lock_terms {
    files_table* fl_owner = nullptr;
    pid_t fl_pid = 0;
    file* fl_file = nullptr;
    flags<lock_flag> fl_flags = {};
    lock_type fl_type = lock_type::read;
    off_t fl_start = 0;
    off_t fl_end = max_lock_offset;
    void (*fl_notify)(file_lock& waiter) = nullptr; // its blocker has changed or gone
    opaque<8> fl_private = {};                      // for a file system's lock operation
};

struct file_lock : lock_terms {
    file_lock() = default;
    explicit file_lock(const lock_terms& terms) : lock_terms(terms) {}

    file_lock* fl_chain = nullptr;
    list_link fl_global;
    list_link fl_block; // among the waiters of another lock
    list<file_lock, &file_lock::fl_block> fl_waiters;
    wait_queue fl_wait;
};

// Every granted lock, the newest first.
extern list<file_lock, &file_lock::fl_global> file_lock_table;

// A lock operation's answer to F_GETLK when it leaves the test to the lists here.
inline constexpr int lock_use_generic_test = 1;

// Set-group-id without group execute asks for mandatory locks.
constexpr bool is_mandatory_mode(mode_t mode)
{
    return (mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

inline bool has_mandatory_locking(const inode& node)
{
    return is_mandatory_mode(node.i_mode) && inode_has(node, inode_flag::mandatory_locks);
}

inline bool mandatory_lock_applies(const inode& node)
{
    return node.i_flock && has_mandatory_locking(node);
}

// Waits until no other owner's lock forbids the access; -EAGAIN at once for a non-blocking file.
int locks_mandatory_area(lock_type kind, inode& node, file* through, loff_t offset, size_t count);

// -EAGAIN if another owner holds any POSIX lock on the inode.
int locks_mandatory_any(inode& node);

// The two above, where mandatory locks apply.
inline int check_mandatory_area(lock_type kind, inode& node, file* through, loff_t offset, size_t count)
{
    return mandatory_lock_applies(node) ? locks_mandatory_area(kind, node, through, offset, count) : 0;
}

inline int check_mandatory_any(inode& node)
{
    return mandatory_lock_applies(node) ? locks_mandatory_any(node) : 0;
}

int posix_lock_file(file& file, file_lock& request, bool wait);
file_lock* posix_test_lock(file& file, const file_lock& request);
void posix_block_lock(file_lock& blocker, file_lock& waiter);
void posix_unblock_lock(file_lock& waiter);

void remove_posix_locks(file& file, files_table* owner);
void remove_flock_locks(file& file);

// The record-lock commands of fcntl.
int fcntl_get_lock(unsigned fd, user_ptr<flock_record> record);
int fcntl_set_lock(unsigned fd, unsigned command, user_ptr<flock_record> record);

int get_locks_text(char* page, char*& start, off_t offset, int count);
