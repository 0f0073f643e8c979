// Inode allocation: directories spread over the groups, other files stay near their directory.
//
// The super-block lock guards the inode bitmaps and the free counts.

#include "bitmaps.h"

#include <kavro/core/log.h>
#include <kavro/core/task.h>

namespace {

// Hands out inode numbers and takes them back. ext2_new_inode gets an empty inode, then under one
// hold of the super-block lock chooses a group, sets a bit in its bitmap, lowers the free counts
// and fills the inode. ext2_free_inode goes the other way: it takes the inode out of memory,
// clears the bit and raises the counts. Since 0 is a valid group, a search that finds nothing
// answers no_group instead.
constexpr u32 no_group = ~0u;

// A group without a descriptor counts as full, so the searches pass over it.
bool has_free_inodes(superblock& sb, u32 group)
{
    ext2_group_desc* desc = ext2_get_group_desc(sb, group);
    return desc && desc->bg_free_inodes_count > 0;
}

// Among the groups with at least the average of free inodes, the one with the most free blocks.
u32 group_for_directory(superblock& sb)
{
    ext2_volume_info& info = ext2_sb(sb);
    u32 average = info.es->s_free_inodes_count / info.groups_count;
    u32 best = no_group;
    u32 most_blocks = 0;
    for (u32 group = 0; group < info.groups_count; group++) {
        ext2_group_desc* desc = ext2_get_group_desc(sb, group);
        // The average is rounded down and can be 0, as with 3 free inodes in 8 groups, so full
        // groups need a test of their own. With 100 free inodes in 4 groups, one that has 20 is
        // passed over however many free blocks it has.
        if (!desc || desc->bg_free_inodes_count == 0 || desc->bg_free_inodes_count < average)
            continue;
        // The first candidate is taken even with 0 free blocks; on a tie the lower group stays.
        if (best == no_group || desc->bg_free_blocks_count > most_blocks) {
            best = group;
            most_blocks = desc->bg_free_blocks_count;
        }
    }
    return best;
}

// The directory's own group, else a quadratic probe from it, else every other group in turn.
u32 group_for_file(superblock& sb, inode& dir)
{
    u32 count = ext2_sb(sb).groups_count;
    u32 parent = ext2_i(dir).block_group;
    if (parent < count && has_free_inodes(sb, parent))
        return parent;
    u32 group = parent;
    // The steps double, so the probe lands 1, 3, 7 and so on past the parent. With 8 groups and
    // parent 5 it tries 6, 0 and 4.
    for (u32 step = 1; step < count; step <<= 1) {
        group += step;
        if (group >= count)
            group -= count;
        if (group < count && has_free_inodes(sb, group))
            return group;
    }
    // The loop adds one before it looks, so it begins at parent + 2; the parent and its neighbour
    // were tried above. With 8 groups and parent 5 it goes 7, 0, 1, 2, 3, 4.
    group = parent + 1;
    for (u32 visited = 2; visited < count; visited++) {
        if (++group >= count)
            group = 0;
        if (has_free_inodes(sb, group))
            return group;
    }
    return no_group;
}

// Takes a free inode number in a chosen group; 0 with the error when there is none.
ino_t take_inode_number(superblock& sb, inode& dir, bool directory, u32& group, int& error)
{
    ext2_volume_info& info = ext2_sb(sb);
    // Each pass chooses the group afresh, and the bound ends the search if passes keep failing.
    for (u32 attempt = 0; attempt <= info.groups_count; attempt++) {
        error = -ENOSPC;
        group = directory ? group_for_directory(sb) : group_for_file(sb, dir);
        if (group == no_group)
            return 0;
        buffer_head* bitmap = ext2_inode_bitmap(sb, group, error);
        if (!bitmap) {
            error = -EIO;
            return 0;
        }
        u32 bit = find_next_zero_bit(bitmap_words(*bitmap), info.inodes_per_group);
        // The group was chosen for its free inodes, so a full bitmap contradicts its count. If the
        // count is still above 0 the mismatch is reported; if it is 0 by now, another group is
        // chosen.
        if (bit >= info.inodes_per_group) {
            if (has_free_inodes(sb, group)) {
                ext2_error(sb, "ext2_new_inode", "Free inodes count corrupted in group %d", group);
                error = -ENOSPC;
                return 0;
            }
            continue;
        }
        if (ext2_set_bit(*bitmap, bit)) {
            ext2_error(sb, "ext2_new_inode", "bit already set for inode %d", bit);
            continue;
        }
        ext2_bitmap_changed(sb, *bitmap);
        error = 0;
        // Bits count from 0, inode numbers from 1: with 1000 inodes per group, bit 4 of group 2 is
        // inode 2005. ext2_free_inode reverses this: 2004 / 1000 = 2 and 2004 % 1000 = 4.
        return bit + 1 + group * info.inodes_per_group;
    }
    error = -ENOSPC;
    return 0;
}

void count_new_inode(superblock& sb, u32 group, bool directory)
{
    buffer_head* holder;
    ext2_group_desc* desc = ext2_get_group_desc(sb, group, &holder);
    desc->bg_free_inodes_count -= 1;
    if (directory)
        desc->bg_used_dirs_count += 1;
    mark_buffer_dirty(*holder, dirty_kind::metadata);
    ext2_es(sb).s_free_inodes_count -= 1;
    ext2_mark_super_dirty(sb);
}

void fill_new_inode(inode& node, inode& dir, mode_t mode, ino_t number, u32 group)
{
    superblock& sb = *dir.i_sb;
    node.i_mode = mode;
    node.i_nlink = 1;
    node.i_dev = sb.s_dev;
    node.i_uid = current->fsuid;
    // The directory's group wins if the mount asks for it or the directory has its set-group-ID
    // bit.
    if (ext2_opt(sb, ext2_mount::grpid) || (dir.i_mode & S_ISGID))
        node.i_gid = dir.i_gid;
    else
        node.i_gid = current->fsgid;
    node.i_ino = number;
    node.i_blksize = PAGE_SIZE;
    node.i_blocks = 0;
    node.i_atime = node.i_mtime = node.i_ctime = ext2_now();

    ext2_file_info& info = node.i_fs_info.emplace<ext2_file_info>();
    info.new_inode = 1;
    // A new file has no index, whatever its directory has.
    info.flags = ext2_i(dir).flags & ~EXT2_INDEX_FL;
    // The flags come from the directory, but a link made in an append-only one must not become
    // append-only itself.
    if (S_ISLNK(mode))
        info.flags &= ~(EXT2_IMMUTABLE_FL | EXT2_APPEND_FL);
    info.block_group = group;
    if (info.flags & EXT2_SYNC_FL)
        node.i_flags.set(inode_flag::synchronous);

    // The inode is hashed under its number, so i_ino must be set before this.
    insert_inode_hash(node);
    node.i_gen_number = event++;
    mark_inode_dirty(node);
}

} // namespace

