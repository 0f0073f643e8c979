// Reading directories: the one-entry readdir call and getdents.
//
// The directory's `i_sem` is held across the file system's readdir, so a batch of entries never sees a
// change half made. A callback that cannot store an entry refuses it, and the listing stays there.

#include <asm/uaccess.h>
#include <kavro/abi/dirent.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/syscalls.h>

namespace {

struct old_readdir_state {
    user_ptr<old_dirent_record> record;
    bool stored = false;
    int error = 0;
};

int fill_one_old_dirent(void* context, const char* name, size_t length, off_t position, ino_t number)
{
    auto& state = *static_cast<old_readdir_state*>(context);
    if (state.stored)
        return -EINVAL;
    old_dirent_record header = {.d_ino = number, .d_offset = position, .d_namlen = static_cast<u16>(length)};
    user_ptr<char> stored_name = state.record.as<char>() + offsetof(old_dirent_record, d_name);
    if (copy_to_user(state.record, &header, offsetof(old_dirent_record, d_name)) ||
        copy_to_user(stored_name, name, length) || put_user('\0', stored_name + length)) {
        state.error = -EFAULT;
        return -EFAULT;
    }
    state.stored = true;
    return 0;
}

struct getdents_state {
    user_ptr<char> current;
    user_ptr<dirent_record> previous;
    int left;
    int error = 0;
};

user_ptr<off_t> next_position_of(user_ptr<dirent_record> record)
{
    return record.field(&dirent_record::d_off);
}

int fill_dirent(void* context, const char* name, size_t length, off_t position, ino_t number)
{
    auto& state = *static_cast<getdents_state*>(context);
    state.error = -EINVAL;
    int reclen = (length + 14) & ~3u;
    if (reclen > state.left)
        return -EINVAL;
    dirent_record header = {.d_ino = number, .d_off = 0, .d_reclen = static_cast<u16>(reclen)};
    user_ptr<char> stored_name = state.current + offsetof(dirent_record, d_name);
    if (copy_to_user(state.current, &header, offsetof(dirent_record, d_name)) ||
        copy_to_user(stored_name, name, length) || put_user('\0', stored_name + length) ||
        (state.previous && put_user(position, next_position_of(state.previous)))) {
        state.error = -EFAULT;
        return -EFAULT;
    }
    state.previous = state.current.as<dirent_record>();
    state.current += reclen;
    state.left -= reclen;
    return 0;
}

} // namespace

int vfs_readdir(file& directory, readdir_fill fill, void* context)
{
    auto readdir = operation_of(directory, &file_operations::readdir);
    if (!readdir)
        return -ENOTDIR;
    inode& node = inode_of(directory);
    sem_guard held(node.i_sem);
    return readdir(directory, context, fill);
}

long sys_readdir(unsigned fd, user_ptr<old_dirent_record> record, unsigned)
{
    ref<file> directory = get_file_ref(fd);
    if (!directory)
        return -EBADF;
    old_readdir_state state = {.record = record};
    int error = vfs_readdir(*directory, fill_one_old_dirent, &state);
    if (error < 0)
        return error;
    if (!state.stored && state.error == -EFAULT)
        return -EFAULT;
    return state.stored;
}

long sys_getdents(unsigned fd, user_ptr<dirent_record> buffer, int size)
{
    ref<file> directory = get_file_ref(fd);
    if (!directory)
        return -EBADF;
    getdents_state state = {.current = buffer.as<char>(), .previous = nullptr, .left = size};
    int error = vfs_readdir(*directory, fill_dirent, &state);
    if (error < 0)
        return error;
    if (!state.previous)
        return state.error;
    if (put_user(static_cast<off_t>(directory->f_pos), next_position_of(state.previous)))
        return -EFAULT;
    return size - state.left;
}
