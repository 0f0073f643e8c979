// Moving data between programs and open files, and moving the position.
//
// Each call holds a reference on its file throughout, so a sharer closing the descriptor meanwhile frees
// nothing under it. The transfer itself is the file's; these calls check access and mandatory locks.

#include <asm/uaccess.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/file_lock.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/syscalls.h>

namespace {

constexpr size_t max_transfer = 0x7fffffff;

enum class direction { read, write };

lock_type lock_kind(direction way)
{
    return way == direction::read ? lock_type::read : lock_type::write;
}

// Where a transfer starts, as the lock check sees it: an appending write lands at the end.
loff_t checked_start(file& opened, direction way, loff_t position)
{
    if (way == direction::write && (opened.f_flags & O_APPEND))
        return inode_of(opened).i_size;
    return position;
}

template <typename Buffer>
long transfer(unsigned fd, Buffer buffer, size_t count, direction way, loff_t* given_position)
{
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    if (way == direction::read ? !is_readable(*opened) : !is_writable(*opened))
        return -EBADF;
    loff_t& position = given_position ? *given_position : opened->f_pos;
    inode& node = inode_of(*opened);
    if (int error = check_mandatory_area(lock_kind(way), node, opened.get(),
                                         checked_start(*opened, way, position), count))
        return error;
    if constexpr (__is_same(Buffer, user_ptr<char>)) {
        auto read = operation_of(*opened, &file_operations::read);
        return read ? read(*opened, buffer, count, position) : -EINVAL;
    } else {
        auto write = operation_of(*opened, &file_operations::write);
        return write ? written_through(*opened, write(*opened, buffer, count, position)) : -EINVAL;
    }
}

ssize_t one_by_one(direction way, file& opened, const iovec* vector, size_t count)
{
    auto read = operation_of(opened, &file_operations::read);
    auto write = operation_of(opened, &file_operations::write);
    ssize_t total = 0;
    for (size_t i = 0; i < count; i++) {
        size_t length = vector[i].iov_len;
        ssize_t done =
            way == direction::read
                ? read(opened, vector[i].iov_base.template as<char>(), length, opened.f_pos)
                : write(opened, vector[i].iov_base.template as<const char>(), length, opened.f_pos);
        if (done < 0)
            return total ? total : done;
        total += done;
        if (static_cast<size_t>(done) < length)
            break;
    }
    return total;
}

ssize_t vector_read_write(direction way, file& opened, user_ptr<const iovec> user_vector, size_t count)
{
    if (count == 0)
        return 0;
    if (count > UIO_MAXIOV || !opened.f_op)
        return -EINVAL;
    iovec on_stack[UIO_FASTIOV];
    owned<iovec> allocated;
    iovec* vector = on_stack;
    if (count > UIO_FASTIOV) {
        allocated.reset(kmalloc_array<iovec>(count, MEM_KERNEL));
        if (!allocated)
            return -ENOMEM;
        vector = allocated.get();
    }
    if (copy_from_user(vector, user_vector, count * sizeof(iovec)))
        return -EFAULT;

    // Lengths are added in 32 bits by the lock check and the byte count, so neither may wrap.
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        if (vector[i].iov_len > max_transfer || total + vector[i].iov_len > max_transfer)
            return -EINVAL;
        total += vector[i].iov_len;
    }
    inode& node = inode_of(opened);
    if (int error = check_mandatory_area(lock_kind(way), node, &opened,
                                         checked_start(opened, way, opened.f_pos), total))
        return error;
    if (way == direction::read) {
        if (auto readv = operation_of(opened, &file_operations::readv))
            return readv(opened, vector, count, opened.f_pos);
    } else {
        if (auto writev = operation_of(opened, &file_operations::writev))
            return written_through(opened, writev(opened, vector, count, opened.f_pos));
        return written_through(opened, one_by_one(way, opened, vector, count));
    }
    return one_by_one(way, opened, vector, count);
}

long vector_call(unsigned fd, user_ptr<const iovec> vector, size_t count, direction way)
{
    ref<file> opened = get_file_ref(fd);
    if (!opened || !opened->f_op)
        return -EBADF;
    bool usable = way == direction::read
                      ? is_readable(*opened) && (opened->f_op->readv || opened->f_op->read)
                      : is_writable(*opened) && (opened->f_op->writev || opened->f_op->write);
    if (!usable)
        return -EBADF;
    return vector_read_write(way, *opened, vector, count);
}

