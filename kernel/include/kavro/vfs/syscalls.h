// The system calls of files, names and mounts. A 64-bit argument starts at an even register, as it does
// for any function, so the padding that programs leave before one needs no parameter.
#pragma once

#include <kavro/abi/dirent.h>
#include <kavro/abi/poll.h>
#include <kavro/abi/stat.h>
#include <kavro/abi/uio.h>
#include <kavro/lib/types.h>

// Declares the entry points through which programs work with files, names, directories and mounts.
// Addresses arrive as `user_ptr`, so they refer to the calling program's memory, and results go
// back in a long, with an error as a negative number such as -ENOSYS. Several calls come in
// families that differ in how they name the file: by path, by descriptor, or by a path whose final
// link is not followed. Others differ in the width of a length or the layout of a record.
struct timeval;

long sys_open(user_ptr<const char> path, unsigned open_flags, mode_t mode);
long sys_creat(user_ptr<const char> path, mode_t mode);
long sys_close(unsigned fd);
long sys_vhangup();

long sys_read(unsigned fd, user_ptr<char> buffer, size_t count);
long sys_write(unsigned fd, user_ptr<const char> buffer, size_t count);
// The position belongs to this call alone, and the file's own stays where it was. The first three
// arguments take places 0 to 2, so the position skips place 3 and starts at 4.
long sys_pread(unsigned fd, user_ptr<char> buffer, size_t count, loff_t position);
long sys_pwrite(unsigned fd, user_ptr<const char> buffer, size_t count, loff_t position);
long sys_readv(unsigned fd, user_ptr<const iovec> vector, size_t count);
long sys_writev(unsigned fd, user_ptr<const iovec> vector, size_t count);
long sys_lseek(unsigned fd, off_t offset, unsigned whence);
// The offset is `high` << 32 | `low`, so 1 and 0 mean 4 GiB. The new position goes out through
// `reached`, since a 32-bit long could not hold it.
long sys_llseek(unsigned fd, u32 high, u32 low, user_ptr<loff_t> reached, unsigned whence);

long sys_dup(unsigned fd);
long sys_dup2(unsigned old_fd, unsigned new_fd);
long sys_fcntl(unsigned fd, unsigned command, unsigned long argument);
long sys_ioctl(unsigned fd, unsigned request, unsigned long argument);
long sys_flock(unsigned fd, unsigned command);
// `count` is the highest descriptor plus one, so watching descriptor 5 takes 6. The answer
// overwrites the three bit sets, and a null `limit` waits without end.
long sys_select(int count, user_ptr<u32> readable, user_ptr<u32> writable, user_ptr<u32> exceptional,
                user_ptr<timeval> limit);
// A negative time waits without limit, and 0 only looks.
long sys_poll(user_ptr<pollfd> records, unsigned count, long milliseconds);

long sys_mknod(user_ptr<const char> path, mode_t mode, unsigned device);
long sys_mkdir(user_ptr<const char> path, mode_t mode);
long sys_rmdir(user_ptr<const char> path);
long sys_link(user_ptr<const char> old_path, user_ptr<const char> new_path);
long sys_symlink(user_ptr<const char> target, user_ptr<const char> path);
long sys_unlink(user_ptr<const char> path);
long sys_rename(user_ptr<const char> old_path, user_ptr<const char> new_path);
// The text comes without a terminator, so the program must go by the returned length.
long sys_readlink(user_ptr<const char> path, user_ptr<char> buffer, int size);
long sys_readdir(unsigned fd, user_ptr<old_dirent_record> record, unsigned ignored_count);
long sys_getdents(unsigned fd, user_ptr<dirent_record> buffer, int size);

long sys_old_stat(user_ptr<const char> path, user_ptr<old_stat_record> record);
long sys_old_lstat(user_ptr<const char> path, user_ptr<old_stat_record> record);
long sys_old_fstat(unsigned fd, user_ptr<old_stat_record> record);
long sys_stat(user_ptr<const char> path, user_ptr<stat_record> record);
long sys_lstat(user_ptr<const char> path, user_ptr<stat_record> record);
long sys_fstat(unsigned fd, user_ptr<stat_record> record);
long sys_stat64(user_ptr<const char> path, user_ptr<stat64_record> record);
long sys_lstat64(user_ptr<const char> path, user_ptr<stat64_record> record);
long sys_fstat64(unsigned fd, user_ptr<stat64_record> record);

long sys_truncate(user_ptr<const char> path, u32 length);
long sys_ftruncate(unsigned fd, u32 length);
// Reaches past the 4 GiB - 1 that the u32 of `sys_truncate` can express. With the path in place 0,
// the length skips place 1 and starts at 2.
long sys_truncate64(user_ptr<const char> path, loff_t length);
long sys_ftruncate64(unsigned fd, loff_t length);
// Null `times` stands for the current time.
long sys_utime(user_ptr<const char> path, user_ptr<const utimbuf> times);
long sys_access(user_ptr<const char> path, unsigned mode);
long sys_chmod(user_ptr<const char> path, mode_t mode);
long sys_fchmod(unsigned fd, mode_t mode);
long sys_chown(user_ptr<const char> path, uid_t uid, gid_t gid);
long sys_lchown(user_ptr<const char> path, uid_t uid, gid_t gid);
long sys_fchown(unsigned fd, uid_t uid, gid_t gid);

long sys_chdir(user_ptr<const char> path);
long sys_fchdir(unsigned fd);
long sys_chroot(user_ptr<const char> path);
long sys_getcwd(user_ptr<char> buffer, size_t size);

long sys_mount(user_ptr<const char> device, user_ptr<const char> directory, user_ptr<const char> type,
               u32 mount_flags, user_ptr<const char> options);
long sys_umount(user_ptr<const char> path);
long sys_umount2(user_ptr<const char> path, u32 umount_flags);
long sys_pivot_root(user_ptr<const char> new_root, user_ptr<const char> old_place);
long sys_statfs(user_ptr<const char> path, user_ptr<statfs_record> record);
long sys_fstatfs(unsigned fd, user_ptr<statfs_record> record);
long sys_ustat(unsigned device, user_ptr<ustat_record> record);
long sys_sysfs(int question, unsigned long first, unsigned long second);

// Both give -ENOSYS.
long sys_quotactl();
long sys_nfsservctl();

long sys_sync();
long sys_fsync(unsigned fd);
long sys_fdatasync(unsigned fd);
long sys_bdflush(int function, long data);
