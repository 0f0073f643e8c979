// The order in which ext2's blocks reach the disk, so that a volume cut at any sector still makes sense.
//
// What a block names reaches the disk no earlier than what it names:
//  - An inode's record is copied into its table block only once every block that the record names is on
//    the disk: the file's pages, or a directory's blocks, then its pointer blocks from the lowest level up,
//    each level waited for before the next. The table block may then be written by anybody at any time.
//    While writers keep part of that from the disk, the record waits, dirty, for a later write.
//  - A block that a write takes is dirty at once, as zeros until the bytes are in, and a new pointer block
//    that a pointer block is to name is written as zeros first. A pointer block already on the disk may
//    gain entries before what they name is written: here it is written only while all below it is on the
//    disk, the buffer cache writes a device's file pages and waits for them before it writes any of its
//    metadata on its own, and a writer leaves a pointer block alone while it is being written.
//  - A directory entry is filled in only once the inode it names is on the disk as it stands, with a new
//    directory's block before it; so a directory block can be written at any time too.
//  - A block reaches the disk a sector at a time. A new entry that spans sectors is written, and waited
//    for, into bytes that the entry before it still covers, before that entry's record length lets it in
//    (ext2_add_entry); a rename's new name is written and waited for before the old name goes, so that a
//    cut leaves the old name, the new one, or both.
//  - A rename that replaces a file writes the renamed file first, its bytes and then its record, so that
//    a save by rename leaves the old version or the new one whole.
// A block or inode is marked taken on the disk before anything there names it: the bitmaps are allocation
// maps to the buffer cache, which writes them, and waits, before any other metadata of the volume, holding
// that block from its writers meanwhile (write_after_maps).
// And a block or inode is given out again only once nothing on the disk names it:
//  - The blocks that truncation or deletion frees are held back for their inode, and given back once its
//    record, written and waited for, no longer names them; until then no other file can be given them.
//  - The entry that held an inode's last link is written, and waited for, before the inode can be freed.
// A cut thus leaves at worst blocks and inodes that nothing names, which the checker's preen gives back,
// or a new inode without its name yet.
//
// The writes here may sleep; the callers hold the inode, as the virtual file system gives it to them.

#include "ext2.h"

#include <kavro/memory/page.h>
#include <kavro/memory/page_cache.h>

namespace {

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
        write_after_maps(*buffer);
    return 0;
}

bool is_unwritten(const buffer_head& buffer)
{
    return buffer_locked(buffer) || (buffer_dirty(buffer) && buffer_uptodate(buffer));
}

bool cached_block_unwritten(superblock& sb, u32 block)
{
    ref<buffer_head> buffer = block ? get_hash_table(sb.s_dev, block, sb.s_blocksize) : nullptr;
    return buffer && is_unwritten(*buffer);
}

// Heights count up from the data: 0 the blocks that hold bytes or entries, 1 a single indirect block, ...
constexpr unsigned data_height = 0, top_height = 3;

// Gives `visit` the blocks of one height below a pointer block at `height`. With `read` the pointer blocks
// on the way are read when they are not cached; without, the walk never sleeps and passes over them.
template <typename Visit>
int walk_tree(inode& node, u32 block, unsigned height, unsigned wanted, bool read, Visit& visit)
{
    if (!block || height < wanted)
        return 0;
    if (height == wanted)
        return visit(block);
    superblock& sb = *node.i_sb;
    ref<buffer_head> pointers =
        read ? bread(node.i_dev, block, sb.s_blocksize) : get_hash_table(node.i_dev, block, sb.s_blocksize);
    if (!pointers)
        return read ? -EIO : 0;
    if (!buffer_uptodate(*pointers))
        return 0;
    int error = 0;
    const le32* entries = pointers->data_as<le32>();
    for (u32 i = 0; i < ext2_addr_per_block(sb); i++)
        if (int failed = walk_tree(node, entries[i], height - 1, wanted, read, visit))
            error = failed;
    return error;
}

// The blocks of one height that the inode's record names, directly or through its pointer blocks.
template <typename Visit>
int for_each_named_block(inode& node, unsigned wanted, bool read, Visit visit)
{
    const ext2_file_info& info = ext2_i(node);
    int error = 0;
    if (wanted == data_height)
        for (unsigned slot = 0; slot < EXT2_NDIR_BLOCKS; slot++)
            if (int failed = walk_tree(node, info.data[slot], data_height, wanted, read, visit))
                error = failed;
    for (unsigned height = 1; height <= top_height; height++)
        if (int failed = walk_tree(node, info.data[EXT2_IND_BLOCK + height - 1], height, wanted, read, visit))
            error = failed;
    return error;
}

// A directory keeps its entries in the buffer cache; files and long links keep their bytes in pages.
bool data_in_pages(const inode& node)
{
    return !is_directory(node);
}

// A block that a write takes is dirty from then on, holding zeros until the bytes are in; the page lock
// says nothing here, since readers hold it too.
bool page_unwritten(page& each)
{
    if (buffer_head* buffer = each.buffers) {
        do
            if (is_unwritten(*buffer))
                return true;
        while ((buffer = buffer->b_this_page) != each.buffers);
    }
    return false;
}