ref<inode> ext2_new_inode(inode* dir, mode_t mode, int& error)
{
    // A directory with no links left has been removed, and takes no new files.
    if (!dir || dir->i_nlink == 0) {
        error = -EPERM;
        return nullptr;
    }
    ref<inode> node = get_empty_inode();
    if (!node) {
        error = -ENOMEM;
        return nullptr;
    }
    superblock& sb = *dir->i_sb;
    node->i_sb = &sb;
    node->i_flags = {};

    ino_t number;
    u32 group;
    {
        // Held from the choice of the group until the inode is filled, so that bit and counts
        // change together for other holders.
        super_guard locked(sb);
        bool directory = S_ISDIR(mode);
        number = take_inode_number(sb, *dir, directory, group, error);
        if (!number)
            return nullptr;
        ext2_volume_info& info = ext2_sb(sb);
        // Checked before the counts change, so a refused number leaves them as they were.
        if (number < info.first_ino || number > info.es->s_inodes_count) {
            ext2_error(sb, "ext2_new_inode",
                       "reserved inode or inode > inodes count - block_group = %d,inode=%d", group,
                       static_cast<int>(number));
            error = -ENOSPC;
            return nullptr;
        }
        count_new_inode(sb, group, directory);
        fill_new_inode(*node, *dir, mode, number, group);
    }
    error = 0;
    return node;
}

void ext2_free_inode(inode& node)
{
    // Whatever is refused here, the inode leaves memory: its last user has gone.
    if (!node.i_dev) {
        printk("ext2_free_inode: inode has no device\n");
        return clear_inode(node);
    }
    if (node.i_count > 1) {
        printk("ext2_free_inode: inode has count=%d\n", node.i_count);
        return clear_inode(node);
    }
    if (node.i_nlink) {
        printk("ext2_free_inode: inode has nlink=%d\n", static_cast<int>(node.i_nlink));
        return clear_inode(node);
    }
    if (!node.i_sb) {
        printk("ext2_free_inode: inode on nonexistent device\n");
        return clear_inode(node);
    }

    superblock& sb = *node.i_sb;
    // Blocks still held for the inode go back once its deleted record is on the disk.
    ext2_release_freed(node);
    super_guard locked(sb);
    ext2_volume_info& info = ext2_sb(sb);
    ino_t number = node.i_ino;
    if (number < info.first_ino || number > info.es->s_inodes_count) {
        ext2_error(sb, "free_inode", "reserved inode or nonexistent inode");
        return clear_inode(node);
    }
    u32 group = (number - 1) / info.inodes_per_group;
    u32 bit = (number - 1) % info.inodes_per_group;
    int error;
    buffer_head* bitmap = ext2_inode_bitmap(sb, group, error);
    if (!bitmap)
        return clear_inode(node);
    // Read before clear_inode, which ends the inode's use; the number was copied for the same
    // reason. The bit is cleared only afterwards, because from then on the number can be given to
    // a new inode.
    bool directory = is_directory(node);
    clear_inode(node);
    // The counts rise only if the bit was set, so freeing a number twice does not count it twice.
    if (!ext2_clear_bit(*bitmap, bit)) {
        ext2_error(sb, "ext2_free_inode", "bit already cleared for inode %lu",
                   static_cast<unsigned long>(number));
    } else {
        buffer_head* holder;
        if (ext2_group_desc* desc = ext2_get_group_desc(sb, group, &holder)) {
            desc->bg_free_inodes_count += 1;
            if (directory)
                desc->bg_used_dirs_count -= 1;
            mark_buffer_dirty(*holder, dirty_kind::metadata);
        }
        info.es->s_free_inodes_count += 1;
        mark_buffer_dirty(*info.sbh, dirty_kind::metadata);
    }
    ext2_bitmap_changed(sb, *bitmap);
    sb.s_dirt = true;
}