loff_t seek(file& opened, loff_t offset, unsigned whence)
{
    auto llseek = operation_of(opened, &file_operations::llseek);
    return (llseek ? llseek : default_seek)(opened, offset, static_cast<int>(whence));
}

} // namespace

// A synchronous write returns once its bytes and the size are on the disk. A record that a write-back
// could not write for the writers in its way is written by the writer that leaves its call, so that a
// writer who never pauses does not keep the file's record from the disk for ever; its failure, if any, is
// for the next fsync to hear.
ssize_t written_through(file& opened, ssize_t written)
{
    inode& node = inode_of(opened);
    if (written <= 0 || !is_regular(node))
        return written;
    bool synchronous = (opened.f_flags & O_SYNC) || inode_has(node, inode_flag::synchronous);
    if (!synchronous && !node.i_state.has(inode_state::record_overdue))
        return written;
    auto fsync = operation_of(opened, &file_operations::fsync);
    if (!fsync)
        return written;
    sem_guard guard(node.i_sem);
    if (synchronous)
        return fsync(opened, *opened.f_dentry) ? -EIO : written;
    if (node.i_state.has(inode_state::record_overdue)) {
        node.i_state.clear(inode_state::record_overdue);
        (void)fsync(opened, *opened.f_dentry);
    }
    return written;
}

long sys_read(unsigned fd, user_ptr<char> buffer, size_t count)
{
    return transfer(fd, buffer, count, direction::read, nullptr);
}

long sys_write(unsigned fd, user_ptr<const char> buffer, size_t count)
{
    return transfer(fd, buffer, count, direction::write, nullptr);
}

long sys_pread(unsigned fd, user_ptr<char> buffer, size_t count, loff_t position)
{
    if (position < 0)
        return -EINVAL;
    return transfer(fd, buffer, count, direction::read, &position);
}

long sys_pwrite(unsigned fd, user_ptr<const char> buffer, size_t count, loff_t position)
{
    if (position < 0)
        return -EINVAL;
    return transfer(fd, buffer, count, direction::write, &position);
}

long sys_readv(unsigned fd, user_ptr<const iovec> vector, size_t count)
{
    return vector_call(fd, vector, count, direction::read);
}

long sys_writev(unsigned fd, user_ptr<const iovec> vector, size_t count)
{
    return vector_call(fd, vector, count, direction::write);
}

loff_t default_seek(file& opened, loff_t offset, int whence)
{
    if (whence == SEEK_CUR)
        offset += opened.f_pos;
    else if (whence == SEEK_END)
        offset += inode_of(opened).i_size;
    if (offset < 0)
        return -EINVAL;
    if (offset != opened.f_pos) {
        opened.f_pos = offset;
        opened.f_ra_seen = 0;
        opened.f_version = ++event;
    }
    return offset;
}

loff_t no_seek(file&, loff_t, int)
{
    return -ESPIPE;
}

ssize_t generic_read_dir(file&, user_ptr<char>, size_t, loff_t&)
{
    return -EISDIR;
}

long sys_lseek(unsigned fd, off_t offset, unsigned whence)
{
    ref<file> opened = get_file_ref(fd);
    if (!opened || !has_inode(*opened))
        return -EBADF;
    if (whence > static_cast<unsigned>(SEEK_END))
        return -EINVAL;
    loff_t reached = seek(*opened, offset, whence);
    if (reached != static_cast<off_t>(reached))
        return -EOVERFLOW;
    return static_cast<off_t>(reached);
}

long sys_llseek(unsigned fd, u32 high, u32 low, user_ptr<loff_t> reached, unsigned whence)
{
    ref<file> opened = get_file_ref(fd);
    if (!opened || !has_inode(*opened))
        return -EBADF;
    if (whence > static_cast<unsigned>(SEEK_END))
        return -EINVAL;
    loff_t position = seek(*opened, static_cast<loff_t>(static_cast<u64>(high) << 32 | low), whence);
    if (position < 0)
        return static_cast<long>(position);
    if (copy_to_user(reached, &position, sizeof(position)))
        return -EFAULT;
    return 0;
}
