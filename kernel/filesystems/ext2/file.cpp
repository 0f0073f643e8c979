// Regular files and directories as open files: seeking, opening, closing and fsync.
//
// Reading, writing and mapping go through the page cache over the block mapping. fsync writes what the
// file owns: its data pages, its pointer blocks, for a directory its entry blocks and what their entries
// name, and the inode.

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

// Starts the write of a cached, dirty block, or waits for it: 0, or -EIO when it failed. A block that
// changed again while it was being written is written once more.
int sync_cached_block(superblock& sb, u32 block, bool wait)
{
    if (!block)
        return 0;
    ref<buffer_head> buffer = get_hash_table(sb.s_dev, block, sb.s_blocksize);
    if (!buffer)
        return 0;
    if (wait) {
        wait_on_buffer(*buffer);
        if (buffer_uptodate(*buffer) && buffer_dirty(*buffer) && !write_buffer_now(*buffer))
            return -EIO;
        return buffer_failed(*buffer) ? -EIO : 0;
    }
    if (buffer_uptodate(*buffer) && buffer_dirty(*buffer))
        ll_rw_block(io_command::write, *buffer);
    return 0;
}

// A tree of pointer blocks `depth` levels above the data; an empty slot ends it.
int sync_tree(inode& node, u32 block, unsigned depth, bool wait)
{
    if (!block)
        return 0;
    if (int error = sync_cached_block(*node.i_sb, block, wait))
        return error;
    if (depth == 1)
        return 0;
    ref<buffer_head> pointers = bread(node.i_dev, block, node.i_sb->s_blocksize);
    if (!pointers)
        return -EIO;
    int error = 0;
    const le32* entries = pointers->data_as<le32>();
    for (u32 i = 0; i < ext2_addr_per_block(*node.i_sb); i++)
        if (int failed = sync_tree(node, entries[i], depth - 1, wait))
            error = failed;
    return error;
}

// An entry is of use after a crash only if what it names is on the disk too: the inode, and for a
// directory the block that holds its "." and "..". They are written with the entry, never after it.
int sync_named_inode(superblock& sb, ino_t number, bool wait)
{
    if (!wait)
        if (ref<inode> named = find_cached_inode(sb, number); named && named->i_state.has(inode_state::dirty))
            write_inode_now(*named);
    u32 offset;
    u32 block = ext2_inode_block(sb, number, offset);
    ref<buffer_head> table = block ? get_hash_table(sb.s_dev, block, sb.s_blocksize) : nullptr;
    if (!table)
        return 0;
    int error = sync_cached_block(sb, block, wait);
    const auto& record = *reinterpret_cast<const ext2_inode_record*>(table->b_data + offset);
    if (S_ISDIR(record.i_mode))
        if (int failed = sync_cached_block(sb, record.i_block[0], wait))
            error = failed;
    return error;
}

bool is_dot_or_dot_dot(const ext2_dir_entry& entry)
{
    return entry.name[0] == '.' && (entry.name_len == 1 || (entry.name_len == 2 && entry.name[1] == '.'));
}

int sync_named_inodes(inode& dir, const buffer_head& entries, u32 block, bool wait)
{
    superblock& sb = *dir.i_sb;
    int error = 0;
    for (u32 at = 0; at < entries.b_size;) {
        const auto& entry = *reinterpret_cast<const ext2_dir_entry*>(entries.b_data + at);
        if (!ext2_check_dir_entry("ext2_sync_file", &dir, entry, entries, block * entries.b_size + at))
            return -EIO;
        if (entry.inode && entry.inode != dir.i_ino && !is_dot_or_dot_dot(entry))
            if (int failed = sync_named_inode(sb, entry.inode, wait))
                error = failed;
        at += entry.rec_len;
    }
    return error;
}

// A directory's entries live in the buffer cache, not in its pages. Only cached blocks can hold entries
// that the disk does not know yet.
int sync_directory_blocks(inode& dir, bool wait)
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
        if (!entries)
            continue;
        if (buffer_uptodate(*entries) && sync_named_inodes(dir, *entries, static_cast<u32>(block), wait))
            error = -EIO;
        if (sync_cached_block(sb, answer.b_blocknr, wait))
            error = -EIO;
    }
    return error;
}

} // namespace

int ext2_sync_file(file&, dentry& entry)
{
    inode& node = *entry.d_inode;
    int error = 0;
    if (!ext2_is_fast_link(node)) {
        error |= generic_buffer_fdatasync(node, 0, ~0u);
        const ext2_file_info& info = ext2_i(node);
        constexpr bool passes[] = {false, true};
        for (bool wait : passes) {
            error |= sync_tree(node, info.data[EXT2_IND_BLOCK], 1, wait);
            error |= sync_tree(node, info.data[EXT2_DIND_BLOCK], 2, wait);
            error |= sync_tree(node, info.data[EXT2_TIND_BLOCK], 3, wait);
            if (is_directory(node))
                error |= sync_directory_blocks(node, wait);
        }
    }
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
