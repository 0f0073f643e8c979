// ioctl: the requests that every descriptor understands, those of regular files, and the file's own.

#include <asm/uaccess.h>
#include <kavro/abi/ioctl.h>
#include <kavro/core/capability.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/superblock.h>
#include <kavro/vfs/syscalls.h>

namespace {

// Routes an ioctl request from the descriptor inward. sys_ioctl first handles the requests that
// concern the descriptor or the open flags, which need no inode; regular files then go through
// regular_file_ioctl, and what that does not know ends here, at the file's own operation. A file
// without such an operation gets -ENOTTY. The argument is a plain number until a handler wraps it
// as a user pointer.
long file_ioctl(file& opened, unsigned request, unsigned long argument)
{
    inode& node = inode_of(opened);
    auto ioctl = operation_of(opened, &file_operations::ioctl);
    return ioctl ? ioctl(node, opened, request, argument) : -ENOTTY;
}

long regular_file_ioctl(file& opened, unsigned request, unsigned long argument)
{
    inode& node = inode_of(opened);
    user_ptr<int> value(argument);
    switch (request) {
    case FIBMAP: {
        if (!node.i_mapping->a_ops || !node.i_mapping->a_ops->bmap)
            return -EINVAL;
        if (!capable(capability::sys_rawio))
            return -EPERM;
        // The same user integer carries the file block in and the device block out.
        int block;
        if (int error = get_user(block, value))
            return error;
        return put_user(static_cast<int>(bmap(node, block)), value);
    }
    case FIONREAD:
        // The subtraction is done in 32 bits and may come out negative: size 100 at position 30
        // gives 70, at position 130 gives -30.
        return put_user(static_cast<int>(static_cast<u32>(node.i_size) - static_cast<u32>(opened.f_pos)),
                        value);
    case FIGETBSZ:
        if (!node.i_sb)
            return -EBADF;
        return put_user(static_cast<int>(node.i_sb->s_blocksize), value);
    default:
        return file_ioctl(opened, request, argument);
    }
}

long switch_async(unsigned fd, file& opened, user_ptr<int> value)
{
    int on;
    if (int error = get_user(on, value))
        return error;
    // Both sides are reduced to bool, so a value of 2 with FASYNC already set counts as no change
    // and the file's hook is not called.
    if (bool(on) != bool(opened.f_flags & FASYNC)) {
        if (auto fasync = operation_of(opened, &file_operations::fasync)) {
            int error = fasync(static_cast<int>(fd), opened, on != 0);
            // A failing hook leaves the flag as it was; a file with no hook still has its flag
            // changed below.
            if (error < 0)
                return error;
        }
    }
    if (on)
        opened.f_flags |= FASYNC;
    else
        opened.f_flags &= ~FASYNC;
    return 0;
}

long switch_nonblocking(file& opened, user_ptr<int> value)
{
    int on;
    if (int error = get_user(on, value))
        return error;
    if (on)
        opened.f_flags |= O_NONBLOCK;
    else
        opened.f_flags &= ~O_NONBLOCK;
    return 0;
}

} // namespace

long sys_ioctl(unsigned fd, unsigned request, unsigned long argument)
{
    // The reference keeps the file open until the request returns, even if the descriptor is
    // closed meanwhile.
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    switch (request) {
    case FIOCLEX:
        set_descriptor_close_on_exec(fd, true);
        return 0;
    case FIONCLEX:
        set_descriptor_close_on_exec(fd, false);
        return 0;
    case FIOASYNC:
        return switch_async(fd, *opened, user_ptr<int>(argument));
    case FIONBIO:
        return switch_nonblocking(*opened, user_ptr<int>(argument));
    }
    if (!has_inode(*opened))
        return -ENOENT;
    if (is_regular(inode_of(*opened)))
        return regular_file_ioctl(*opened, request, argument);
    return file_ioctl(*opened, request, argument);
}