// Whether anything the record names below `height` is still to be written. Never sleeps.
bool names_unwritten_below(inode& node, unsigned height)
{
    if (data_in_pages(node))
        for (page& each : node.i_mapping->pages)
            if (page_unwritten(each))
                return true;
    superblock& sb = *node.i_sb;
    for (unsigned below = data_in_pages(node) ? 1 : data_height; below < height; below++)
        if (for_each_named_block(node, below, false,
                                 [&](u32 block) { return cached_block_unwritten(sb, block) ? 1 : 0; }))
            return true;
    return false;
}

bool names_unwritten_blocks(inode& node)
{
    return names_unwritten_below(node, top_height + 1);
}

// Starts the write of a dirty pointer block only while all below it is on the disk; one left dirty is
// taken by the next round. Writers leave a pointer block alone while it is being written.
int start_pointer_block(inode& node, u32 block, unsigned height)
{
    superblock& sb = *node.i_sb;
    ref<buffer_head> buffer = block ? get_hash_table(sb.s_dev, block, sb.s_blocksize) : nullptr;
    if (buffer && buffer_uptodate(*buffer) && buffer_dirty(*buffer) && !buffer_locked(*buffer) &&
        !names_unwritten_below(node, height))
        write_after_maps(*buffer);
    return 0;
}

int wait_for_pointer_block(superblock& sb, u32 block)
{
    ref<buffer_head> buffer = block ? get_hash_table(sb.s_dev, block, sb.s_blocksize) : nullptr;
    if (!buffer)
        return 0;
    wait_on_buffer(*buffer);
    return buffer_failed(*buffer) ? -EIO : 0;
}

// Writes the blocks of one height and waits for them.
int write_height(inode& node, unsigned height)
{
    if (height == data_height && data_in_pages(node))
        return generic_buffer_fdatasync(node, 0, ~0u);
    superblock& sb = *node.i_sb;
    int error = 0;
    if (height == data_height) {
        // A directory's blocks name only inodes that are on the disk, and may go at any time.
        constexpr bool passes[] = {false, true};
        for (bool wait : passes)
            error |= for_each_named_block(node, height, true,
                                          [&](u32 block) { return sync_cached_block(sb, block, wait); });
        return error;
    }
    error |= for_each_named_block(node, height, true,
                                  [&](u32 block) { return start_pointer_block(node, block, height); });
    error |= for_each_named_block(node, height, true,
                                  [&](u32 block) { return wait_for_pointer_block(sb, block); });
    return error;
}

// Writers that keep the file growing could keep the record from the disk for ever: after this many rounds
// it is left dirty, as it was, for a write that keeps them out of the file between two of their calls, or
// a later write-back to take once they pause.
constexpr int rounds_for_busy_writers = 2;

} // namespace

bool ext2_record_names_blocks(const inode& node)
{
    if (node.i_nlink == 0)
        return false; // a deleted record names nothing that the checker would look at
    if (S_ISLNK(node.i_mode))
        return node.i_op != &ext2_fast_symlink_iops;
    return is_regular(node) || is_directory(node);
}

int ext2_write_named_blocks(inode& node)
{
    int error = 0;
    for (int round = 0; round < rounds_for_busy_writers; round++) {
        for (unsigned height = data_height; height <= top_height; height++)
            error |= write_height(node, height);
        if (!names_unwritten_blocks(node))
            return error ? -EIO : 0;
    }
    return error ? -EIO : -EAGAIN;
}

int ext2_write_named_inode(superblock& sb, ino_t number)
{
    if (ref<inode> named = find_cached_inode(sb, number); named && named->i_state.has(inode_state::dirty))
        if (int error = write_inode_now(*named); error == -EIO)
            return error;
    u32 offset;
    return sync_cached_block(sb, ext2_inode_block(sb, number, offset), true);
}

void ext2_free_blocks(inode& node, u32 block, u32 count)
{
    ext2_freed_runs& freed = ext2_sb(*node.i_sb).freed;
    wait_until(freed.released, [&] { return freed.count == 0 || freed.owner == node.i_ino; });
    if (freed.count) {
        ext2_freed_runs::run& last = freed.runs[freed.count - 1];
        if (last.block + last.length == block) {
            last.length += count;
            return;
        }
    }
    if (freed.count == array_size(freed.runs))
        ext2_release_freed(node);
    freed.owner = node.i_ino;
    freed.runs[freed.count++] = {block, count};
}

void ext2_give_back_unnamed(inode& node)
{
    ext2_freed_runs& freed = ext2_sb(*node.i_sb).freed;
    if (freed.count == 0 || freed.owner != node.i_ino)
        return;
    for (u32 i = 0; i < freed.count; i++)
        ext2_give_back_blocks(node, freed.runs[i].block, freed.runs[i].length);
    freed.count = 0;
    wake_queue(freed.released);
}

void ext2_release_freed(inode& node)
{
    superblock& sb = *node.i_sb;
    ext2_freed_runs& freed = ext2_sb(sb).freed;
    if (freed.count == 0 || freed.owner != node.i_ino)
        return;
    // Only the owner adds runs, and it is here. Blocks that the disk may still name, because the record
    // could not be written, are rather lost to the volume until it is checked.
    if (ext2_sync_inode(node) == 0)
        return ext2_give_back_unnamed(node);
    freed.count = 0;
    wake_queue(freed.released);
}
