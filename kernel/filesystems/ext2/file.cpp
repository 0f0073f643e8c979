// Regular files and directories as open files: seeking, opening, closing and fsync.
//
// Reading, writing and mapping go through the page cache over the block mapping. fsync writes the inode in
// the order of write_order.cpp, after what it names; a directory's fsync also writes the inodes that its
// entries name.

#include "ext2.h"

#include <kavro/memory/page_cache.h>

namespace {

loff_t ext2_file_lseek(file& file, loff_t offset, int whence)
{
    inode& node = inode_of(file);
    if (whence == SEEK_END)
        offset += node.i_size;
    else if (whence == SEEK_CUR)
        offset += file.f_pos;
    if (offset < 0)
        return -EINVAL;
    if (static_cast<u64>(offset) >> 32 &&
        static_cast<u64>(offset) > ext2_max_sizes[node.i_sb->s_blocksize_bits])
        return -EINVAL;
    if (offset != file.f_pos) {
        file.f_pos = offset;
        file.f_ra_seen = 0;
        file.f_version = ++event;
    }
    return offset;
}

int ext2_open_file(inode& node, file& file)
{
    if (static_cast<u64>(node.i_size) >> 32 && !(file.f_flags & O_LARGEFILE))
        return -EFBIG;
    return 0;
}

int ext2_release_file(inode& node, file& file)
{
    if (is_writable(file))
        ext2_release_prealloc(node);
    return 0;
}

bool is_dot_or_dot_dot(const ext2_dir_entry& entry)
{
    return entry.name[0] == '.' && (entry.name_len == 1 || (entry.name_len == 2 && entry.name[1] == '.'));
}

int sync_named_inodes(inode& dir, const buffer_head& entries, u32 block)
{
    superblock& sb = *dir.i_sb;
    int error = 0;
    for (u32 at = 0; at < entries.b_size;) {
        const auto& entry = *reinterpret_cast<const ext2_dir_entry*>(entries.b_data + at);
        if (!ext2_check_dir_entry("ext2_sync_file", &dir, entry, entries, block * entries.b_size + at))
            return -EIO;
        if (entry.inode && entry.inode != dir.i_ino && !is_dot_or_dot_dot(entry))
            if (int failed = ext2_write_named_inode(sb, entry.inode))
                error = failed;
        at += entry.rec_len;
    }
    return error;
}

// The entries' inodes are on the disk since they were entered, but may have changed since: a directory's
// fsync makes each named inode durable as it stands, with what it names. Only cached blocks can hold
// entries whose inodes are still changing.
int sync_entries_of(inode& dir)
{
    superblock& sb = *dir.i_sb;
    u64 blocks = (static_cast<u64>(dir.i_size) + sb.s_blocksize - 1) >> sb.s_blocksize_bits;
    int error = 0;
    for (u64 block = 0; block < blocks && block < ext2_max_blocks(sb); block++) {
        buffer_head answer;
        if (int failed = ext2_get_block(dir, static_cast<long>(block), answer, false)) {
            error = failed;
            continue;
        }
        if (!buffer_mapped(answer))
            continue;
        ref<buffer_head> entries = get_hash_table(sb.s_dev, answer.b_blocknr, sb.s_blocksize);
        if (entries && buffer_uptodate(*entries) && sync_named_inodes(dir, *entries, static_cast<u32>(block)))
            error = -EIO;
    }
    return error;
}

} // namespace

int ext2_sync_file(file&, dentry& entry)
{
    inode& node = *entry.d_inode;
    int error = is_directory(node) ? sync_entries_of(node) : 0;
    // The record goes after what it names: pages, a directory's blocks, pointer blocks.
    error |= ext2_sync_inode(node);
    return error ? -EIO : 0;
}

constinit const file_operations ext2_file_fops = {
    .llseek = ext2_file_lseek,
    .read = generic_file_read,
    .write = generic_file_write,
    .ioctl = ext2_ioctl,
    .mmap = generic_file_mmap,
    .open = ext2_open_file,
    .release = ext2_release_file,
    .fsync = ext2_sync_file,
};

constinit const file_operations ext2_dir_fops = {
    .read = generic_read_dir,
    .readdir = ext2_readdir,
    .ioctl = ext2_ioctl,
    .fsync = ext2_sync_file,
};

constinit const inode_operations ext2_file_iops = {
    .truncate = ext2_trim_blocks,
};
