// The bitmaps of a volume's groups, as the allocators see them: cached, held buffers.
//
// The caller holds the super-block lock.
#pragma once

#include "ext2.h"

#include <kavro/lib/bitmap.h>

// The group's bitmap buffer, or null with -EIO.
buffer_head* ext2_block_bitmap(superblock& sb, u32 group, int& error);
buffer_head* ext2_inode_bitmap(superblock& sb, u32 group, int& error);

inline u32* bitmap_words(buffer_head& buffer)
{
    return buffer.data_as<u32>();
}

// Both tell whether the bit was set before; an interrupt never sees a word half changed.
inline bool ext2_set_bit(buffer_head& buffer, u32 bit)
{
    irq_guard guard;
    return test_and_set_bit(bitmap_words(buffer), bit);
}

inline bool ext2_clear_bit(buffer_head& buffer, u32 bit)
{
    irq_guard guard;
    return test_and_clear_bit(bitmap_words(buffer), bit);
}

inline bool ext2_test_bit(buffer_head& buffer, u32 bit)
{
    return test_bit(bitmap_words(buffer), bit);
}

// A changed bitmap goes to disk at once on a synchronous volume.
inline void ext2_bitmap_changed(superblock& sb, buffer_head& bitmap)
{
    mark_buffer_dirty(bitmap, dirty_kind::metadata);
    if (sb.s_flags & MS_SYNCHRONOUS)
        write_buffer_now(bitmap);
}
