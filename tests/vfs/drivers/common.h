// What the test drivers of open files share: a file of memory, opened as often as a check wants it.
#pragma once

#include <asm/uaccess.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/inode.h>

namespace fixture {

inline char memory_bytes[512];

inline ssize_t memory_read(file& opened, user_ptr<char> buffer, size_t count, loff_t& position)
{
    loff_t size = inode_of(opened).i_size;
    if (position >= size)
        return 0;
    size_t length = min<loff_t>(count, size - position);
    if (copy_to_user(buffer, memory_bytes + position, length))
        return -EFAULT;
    position += length;
    return static_cast<ssize_t>(length);
}

inline ssize_t memory_write(file& opened, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    size_t room = sizeof memory_bytes - min<loff_t>(position, sizeof memory_bytes);
    size_t length = min(count, room);
    if (copy_from_user(memory_bytes + position, buffer, length))
        return -EFAULT;
    position += length;
    inode& node = inode_of(opened);
    node.i_size = max<loff_t>(node.i_size, position);
    return static_cast<ssize_t>(length);
}

inline constinit const file_operations memory_operations = {
    .read = memory_read,
    .write = memory_write,
};

// A regular file of `size` bytes on no volume, its entry the root of nothing.
inline ref<dentry> memory_file(loff_t size, const file_operations& operations = memory_operations)
{
    ref<inode> node = get_empty_inode();
    if (!node)
        return nullptr;
    node->i_mode = S_IFREG | 0644;
    node->i_size = size;
    node->i_fop = &operations;
    return d_alloc_root(move(node));
}

// A descriptor of the running task for the entry, or a negative error.
inline int open_descriptor(dentry& entry, unsigned open_flags)
{
    int fd = get_unused_fd();
    if (fd < 0)
        return fd;
    result<ref<file>> opened = open_dentry(share_ref(&entry), open_flags);
    if (!opened) {
        release_unused_fd(fd);
        return opened.error();
    }
    install_fd(fd, opened.take());
    return fd;
}

} // namespace fixture
