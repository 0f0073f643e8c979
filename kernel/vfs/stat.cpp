// What the stat calls and readlink report of a file.
//
// A record is built whole in the kernel and copied out in one piece. No lock is taken: the inode's fields
// are read in one pass, without sleeping.

#include "names.h"

#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/syscalls.h>

namespace {

// Reports the attributes of an inode in one of three record layouts, and the text of a symbolic
// link. Calls by path and by descriptor meet in stat_entry, which revalidates the inode, picks the
// fill overload by the record type and copies the result out. stat_path and stat_descriptor hold
// their reference until that is done, so the entry stays in place meanwhile. sys_readlink uses the
// same lookup and revalidation but leaves the copying to the inode's own operation.
int old_stat_warnings_left = 5;

constexpr u32 default_block_size = 1024;

// For a file system that keeps no count: the data blocks of the size and the index blocks they need, in
// 512-byte units.
template <typename Size>
u32 estimated_blocks(Size size)
{
    // Seven data blocks need no index block. A size of 10000 gives 10 data blocks and 1 index
    // block, so 22 units are returned.
    Size data = (size + 1023) / 1024;
    Size total = data;
    if (data > 7) {
        // Rounds data - 7 up to whole index blocks of 512 entries: (data - 7 + 511) / 512.
        Size first = (data + 504) / 512;
        total += first;
        // The first index block is reached directly; further ones need a second level. For 1 MiB,
        // data is 1024, first is 2 and second is 1, so the total is 1027 blocks or 2054 units.
        if (first > 1) {
            Size second = (first + 510) / 512;
            total += second;
            if (second > 1)
                total += 1;
        }
    }
    return static_cast<u32>(2 * total);
}

template <typename Size>
void fill_blocks(const inode& node, u32& block_size, u32& blocks, Size size)
{
    // i_blksize decides for both numbers: when it is 0, i_blocks is not used either, and the
    // estimate counts in the same 1024-byte blocks that are reported as the block size.
    if (node.i_blksize) {
        block_size = node.i_blksize;
        blocks = node.i_blocks;
    } else {
        block_size = default_block_size;
        blocks = estimated_blocks(size);
    }
}

// The fields every record shares; each record narrows the size to its own width.
template <typename Record>
void fill_common(const inode& node, Record& record)
{
    record.st_dev = node.i_dev;
    record.st_ino = node.i_ino;
    record.st_mode = node.i_mode;
    record.st_nlink = node.i_nlink;
    record.st_uid = node.i_uid;
    record.st_gid = node.i_gid;
    record.st_rdev = node.i_rdev;
    record.st_size = static_cast<decltype(record.st_size)>(node.i_size);
    record.st_atime = node.i_atime;
    record.st_mtime = node.i_mtime;
    record.st_ctime = node.i_ctime;
}

void fill(const inode& node, old_stat_record& record)
{
    // One counter serves all callers: after five messages, whichever programs caused them, the old
    // calls are answered silently.
    if (old_stat_warnings_left) {
        old_stat_warnings_left--;
        printk("VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->command_name);
    }
    fill_common(node, record);
}

void fill(const inode& node, stat_record& record)
{
    fill_common(node, record);
    fill_blocks(node, record.st_blksize, record.st_blocks, static_cast<s32>(node.i_size));
}

void fill(const inode& node, stat64_record& record)
{
    fill_common(node, record);
    // Passes i_size unnarrowed, so the estimate is computed in that field's own type.
    fill_blocks(node, record.st_blksize, record.st_blocks, node.i_size);
}

// Gives the file system a chance to refresh the inode before its fields are read; without the
// operation the inode is taken as current. The entry must have an inode, which is used here
// unchecked.
int revalidate(dentry& entry)
{
    inode& node = *entry.d_inode;
    return node.i_op->revalidate ? node.i_op->revalidate(entry) : 0;
}

template <typename Record>
long stat_entry(dentry& entry, user_ptr<Record> out)
{
    // Must come before fill, which would otherwise report the fields from before the refresh. On
    // an error nothing is written to the caller.
    if (int error = revalidate(entry))
        return error;
    // Cleared first because the whole record is copied out: a member that the chosen fill does not
    // set reaches the caller as 0, not as leftover stack contents.
    Record record = {};
    fill(*entry.d_inode, record);
    return copy_to_user(out, &record, sizeof record) ? -EFAULT : 0;
}

template <typename Record>
long stat_path(user_ptr<const char> path, lookup_flags flags, user_ptr<Record> out)
{
    result<ref<dentry>> found = __namei(path, flags);
    if (!found)
        return found.error();
    return stat_entry(*found, out);
}

template <typename Record>
long stat_descriptor(unsigned fd, user_ptr<Record> out)
{
    // Holding the file also holds its f_dentry, even if another thread closes the descriptor
    // during the call.
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    return stat_entry(*opened->f_dentry, out);
}

constexpr lookup_flags following = lookup_flag::follow_final_link;
// With no flag set, a final symbolic link is itself the result, which the lstat calls and
// sys_readlink rely on.
constexpr lookup_flags not_following = {};

} // namespace

long sys_old_stat(user_ptr<const char> path, user_ptr<old_stat_record> record)
{
    return stat_path(path, following, record);
}

long sys_old_lstat(user_ptr<const char> path, user_ptr<old_stat_record> record)
{
    return stat_path(path, not_following, record);
}

long sys_old_fstat(unsigned fd, user_ptr<old_stat_record> record)
{
    return stat_descriptor(fd, record);
}

long sys_stat(user_ptr<const char> path, user_ptr<stat_record> record)
{
    return stat_path(path, following, record);
}

long sys_lstat(user_ptr<const char> path, user_ptr<stat_record> record)
{
    return stat_path(path, not_following, record);
}

long sys_fstat(unsigned fd, user_ptr<stat_record> record)
{
    return stat_descriptor(fd, record);
}

long sys_stat64(user_ptr<const char> path, user_ptr<stat64_record> record)
{
    return stat_path(path, following, record);
}

long sys_lstat64(user_ptr<const char> path, user_ptr<stat64_record> record)
{
    return stat_path(path, not_following, record);
}

long sys_fstat64(unsigned fd, user_ptr<stat64_record> record)
{
    return stat_descriptor(fd, record);
}

long sys_readlink(user_ptr<const char> path, user_ptr<char> buffer, int size)
{
    if (size <= 0)
        return -EINVAL;
    // Following the final link would return its target, and the link's own text could not be read.
    result<ref<dentry>> found = __namei(path, not_following);
    if (!found)
        return found.error();
    inode& node = *found->d_inode;
    // An inode without this operation is not a readable link; it is refused before its access time
    // is touched.
    if (!node.i_op->readlink)
        return -EINVAL;
    if (int error = revalidate(*found))
        return error;
    // The access time is updated before the text is read, so a read that then fails still counts
    // as an access.
    update_atime(node);
    // The operation's result is passed on as it is. page_readlink, for one, gives the number of
    // bytes copied, without a terminator: a text of 20 bytes and a size of 8 give 8.
    return node.i_op->readlink(*found, buffer, size);
}
