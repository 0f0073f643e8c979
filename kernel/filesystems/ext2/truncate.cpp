// Truncation: giving back the blocks beyond a file's end, and deleting an inode that has no links left.
//
// The virtual file system holds the inode's semaphore and has set the new size. A slot is cleared before
// the block it names is freed, and a pointer block is freed only once all its entries are zero, so the
// volume is consistent after every run that is freed. A pass that finds a pointer block in use by someone
// else asks for another.

#include "bitmaps.h"

#include <kavro/core/sched.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_cache.h>

namespace {

void free_blocks(inode& node, u32 block, u32 count, ext2_freeing how)
{
    if (how == ext2_freeing::at_once)
        ext2_give_back_blocks(node, block, count);
    else
        ext2_free_blocks(node, block, count);
}

// Neighbouring block numbers are freed together.
class free_run : pinned {
public:
    free_run(inode& node, ext2_freeing how) : node_(node), how_(how) {}
    ~free_run() { flush(); }

    void add(u32 block)
    {
        if (length_ && block == start_ + length_) {
            length_++;
            return;
        }
        flush();
        start_ = block;
        length_ = 1;
    }

    void flush()
    {
        if (length_)
            free_blocks(node_, start_, length_, how_);
        length_ = 0;
    }

private:
    inode& node_;
    ext2_freeing how_;
    u32 start_ = 0;
    u32 length_ = 0;
};

struct truncation {
    inode& node;
    u64 needed; // file blocks that stay
    u32 pointers;
    u32 sectors_per_block;
    ext2_freeing how;
};

void lose_block(truncation& cut)
{
    cut.node.i_blocks -= cut.sectors_per_block;
    mark_inode_dirty(cut.node);
}

void slot_holder_changed(truncation& cut, buffer_head* parent)
{
    if (parent)
        mark_buffer_dirty(*parent, dirty_kind::metadata);
    else
        mark_inode_dirty(cut.node);
}

// Whether a pointer names a block that the volume keeps for itself: its super block, its descriptors, a
// bitmap or the inode table, held in memory or not. Emptying such a block as a pointer block would
// destroy it, and freeing what its words name would free other files' blocks.
bool is_held_by_volume(superblock& sb, const buffer_head& buffer)
{
    ext2_volume_info& info = ext2_sb(sb);
    if (&buffer == info.sbh)
        return true;
    for (u32 i = 0; i < info.db_per_group; i++)
        if (&buffer == info.group_desc[i])
            return true;
    for (unsigned i = 0; i < EXT2_MAX_GROUP_LOADED; i++)
        if (&buffer == info.block_bitmap[i] || &buffer == info.inode_bitmap[i])
            return true;
    return ext2_is_system_block(sb, buffer.b_blocknr);
}

// The pointer block that a slot names, read; null when there is none or the slot has been cut off.
ref<buffer_head> read_pointer_block(truncation& cut, le32& slot, buffer_head* parent, const char* function,
                                    bool& retry)
{
    retry = false;
    u32 block = slot;
    if (!block)
        return nullptr;
    superblock& sb = *cut.node.i_sb;
    ref<buffer_head> pointers = bread(cut.node.i_dev, block, sb.s_blocksize);
    if (slot != block) {
        retry = true;
        return nullptr;
    }
    if (!pointers || is_held_by_volume(sb, *pointers)) {
        ext2_error(sb, function,
                   pointers ? "Pointer to a system block, inode=%ld, block=%d"
                            : "Read failure, inode=%ld, block=%d",
                   static_cast<long>(cut.node.i_ino), static_cast<int>(block));
        slot = 0;
        slot_holder_changed(cut, parent);
        return nullptr;
    }
    return pointers;
}

bool all_zero(const buffer_head& buffer, u32 count)
{
    const le32* entries = buffer.data_as<le32>();
    for (u32 i = 0; i < count; i++)
        if (entries[i])
            return false;
    return true;
}

// Frees a pointer block that maps nothing any more. Tells whether another pass is needed.
bool ext2_free_if_empty(truncation& cut, ref<buffer_head> pointers, le32& slot, buffer_head* parent)
{
    while (buffer_locked(*pointers) || (parent && buffer_locked(*parent))) {
        wait_on_buffer(*pointers);
        if (parent)
            wait_on_buffer(*parent);
    }
    bool retry = false;
    if (all_zero(*pointers, cut.pointers)) {
        if (pointers->b_count == 1) {
            u32 block = pointers->b_blocknr;
            slot = 0;
            lose_block(cut);
            bforget(move(pointers));
            if (parent)
                mark_buffer_dirty(*parent, dirty_kind::metadata);
            free_blocks(cut.node, block, 1, cut.how);
            return false;
        }
        retry = true;
    }
    if (ext2_is_sync(cut.node) && buffer_dirty(*pointers))
        write_buffer_now(*pointers);
    return retry;
}

u32 first_entry(u64 needed, u64 offset, u64 covered)
{
    return needed > offset ? static_cast<u32>((needed - offset) / covered) : 0;
}

bool trunc_direct(truncation& cut)
{
    ext2_file_info& info = ext2_i(cut.node);
    free_run run(cut.node, cut.how);
    for (u64 i = cut.needed; i < EXT2_NDIR_BLOCKS; i++) {
        if (u32 block = info.data[i]) {
            info.data[i] = 0;
            lose_block(cut);
            run.add(block);
        }
    }
    return false;
}

bool trunc_indirect(truncation& cut, u64 offset, le32& slot, buffer_head* parent)
{
    bool retry;
    ref<buffer_head> pointers = read_pointer_block(cut, slot, parent, "trunc_indirect", retry);
    if (!pointers)
        return retry;
    le32* entries = pointers->data_as<le32>();
    {
        free_run run(cut.node, cut.how);
        for (u32 i = first_entry(cut.needed, offset, 1); i < cut.pointers; i++) {
            wait_on_buffer(*pointers);
            if (u32 block = entries[i]) {
                entries[i] = 0;
                lose_block(cut);
                mark_buffer_dirty(*pointers, dirty_kind::metadata);
                run.add(block);
            }
        }
    }
    return ext2_free_if_empty(cut, move(pointers), slot, parent);
}

bool trunc_dindirect(truncation& cut, u64 offset, le32& slot, buffer_head* parent)
{
    bool retry;
    ref<buffer_head> pointers = read_pointer_block(cut, slot, parent, "trunc_dindirect", retry);
    if (!pointers)
        return retry;
    le32* entries = pointers->data_as<le32>();
    for (u32 i = first_entry(cut.needed, offset, cut.pointers); i < cut.pointers; i++)
        retry |= trunc_indirect(cut, offset + u64{i} * cut.pointers, entries[i], pointers.get());
    return ext2_free_if_empty(cut, move(pointers), slot, parent) | retry;
}

bool trunc_tindirect(truncation& cut)
{
    u64 p = cut.pointers;
    u64 offset = EXT2_NDIR_BLOCKS + p + p * p;
    le32& slot = ext2_i(cut.node).data[EXT2_TIND_BLOCK];
    bool retry;
    ref<buffer_head> pointers = read_pointer_block(cut, slot, nullptr, "trunc_tindirect", retry);
    if (!pointers)
        return retry;
    le32* entries = pointers->data_as<le32>();
    for (u32 i = first_entry(cut.needed, offset, p * p); i < cut.pointers; i++)
        retry |= trunc_dindirect(cut, offset + i * p * p, entries[i], pointers.get());
    return ext2_free_if_empty(cut, move(pointers), slot, nullptr) | retry;
}

// The block that holds the new last byte stays, but what lay behind that byte must not come back when
// the file grows again: it is zeroed and written. Blocks of the same page wholly beyond the end leave it.
void cut_last_block(inode& node)
{
    superblock& sb = *node.i_sb;
    loff_t size = node.i_size;
    unsigned in_page = static_cast<unsigned>(size & (PAGE_SIZE - 1));
    if (!is_regular(node) || in_page == 0)
        return;
    unsigned block_end = round_up(in_page, static_cast<unsigned>(sb.s_blocksize));
    bool partial = in_page != block_end;
    buffer_head answer;
    if (partial && ext2_get_block(node, static_cast<long>(size >> sb.s_blocksize_bits), answer, false))
        return;
    bool mapped = partial && buffer_mapped(answer);

    u32 index = static_cast<u32>(size >> PAGE_SHIFT);
    ref<page> last = __find_lock_page(*node.i_mapping, index);
    if (!last && mapped)
        last = grab_cache_page(*node.i_mapping, index);
    if (!last)
        return;
    page_guard locked(*last, page_guard::adopt{});
    if (block_end < PAGE_SIZE)
        page_discard_buffers(*last, block_end);
    if (!mapped)
        return;
    const page_mapping_operations& operations = *node.i_mapping->a_ops;
    if (operations.prepare_write(nullptr, *last, in_page, block_end))
        return;
    memset(last->vaddr + in_page, 0, block_end - in_page);
    operations.commit_write(nullptr, *last, in_page, block_end);
    node.i_size = size; // the commit counts the zeroed bytes as written
}

} // namespace

