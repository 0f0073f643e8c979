// What a process has of the file system: its descriptors, and its root and working directory.
//
// A table starts on its embedded arrays and only grows. Growing may sleep, and tasks may share a table,
// so no pointer into the arrays is kept across a sleep.
#pragma once

#include <kavro/lib/bitmap.h>
#include <kavro/vfs/file.h>

inline constexpr unsigned embedded_fds = 32;
inline constexpr unsigned embedded_fd_bits = 1024;
inline constexpr unsigned max_descriptors = 1024 * 1024;

struct files_table : pinned {
    int count = 1;
    unsigned max_fds = embedded_fds;
    unsigned max_fd_bits = embedded_fd_bits;
    unsigned next_fd_hint = 0; // no number below it is free
    file** fd = fd_embedded;
    u32* close_on_exec = close_on_exec_embedded;
    u32* open_fds = open_fds_embedded; // a number is taken before its slot is filled
    u32 close_on_exec_embedded[words_for_bits(embedded_fd_bits)] = {};
    u32 open_fds_embedded[words_for_bits(embedded_fd_bits)] = {};
    file* fd_embedded[embedded_fds] = {};

    // Takes no reference.
    file* file_at(unsigned number) const { return number < max_fds ? fd[number] : nullptr; }
};

// It holds a reference on both entries.
struct fs_context {
    int count = 1;
    mode_t umask = 022;
    dentry* root = nullptr;
    dentry* cwd = nullptr;
};

// These work on the running task's table.
ref<file> get_file_ref(unsigned fd);

// Reserves the lowest free number, for `install_fd` or `release_unused_fd`.
int get_unused_fd();
void release_unused_fd(unsigned fd);
void install_fd(unsigned fd, ref<file> opened);

// For ioctl and fcntl.
void set_descriptor_close_on_exec(unsigned fd, bool on);

// Without `release` the number stays reserved.
int close_descriptor(unsigned fd, bool release);

// Each makes room for descriptor `number`, in the slots or in the two sets.
int grow_fd_array(files_table& table, unsigned number);
int grow_fdset(files_table& table, unsigned number);

// Freeing an array of the embedded size does nothing.
file** alloc_descriptor_array(unsigned count);
u32* alloc_descriptor_set(unsigned bits);
void free_fd_array(file** array, unsigned count);
void free_fdset(u32* set, unsigned bits);
