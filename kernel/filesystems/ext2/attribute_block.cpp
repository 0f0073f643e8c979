// Blocks of extended attributes, which the volume's tools may give to inodes. Kavro reads and writes no
// attributes, but it keeps the block that an inode names and gives it back when it is no longer named.
//
// Several inodes may share one block; its header counts them, and the last inode to go frees it. The
// caller holds the inode's last reference, as deletion does.

#include "ext2.h"

namespace {

constexpr u32 attribute_block_magic = 0xEA020000;

struct attribute_block_header {
    le32 magic;
    le32 references; // the inodes that name the block
    le32 blocks;
    le32 hash;
    le32 reserved[4];
};

static_assert(sizeof(attribute_block_header) == 32 && offsetof(attribute_block_header, references) == 4);

} // namespace

void ext2_release_attribute_block(inode& node)
{
    u32 block = exchange(ext2_i(node).file_acl, 0u);
    if (!block)
        return;
    superblock& sb = *node.i_sb;
    node.i_blocks -= min(node.i_blocks, ext2_attribute_sectors(node));
    mark_inode_dirty(node);
    // A number that names the volume's own records is no block of attributes.
    if (ext2_is_system_block(sb, block))
        return;
    ref<buffer_head> attributes = bread(node.i_dev, block, sb.s_blocksize);
    if (!attributes) {
        ext2_error(sb, "ext2_release_attribute_block", "unable to read block - inode=%lu, block=%lu",
                   static_cast<unsigned long>(node.i_ino), static_cast<unsigned long>(block));
        return;
    }
    // A block without the mark belongs to someone else, and one that counts no inode is damaged: another
    // inode may still name it. Both stay as they are.
    attribute_block_header& header = *attributes->data_as<attribute_block_header>();
    if (header.magic != attribute_block_magic || header.references == 0)
        return;
    if (header.references > 1) {
        header.references = header.references - 1;
        mark_buffer_dirty(*attributes, dirty_kind::metadata);
        if (ext2_is_sync(node))
            write_buffer_now(*attributes);
        return;
    }
    bforget(move(attributes));
    ext2_free_blocks(node, block, 1);
}