void ext2_trim_blocks(inode& node)
{
    if (!(is_regular(node) || is_directory(node) || S_ISLNK(node.i_mode)))
        return;
    if (is_append_only(node) || is_immutable(node))
        return;
    // A link kept in the inode has text where the pointers would be.
    if (ext2_is_fast_link(node))
        return;
    cut_last_block(node);
    ext2_free_past_end(node);
    ext2_release_freed(node);
}

void ext2_free_past_end(inode& node, ext2_freeing how)
{
    superblock& sb = *node.i_sb;
    ext2_release_prealloc(node);

    truncation cut = {
        .node = node,
        .needed = (static_cast<u64>(node.i_size) + sb.s_blocksize - 1) >> sb.s_blocksize_bits,
        .pointers = ext2_addr_per_block(sb),
        .sectors_per_block = sb.s_blocksize / SECTOR_SIZE,
        .how = how,
    };
    ext2_file_info& info = ext2_i(node);
    for (;;) {
        bool retry = trunc_direct(cut);
        retry |= trunc_indirect(cut, EXT2_NDIR_BLOCKS, info.data[EXT2_IND_BLOCK], nullptr);
        retry |= trunc_dindirect(cut, EXT2_NDIR_BLOCKS + cut.pointers, info.data[EXT2_DIND_BLOCK], nullptr);
        retry |= trunc_tindirect(cut);
        if (!retry)
            break;
        if (how == ext2_freeing::held_back && ext2_is_sync(node) && node.i_state.has(inode_state::dirty))
            ext2_sync_inode(node);
        task_queue_run(tq_disk);
        yield_processor();
    }
    node.i_mtime = node.i_ctime = ext2_now();
    mark_inode_dirty(node);
}

void ext2_delete_inode(inode& node)
{
    if (is_bad_inode(node) || node.i_ino == EXT2_ACL_IDX_INO || node.i_ino == EXT2_ACL_DATA_INO)
        return clear_inode(node);
    ext2_i(node).dtime = ext2_now();
    mark_inode_dirty(node);
    ext2_write_inode(node, ext2_is_sync(node));
    node.i_size = 0;
    if (node.i_blocks)
        ext2_trim_blocks(node);
    ext2_release_attribute_block(node);
    ext2_free_inode(node);
}
