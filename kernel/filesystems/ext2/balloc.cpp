// Block allocation: near a goal, with a window of further blocks held for the file that asked.
//
// Everything that changes a bitmap or a free count runs under the super-block lock. A held window is
// counted as used: its bits are set and the free counts lowered until the file takes or returns it.

#include "bitmaps.h"

#include <kavro/core/capability.h>
#include <kavro/core/log.h>

namespace {

// The blocks that a group keeps for itself, which no file may be given or give back: its copy of the super
// block and the descriptors, if it has one, its bitmaps and its slice of the inode table.
struct group_metadata {
    u32 copy_first = 1;
    u32 copy_last = 0; // none
    u32 block_bitmap;
    u32 inode_bitmap;
    u32 table_first;
    u32 table_last;

    group_metadata(superblock& sb, u32 group, const ext2_group_desc& desc)
        : block_bitmap(desc.bg_block_bitmap), inode_bitmap(desc.bg_inode_bitmap),
          table_first(desc.bg_inode_table), table_last(desc.bg_inode_table + ext2_sb(sb).itb_per_group - 1)
    {
        if (ext2_group_has_copy(sb, group)) {
            copy_first = ext2_first_block_of_group(sb, group);
            copy_last = copy_first + ext2_sb(sb).db_per_group;
        }
    }

