// The bitmap caches: up to eight block bitmaps and eight inode bitmaps of a volume, held in memory.
//
// On a volume of at most eight groups slot g holds group g. On a larger one the slots are a list with the
// most recent first. The super-block lock guards both.

#include "bitmaps.h"

namespace {

enum class bitmap_kind { block, inode };

struct bitmap_cache {
    bitmap_kind kind;
    u32* numbers;
    buffer_head** buffers;
    u16& loaded;
};

bitmap_cache cache_of(superblock& sb, bitmap_kind kind)
{
    ext2_volume_info& info = ext2_sb(sb);
    if (kind == bitmap_kind::block)
        return {kind, info.block_bitmap_number, info.block_bitmap, info.loaded_block_bitmaps};
    return {kind, info.inode_bitmap_number, info.inode_bitmap, info.loaded_inode_bitmaps};
}

// Fills the slot with the group's bitmap, or with none when it cannot be read.
int read_bitmap(superblock& sb, const bitmap_cache& cache, u32 group, unsigned slot)
{
    cache.numbers[slot] = group;
    cache.buffers[slot] = nullptr;
    ext2_group_desc* desc = ext2_get_group_desc(sb, group);
    if (!desc)
        return -EIO;
    bool blocks = cache.kind == bitmap_kind::block;
    u32 block = blocks ? desc->bg_block_bitmap : desc->bg_inode_bitmap;
    ref<buffer_head> bitmap = bread(sb.s_dev, block, sb.s_blocksize);
    if (!bitmap) {
        if (blocks)
            ext2_error(sb, "read_block_bitmap",
                       "Cannot read block bitmap - block_group = %d, block_bitmap = %lu", group,
                       static_cast<unsigned long>(block));
        else
            ext2_error(sb, "read_inode_bitmap",
                       "Cannot read inode bitmap - block_group = %lu, inode_bitmap = %lu",
                       static_cast<unsigned long>(group), static_cast<unsigned long>(block));
        return -EIO;
    }
    // A block or inode is marked taken on the disk before anything there names it.
    set_buffer_state(*bitmap, buffer_state::allocation_map);
    cache.buffers[slot] = bitmap.detach();
    return 0;
}

void release_slot(const bitmap_cache& cache, unsigned slot)
{
    if (buffer_head* held = exchange(cache.buffers[slot], nullptr))
        __brelse(*held);
}

// Moves the entries before `slot` down by one, leaving slot 0 free; the entry at `slot` is overwritten.
void shift_down(const bitmap_cache& cache, unsigned slot)
{
    for (unsigned i = slot; i > 0; i--) {
        cache.numbers[i] = cache.numbers[i - 1];
        cache.buffers[i] = cache.buffers[i - 1];
    }
}

// The slot that holds the group's bitmap, or a negative error.
int load_bitmap(superblock& sb, bitmap_kind kind, u32 group)
{
    ext2_volume_info& info = ext2_sb(sb);
    bitmap_cache cache = cache_of(sb, kind);
    bool blocks = kind == bitmap_kind::block;
    if (group >= info.groups_count)
        ext2_panic(sb, blocks ? "load_block_bitmap" : "load_inode_bitmap",
                   "block_group >= groups_count - block_group = %d, groups_count = %lu", group,
                   static_cast<unsigned long>(info.groups_count));

    if (info.groups_count <= EXT2_MAX_GROUP_LOADED) {
        if (cache.buffers[group]) {
            if (cache.numbers[group] == group)
                return group;
            if (!blocks)
                ext2_panic(sb, "load_inode_bitmap", "block_group != inode_bitmap_number");
            ext2_error(sb, "__load_block_bitmap", "block_group != block_bitmap_number");
            release_slot(cache, group);
        }
        int error = read_bitmap(sb, cache, group, group);
        return error ? error : static_cast<int>(group);
    }

    unsigned found = 0;
    while (found < cache.loaded && cache.numbers[found] != group)
        found++;
    if (found < cache.loaded) {
        buffer_head* buffer = cache.buffers[found];
        shift_down(cache, found);
        cache.numbers[0] = group;
        cache.buffers[0] = buffer;
        if (!buffer)
            if (int error = read_bitmap(sb, cache, group, 0))
                return error;
        return 0;
    }
    if (cache.loaded < EXT2_MAX_GROUP_LOADED)
        cache.loaded++;
    else
        release_slot(cache, EXT2_MAX_GROUP_LOADED - 1);
    shift_down(cache, cache.loaded - 1);
    int error = read_bitmap(sb, cache, group, 0);
    return error ? error : 0;
}

buffer_head* bitmap_of(superblock& sb, bitmap_kind kind, u32 group, int& error)
{
    ext2_volume_info& info = ext2_sb(sb);
    bitmap_cache cache = cache_of(sb, kind);
    error = -EIO;
    if (cache.loaded > 0 && cache.numbers[0] == group && cache.buffers[0]) {
        error = 0;
        return cache.buffers[0];
    }
    if (kind == bitmap_kind::block && info.groups_count <= EXT2_MAX_GROUP_LOADED &&
        group < info.groups_count && cache.numbers[group] == group && cache.buffers[group]) {
        error = 0;
        return cache.buffers[group];
    }
    int slot = load_bitmap(sb, kind, group);
    if (slot < 0 || !cache.buffers[slot])
        return nullptr;
    error = 0;
    return cache.buffers[slot];
}

} // namespace

int load_block_bitmap(superblock& sb, u32 group)
{
    return load_bitmap(sb, bitmap_kind::block, group);
}

int load_inode_bitmap(superblock& sb, u32 group)
{
    return load_bitmap(sb, bitmap_kind::inode, group);
}

buffer_head* ext2_block_bitmap(superblock& sb, u32 group, int& error)
{
    return bitmap_of(sb, bitmap_kind::block, group, error);
}

buffer_head* ext2_inode_bitmap(superblock& sb, u32 group, int& error)
{
    return bitmap_of(sb, bitmap_kind::inode, group, error);
}

void ext2_release_bitmaps(superblock& sb)
{
    constexpr bitmap_kind kinds[] = {bitmap_kind::block, bitmap_kind::inode};
    for (bitmap_kind kind : kinds) {
        bitmap_cache cache = cache_of(sb, kind);
        for (unsigned slot = 0; slot < EXT2_MAX_GROUP_LOADED; slot++)
            release_slot(cache, slot);
        cache.loaded = 0;
    }
}
