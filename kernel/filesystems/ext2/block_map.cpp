// Block mapping: which block of the volume holds a block of a file, through the twelve direct pointers
// and the single, double and triple indirect blocks; and the allocation of missing blocks on the way.
//
// Writers hold the inode's semaphore or the page lock. The allocator may sleep, so a slot is looked at
// again once a block for it has been found: a pointer is stored only after the block it names is ready.

#include "ext2.h"

#include <kavro/core/log.h>
#include <kavro/core/signal.h>
#include <kavro/core/task.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_cache.h>

namespace {

// The slots that lead to a file block: first the inode's, then one in each pointer block.
struct block_path {
    u32 offsets[4] = {};
    unsigned depth = 0; // 0: no such block
};

block_path path_of(inode& node, long block, const char* function)
{
    superblock& sb = *node.i_sb;
    u32 bits = ext2_sb(sb).addr_per_block_bits;
    u64 pointers = ext2_addr_per_block(sb);
    block_path path;
    if (block < 0) {
        ext2_warning(sb, function, "block < 0");
        return path;
    }
    u64 rest = static_cast<u64>(block);
    if (rest < EXT2_NDIR_BLOCKS) {
        path.offsets[0] = static_cast<u32>(rest);
        path.depth = 1;
        return path;
    }
    rest -= EXT2_NDIR_BLOCKS;
    if (rest < pointers) {
        path = {{EXT2_IND_BLOCK, static_cast<u32>(rest)}, 2};
        return path;
    }
    rest -= pointers;
    if (rest < pointers * pointers) {
        path = {{EXT2_DIND_BLOCK, static_cast<u32>(rest >> bits), static_cast<u32>(rest & (pointers - 1))},
                3};
        return path;
    }
    rest -= pointers * pointers;
    if (rest < pointers * pointers * pointers) {
        path = {{EXT2_TIND_BLOCK, static_cast<u32>(rest >> (2 * bits)),
                 static_cast<u32>((rest >> bits) & (pointers - 1)), static_cast<u32>(rest & (pointers - 1))},
                4};
        return path;
    }
    ext2_warning(sb, function, "block > big");
    return path;
}

// A damaged pointer may name the volume's own records, which writing to the file must not overwrite.
// Reading is left alone: it harms nothing, and it is the path that has to be cheap.
bool is_file_block(inode& node, u32 block, const char* function)
{
    if (!ext2_is_system_block(*node.i_sb, block))
        return true;
    ext2_error(*node.i_sb, function, "block %u of inode %lu lies outside the data zone", block,
               static_cast<unsigned long>(node.i_ino));
    return false;
}

// Follows the path without allocating: the volume block, or 0 for a hole.
u32 ext2_block_map(inode& node, long block, int& error)
{
    error = 0;
    block_path path = path_of(node, block, "ext2_block_map");
    if (path.depth == 0)
        return 0;
    superblock& sb = *node.i_sb;
    u32 number = ext2_i(node).data[path.offsets[0]];
    for (unsigned level = 1; level < path.depth && number; level++) {
        ref<buffer_head> pointers = bread(node.i_dev, number, sb.s_blocksize);
        // An unreadable pointer block is no hole: what it maps is there, only out of reach.
        if (!pointers) {
            error = -EIO;
            return 0;
        }
        number = pointers->data_as<le32>()[path.offsets[level]];
    }
    return number;
}

bool file_too_big(inode& node, u32 file_block)
{
    u32 limit = current_limit(RLIMIT_FSIZE);
    if (limit >= RLIM_INFINITY)
        return false;
    if ((u64{file_block} << node.i_sb->s_blocksize_bits) < limit)
        return false;
    send_sig(SIGXFSZ, *current, true);
    return true;
}

// A slot, in the inode or in a pointer block, and how a new block for it is found and accounted.
struct slot_place {
    le32* slots;
    unsigned index;
    buffer_head* holder; // the pointer block, or null for the inode's own slots
};

u32 goal_for(inode& node, const slot_place& place, u32 file_block)
{
    ext2_file_info& info = ext2_i(node);
    if (info.next_alloc_block == file_block && info.next_alloc_goal)
        return info.next_alloc_goal;
    for (unsigned i = place.index; i-- > 0;)
        if (place.slots[i])
            return place.slots[i];
    if (place.holder)
        return place.holder->b_blocknr;
    return ext2_first_block_of_group(*node.i_sb, info.block_group);
}

void zero_new_buffer(buffer_head& buffer, size_t size)
{
    if (buffer_locked(buffer) && !buffer_uptodate(buffer))
        wait_on_buffer(buffer);
    memset(buffer.b_data, 0, size);
    mark_buffer_uptodate(buffer);
    mark_buffer_dirty(buffer, dirty_kind::metadata);
}

void account_new_block(inode& node, const slot_place& place, u32 file_block, u32 block)
{
    ext2_file_info& info = ext2_i(node);
    superblock& sb = *node.i_sb;
    place.slots[place.index] = block;
    // Even on a synchronous inode neither the pointer block nor the record is written here: the block
    // that they now name holds whatever the disk had until the caller's bytes, or zeros, are written. Nor
    // may the caller sleep for the flush daemon before its page is dirty too, or the daemon could write
    // the pointer block first; the page's own dirtying heeds the pressure.
    if (place.holder)
        __mark_buffer_dirty(*place.holder, dirty_kind::metadata);
    info.next_alloc_block = file_block;
    info.next_alloc_goal = block;
    node.i_ctime = ext2_now();
    node.i_blocks += sb.s_blocksize / SECTOR_SIZE;
    mark_inode_dirty(node);
}

// For a pointer level, the next pointer block's buffer; for the data level, the block in `block`.
// Errors stop the walk with a null buffer and a zero block.
ref<buffer_head> get_slot(inode& node, const slot_place& place, u32 file_block, bool pointer, u32& block,
                          bool& is_new, int& error)
{
    superblock& sb = *node.i_sb;
    is_new = false;
    block = 0;
    for (;;) {
        if (u32 existing = place.slots[place.index]) {
            if (!is_file_block(node, existing, "ext2_get_block")) {
                error = -EIO;
                return nullptr;
            }
            if (!pointer) {
                block = existing;
                error = 0;
                return nullptr;
            }
            ref<buffer_head> next = getblk(node.i_dev, existing, sb.s_blocksize);
            if (place.slots[place.index] == existing) {
                error = 0;
                return next;
            }
            continue;
        }

        error = -EFBIG;
        if (file_too_big(node, file_block))
            return nullptr;
        u32 fresh = ext2_alloc_block(node, goal_for(node, place, file_block), error);
        if (!fresh) {
            if (!place.holder)
                error = -ENOSPC;
            return nullptr;
        }
        ref<buffer_head> next;
        if (pointer) {
            next = getblk(node.i_dev, fresh, sb.s_blocksize);
            zero_new_buffer(*next, sb.s_blocksize);
            // A pointer block that the disk holds may be written at any time, so a new block that it is to
            // name must be on the disk first, as zeros, rather than as what the disk had there. A slot in
            // the inode waits for the record, which is copied only after the blocks it names are written.
            if (place.holder && !write_buffer_now(*next)) {
                ext2_give_back_blocks(node, fresh, 1);
                bforget(move(next));
                error = -EIO;
                return nullptr;
            }
        }
        // A pointer block on its way to the disk goes as it was when its write began, when all that it
        // named was on the disk: the new entry waits for the write to end.
        if (place.holder)
            wait_on_buffer(*place.holder);
        if (pointer) {
            if (place.slots[place.index]) {
                ext2_give_back_blocks(node, fresh, 1);
                bforget(move(next));
                continue;
            }
        } else {
            if (place.slots[place.index]) {
                ext2_error(sb, "block_getblk", "data block filled under us");
                kernel_bug_report();
            }
            is_new = true;
            block = fresh;
        }
        account_new_block(node, place, file_block, fresh);
        error = 0;
        return next;
    }
}

ref<buffer_head> inode_getblk(inode& node, u32 index, u32 file_block, bool pointer, u32& block, bool& is_new,
                              int& error)
{
    slot_place place = {ext2_i(node).data, index, nullptr};
    return get_slot(node, place, file_block, pointer, block, is_new, error);
}

// Takes over the reference to the pointer block.
ref<buffer_head> block_getblk(inode& node, ref<buffer_head> holder, u32 index, u32 file_block, bool pointer,
                              u32& block, bool& is_new, int& error)
{
    block = 0;
    is_new = false;
    error = -EIO;
    if (!holder)
        return nullptr;
    if (!buffer_uptodate(*holder)) {
        ll_rw_block(io_command::read, *holder);
        wait_on_buffer(*holder);
        if (!buffer_uptodate(*holder))
            return nullptr;
    }
    slot_place place = {holder->data_as<le32>(), index, holder.get()};
    return get_slot(node, place, file_block, pointer, block, is_new, error);
}

int map_with_allocation(inode& node, long block, buffer_head& result)
{
    block_path path = path_of(node, block, "ext2_get_block");
    if (path.depth == 0)
        return -EIO;
    ext2_file_info& info = ext2_i(node);
    u32 file_block = static_cast<u32>(block);
    if (file_block == info.next_alloc_block + 1) {
        info.next_alloc_block++;
        info.next_alloc_goal++;
    }

    u32 number;
    bool is_new;
    int error;
    bool last = path.depth == 1;
    ref<buffer_head> pointers = inode_getblk(node, path.offsets[0], file_block, !last, number, is_new, error);
    for (unsigned level = 1; level < path.depth && !error; level++) {
        last = level == path.depth - 1;
        pointers =
            block_getblk(node, move(pointers), path.offsets[level], file_block, !last, number, is_new, error);
    }
    if (error)
        return error;
    map_buffer(result, node.i_dev, number, is_new);
    return 0;
}

int ext2_writepage(dentry*, page& page)
{
    return block_write_full_page(page, ext2_get_block);
}

int ext2_readpage(dentry*, page& page)
{
    return block_read_full_page(page, ext2_get_block);
}

// A write that could not have all the blocks it needed gives back those that it took beyond the end of
// the file, so that the blocks, the size and the free counts agree whatever the write reports.
int ext2_prepare_write(file*, page& page, unsigned from, unsigned to)
{
    int error = block_prepare_write(page, from, to, ext2_get_block);
    if (!error)
        return 0;
    inode& node = *page.mapping->host;
    loff_t start = loff_t{page.index} << PAGE_SHIFT;
    if (node.i_size >= start + loff_t{PAGE_SIZE})
        return error;
    unsigned kept = node.i_size > start
                        ? static_cast<unsigned>(round_up(node.i_size - start, loff_t{node.i_sb->s_blocksize}))
                        : 0;
    page_discard_buffers(page, kept);
    ext2_free_past_end(node, ext2_freeing::at_once);
    return error;
}

long ext2_bmap(page_mapping& mapping, long block)
{
    return generic_block_bmap(mapping, block, ext2_get_block);
}

} // namespace