    bool in_copy(u32 block) const { return block >= copy_first && block <= copy_last; }
    bool run_meets_copy(u32 block, u32 count) const
    {
        return copy_first <= copy_last && block <= copy_last &&
               (block >= copy_first || copy_first - block < count);
    }
    bool in_table(u32 block) const { return block >= table_first && block <= table_last; }
    bool holds(u32 block) const
    {
        return block == block_bitmap || block == inode_bitmap || in_table(block) || in_copy(block);
    }
};

bool may_use_reserve(superblock& sb)
{
    ext2_volume_info& info = ext2_sb(sb);
    if (current->fsuid == info.resuid)
        return true;
    if (info.resgid != 0 && in_group_p(info.resgid))
        return true;
    return capable(capability::sys_resource);
}

// The first bit of a whole free byte, from `start`; `size` when there is none.
u32 find_free_byte(buffer_head& bitmap, u32 start, u32 size)
{
    const u8* bytes = reinterpret_cast<const u8*>(bitmap.b_data);
    for (u32 byte = start / 8; byte < divide_round_up(size, 8u); byte++)
        if (bytes[byte] == 0)
            return byte * 8;
    return size;
}

// Starts the allocation at the beginning of the free run before `bit`, up to seven bits back.
u32 search_back(buffer_head& bitmap, u32 bit)
{
    for (int steps = 0; steps < 7 && bit > 0 && !ext2_test_bit(bitmap, bit - 1); steps++)
        bit--;
    return bit;
}

// Where in the goal's group an allocation may start, or `per_group` when nowhere. `search` tells
// whether the bit found still has to be moved back to the start of its free run.
u32 search_goal_group(buffer_head& bitmap, u32 goal_bit, u32 per_group, bool& search)
{
    search = false;
    if (!ext2_test_bit(bitmap, goal_bit))
        return goal_bit;
    u32 position = 0;
    if (goal_bit != 0) {
        u32 near_end = round_down(goal_bit + 63, 64u);
        u32 near = find_next_zero_bit(bitmap_words(bitmap), min(near_end, per_group), goal_bit);
        if (near < min(near_end, per_group))
            return near;
        position = near_end;
    }
    if (position >= per_group)
        return per_group;
    if (u32 byte = find_free_byte(bitmap, position, per_group); byte < per_group) {
        search = true;
        return byte;
    }
    return find_next_zero_bit(bitmap_words(bitmap), per_group, position);
}

// Holds blocks after the allocated one for the file, up to the volume's preallocation count.
void fill_window(superblock& sb, buffer_head& bitmap, const group_metadata& metadata, u32 block, u32 bit,
                 u32& count, u32& first)
{
    ext2_volume_info& info = ext2_sb(sb);
    ext2_super_record& es = *info.es;
    u32 wanted = es.s_prealloc_blocks ? es.s_prealloc_blocks : 8;
    first = block + 1;
    count = 0;
    for (u32 k = 1; k < wanted && bit + k < info.blocks_per_group; k++) {
        if (block + k >= es.s_blocks_count || metadata.holds(block + k))
            break;
        if (ext2_set_bit(bitmap, bit + k))
            break;
        count++;
    }
}

// Where a free block was found: its group, with the group's descriptor and bitmap, and its bit there.
struct free_spot {
    u32 group;
    u32 bit;
    ext2_group_desc* desc = nullptr;
    buffer_head* bitmap = nullptr;
    bool search = false; // found in a free byte: the block moves back to the start of its free run
};

// With no room in the goal's group, the first group after it that has any gives its first free block.
bool search_other_groups(superblock& sb, free_spot& spot, int& error)
{
    ext2_volume_info& info = ext2_sb(sb);
    spot.desc = nullptr;
    for (u32 visits = 0; visits < info.groups_count; visits++) {
        if (++spot.group >= info.groups_count)
            spot.group = 0;
        ext2_group_desc* candidate = ext2_get_group_desc(sb, spot.group);
        if (!candidate) {
            error = -EIO;
            return false;
        }
        if (candidate->bg_free_blocks_count > 0) {
            spot.desc = candidate;
            break;
        }
    }
    error = -ENOSPC;
    if (!spot.desc)
        return false;
    spot.bitmap = ext2_block_bitmap(sb, spot.group, error);
    if (!spot.bitmap) {
        error = -EIO;
        return false;
    }
    spot.bit = find_free_byte(*spot.bitmap, 0, info.blocks_per_group);
    spot.search = spot.bit < info.blocks_per_group;
    if (spot.search)
        return true;
    spot.bit = find_next_zero_bit(bitmap_words(*spot.bitmap), info.blocks_per_group);
    if (spot.bit >= info.blocks_per_group) {
        ext2_error(sb, "ext2_new_block", "Free blocks count corrupted for block group %d", spot.group);
        error = -ENOSPC;
        return false;
    }
    return true;
}

// A free block near the goal, or else anywhere. False, with `error` set, when there is none or a group's
// records cannot be read.
bool find_free_block(superblock& sb, u32 goal, free_spot& spot, int& error)
{
    ext2_volume_info& info = ext2_sb(sb);
    ext2_super_record& es = *info.es;
    if (goal < es.s_first_data_block || goal >= es.s_blocks_count)
        goal = es.s_first_data_block;
    spot.group = (goal - es.s_first_data_block) / info.blocks_per_group;
    u32 goal_bit = (goal - es.s_first_data_block) % info.blocks_per_group;

    spot.desc = ext2_get_group_desc(sb, spot.group);
    if (!spot.desc) {
        error = -EIO;
        return false;
    }
    spot.bit = info.blocks_per_group;
    if (spot.desc->bg_free_blocks_count > 0) {
        spot.bitmap = ext2_block_bitmap(sb, spot.group, error);
        if (!spot.bitmap) {
            error = -EIO;
            return false;
        }
        spot.bit = search_goal_group(*spot.bitmap, goal_bit, info.blocks_per_group, spot.search);
    }
    if (spot.bit >= info.blocks_per_group && !search_other_groups(sb, spot, error))
        return false;
    if (spot.search)
        spot.bit = search_back(*spot.bitmap, spot.bit);
    return true;
}

// The block, and the window preallocated behind it, are counted out of the group and the volume.
void count_taken(superblock& sb, const free_spot& spot, const group_metadata& metadata, u32 block,
                 u32* prealloc_count, u32* prealloc_block)
{
    ext2_super_record& es = *ext2_sb(sb).es;
    if (prealloc_count && prealloc_block) {
        fill_window(sb, *spot.bitmap, metadata, block, spot.bit, *prealloc_count, *prealloc_block);
        spot.desc->bg_free_blocks_count -= static_cast<u16>(*prealloc_count);
        es.s_free_blocks_count -= *prealloc_count;
    }
    ext2_bitmap_changed(sb, *spot.bitmap);

    buffer_head* holder;
    ext2_get_group_desc(sb, spot.group, &holder);
    spot.desc->bg_free_blocks_count -= 1;
    mark_buffer_dirty(*holder, dirty_kind::metadata);
    es.s_free_blocks_count -= 1;
    ext2_mark_super_dirty(sb);
}

u32 new_block(inode& node, u32 goal, u32* prealloc_count, u32* prealloc_block, int& error)
{
    superblock& sb = *node.i_sb;
    ext2_volume_info& info = ext2_sb(sb);
    ext2_super_record& es = *info.es;
    error = -ENOSPC;
    if (es.s_free_blocks_count <= es.s_r_blocks_count && !may_use_reserve(sb))
        return 0;

    for (;;) {
        free_spot spot;
        if (!find_free_block(sb, goal, spot, error))
            return 0;

        // Nothing is changed until the block is known to be one that a file may have.
        error = -ENOSPC;
        u32 block = spot.bit + spot.group * info.blocks_per_group + es.s_first_data_block;
        group_metadata metadata(sb, spot.group, *spot.desc);
        if (metadata.holds(block)) {
            ext2_error(sb, "ext2_new_block", "Allocating block in system zone - block = %u", block);
            return 0;
        }
        if (block >= es.s_blocks_count) {
            ext2_error(sb, "ext2_new_block", "block(%d) >= blocks count(%d) - block_group = %d, es == %p ",
                       block, es.s_blocks_count.value(), spot.group, static_cast<void*>(&es));
            return 0;
        }
        if (ext2_set_bit(*spot.bitmap, spot.bit)) {
            ext2_warning(sb, "ext2_new_block", "bit already set for block %d", spot.bit);
            continue;
        }
        count_taken(sb, spot, metadata, block, prealloc_count, prealloc_block);
        error = 0;
        return block;
    }
}

} // namespace

