// Regular files and directories as open files: seeking, opening, closing and fsync.
//
// Reading, writing and mapping go through the page cache over the block mapping. fsync writes the inode in
// the order of write_order.cpp, after what it names; a directory's fsync also writes the inodes that its
// entries name.

#include "ext2.h"

#include <kavro/core/task.h>
#include <kavro/memory/page_cache.h>

namespace {

// The largest size that an inode without the large-file feature may record.
constexpr u64 small_file_limit = (u64{1} << 31) - 1;

// A file's size may reach one past its largest offset, where every block it can map is mapped. A volume of
// the first revision has no feature words, so its files stay small.
u64 largest_size(superblock& sb)
{
    if (ext2_es(sb).s_rev_level == EXT2_GOOD_OLD_REV)
        return small_file_limit;
    return ext2_max_sizes[sb.s_blocksize_bits] + 1;
}

// A checker takes a volume with a file past 2 GB for damaged unless the volume says that it holds such
// files, so the feature is on the disk before any inode with that size can be.
int allow_size(superblock& sb, u64 size)
{
    ext2_volume_info& info = ext2_sb(sb);
    if (size <= small_file_limit || (info.feature_ro_compat & EXT2_FEATURE_RO_COMPAT_LARGE_FILE))
        return 0;
    if (size > largest_size(sb))
        return -EFBIG;
    ext2_super_record& es = *info.es;
    es.s_feature_ro_compat |= EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
    info.feature_ro_compat |= EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
    ext2_mark_super_dirty(sb);
    if (write_buffer_now(*info.sbh))
        return 0;
    es.s_feature_ro_compat &= ~EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
    info.feature_ro_compat &= ~EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
    return -EIO;
}

// Whether a write that came back short may have stopped for want of room rather than at the task's limit
// on file sizes, which has already told the task, or for a kill, which ends the call where it stands.
bool may_have_stopped_for_room(loff_t position)
{
    if (current->pending_signals.has(SIGKILL))
        return false;
    u32 limit = current_limit(RLIMIT_FSIZE);
    return limit == RLIM_INFINITY || position < loff_t{limit};
}

// A write is cut at the largest size the volume allows. One that finds less room than it asks for stores
// what fits: the page that found no room for all its blocks is written again a block at a time.
ssize_t ext2_file_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    inode& node = inode_of(file);
    superblock& sb = *node.i_sb;
    loff_t start = file.f_flags & O_APPEND ? node.i_size : position;
    if (count && start >= 0) {
        u64 largest = largest_size(sb);
        if (static_cast<u64>(start) >= largest)
            return -EFBIG;
        count = static_cast<size_t>(min<u64>(count, largest - static_cast<u64>(start)));
        if (int error = allow_size(sb, static_cast<u64>(start) + count))
            return error;
    }
    ssize_t written = generic_file_write(file, buffer, count, position);
    if (written != -ENOSPC && (written < 0 || static_cast<size_t>(written) == count))
        return written;
    size_t done = written > 0 ? static_cast<size_t>(written) : 0;
    while (done < count && may_have_stopped_for_room(position)) {
        size_t in_block = static_cast<size_t>(position) & (sb.s_blocksize - 1);
        ssize_t more = generic_file_write(file, buffer + done,
                                          min<size_t>(count - done, sb.s_blocksize - in_block), position);
        if (more <= 0)
            break;
        done += static_cast<size_t>(more);
    }
    return done ? static_cast<ssize_t>(done) : written;
}

// Sizes are checked before anything changes; the rest is the common rule.
int ext2_setattr(dentry& entry, attr_change& change)
{
    inode& node = *entry.d_inode;
    int error = inode_change_ok(node, change);
    if (!error && change.valid.has(attr_field::size)) {
        if (static_cast<u64>(change.size) > largest_size(*node.i_sb))
            error = -EFBIG;
        else
            error = allow_size(*node.i_sb, static_cast<u64>(change.size));
    }
    if (!error)
        inode_setattr(node, change);
    return error;
}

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
    .write = ext2_file_write,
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
    .setattr = ext2_setattr,
};