constinit const page_mapping_operations ext2_page_ops = {
    .writepage = ext2_writepage,
    .readpage = ext2_readpage,
    .prepare_write = ext2_prepare_write,
    .commit_write = generic_commit_write,
    .bmap = ext2_bmap,
};

u64 ext2_max_blocks(const superblock& sb)
{
    u64 pointers = ext2_addr_per_block(sb);
    return EXT2_NDIR_BLOCKS + pointers + pointers * pointers + pointers * pointers * pointers;
}

int ext2_get_block(inode& node, long block, buffer_head& result, bool create)
{
    if (create)
        return map_with_allocation(node, block, result);
    int error;
    u32 number = ext2_block_map(node, block, error);
    if (error)
        return error;
    if (number)
        map_buffer(result, node.i_dev, number);
    return 0;
}

ref<buffer_head> ext2_getblk(inode& node, long block, bool create, int& error)
{
    // A block number that no mapping gives, so that an answer left unmapped cannot pass for one.
    constexpr u32 not_an_answer = static_cast<u32>(-1000);
    buffer_head answer;
    answer.b_blocknr = not_an_answer;
    error = ext2_get_block(node, block, answer, create);
    if (error || !buffer_mapped(answer))
        return nullptr;
    ref<buffer_head> buffer = getblk(answer.b_dev, answer.b_blocknr, node.i_sb->s_blocksize);
    if (answer.b_state.has(buffer_state::new_block))
        zero_new_buffer(*buffer, node.i_sb->s_blocksize);
    return buffer;
}

ref<buffer_head> ext2_bread(inode& node, long block, bool create, int& error)
{
    superblock& sb = *node.i_sb;
    u32 blocks_before = node.i_blocks;
    ref<buffer_head> buffer = ext2_getblk(node, block, create, error);
    if (buffer && create && is_directory(node) && node.i_blocks != blocks_before &&
        (ext2_sb(sb).feature_compat & EXT2_FEATURE_COMPAT_DIR_PREALLOC)) {
        for (u32 i = 1; i < ext2_es(sb).s_prealloc_dir_blocks; i++) {
            if (!ext2_getblk(node, block + i, true, error))
                return nullptr;
        }
    }
    if (!buffer || buffer_uptodate(*buffer))
        return buffer;
    ll_rw_block(io_command::read, *buffer);
    wait_on_buffer(*buffer);
    if (buffer_uptodate(*buffer))
        return buffer;
    error = -EIO;
    return nullptr;
}