bool ext2_group_has_copy(superblock& sb, u32 group)
{
    return !(ext2_sb(sb).feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER) || ext2_group_sparse(group);
}

u32 ext2_new_block(inode& node, u32 goal, u32* prealloc_count, u32* prealloc_block, int& error)
{
    if (!node.i_sb) {
        printk("ext2_new_block: nonexistent device");
        error = -ENOSPC;
        return 0;
    }
    super_guard locked(*node.i_sb);
    return new_block(node, goal, prealloc_count, prealloc_block, error);
}

void ext2_give_back_blocks(inode& node, u32 block, u32 count)
{
    if (!node.i_sb) {
        printk("ext2_free_blocks: nonexistent device");
        return;
    }
    superblock& sb = *node.i_sb;
    super_guard locked(sb);
    ext2_volume_info& info = ext2_sb(sb);
    ext2_super_record& es = *info.es;
    // Told without a sum, which a damaged pointer could make wrap.
    if (block < es.s_first_data_block || count > es.s_blocks_count || block > es.s_blocks_count - count) {
        ext2_error(sb, "ext2_free_blocks", "Freeing blocks not in datazone - block = %lu, count = %lu",
                   static_cast<unsigned long>(block), static_cast<unsigned long>(count));
        return;
    }

    while (count > 0) {
        u32 group = (block - es.s_first_data_block) / info.blocks_per_group;
        u32 bit = (block - es.s_first_data_block) % info.blocks_per_group;
        u32 overflow = 0;
        if (bit + count > info.blocks_per_group) {
            overflow = bit + count - info.blocks_per_group;
            count -= overflow;
        }
        int error;
        buffer_head* bitmap = ext2_block_bitmap(sb, group, error);
        if (!bitmap)
            return;
        buffer_head* holder;
        ext2_group_desc* desc = ext2_get_group_desc(sb, group, &holder);
        if (!desc)
            return;

        group_metadata metadata(sb, group, *desc);
        auto in_run = [&](u32 other) { return other >= block && other - block < count; };
        if (in_run(metadata.block_bitmap) || in_run(metadata.inode_bitmap) || metadata.in_table(block) ||
            metadata.in_table(block + count - 1) || metadata.run_meets_copy(block, count)) {
            ext2_error(sb, "ext2_free_blocks", "Freeing blocks in system zones - Block = %lu, count = %lu",
                       static_cast<unsigned long>(block), static_cast<unsigned long>(count));
            return;
        }
        for (u32 i = 0; i < count; i++) {
            if (!ext2_clear_bit(*bitmap, bit + i)) {
                ext2_error(sb, "ext2_free_blocks", "bit already cleared for block %lu",
                           static_cast<unsigned long>(block));
                continue;
            }
            desc->bg_free_blocks_count += 1;
            es.s_free_blocks_count += 1;
        }
        mark_buffer_dirty(*holder, dirty_kind::metadata);
        mark_buffer_dirty(*info.sbh, dirty_kind::metadata);
        ext2_bitmap_changed(sb, *bitmap);
        block += count;
        count = overflow;
    }
    sb.s_dirt = true;
}

u32 ext2_alloc_block(inode& node, u32 goal, int& error)
{
    superblock& sb = *node.i_sb;
    wait_on_super(sb);
    ext2_file_info& info = ext2_i(node);
    if (info.prealloc_count && (goal == info.prealloc_block || goal + 1 == info.prealloc_block)) {
        info.prealloc_count--;
        error = 0;
        return info.prealloc_block++;
    }
    ext2_release_prealloc(node);
    if (is_regular(node))
        return ext2_new_block(node, goal, &info.prealloc_count, &info.prealloc_block, error);
    return ext2_new_block(node, goal, nullptr, nullptr, error);
}

void ext2_release_prealloc(inode& node)
{
    ext2_file_info& info = ext2_i(node);
    if (u32 count = exchange(info.prealloc_count, 0u))
        ext2_give_back_blocks(node, info.prealloc_block, count);
}

void ext2_put_inode(inode& node)
{
    ext2_release_prealloc(node);
}
