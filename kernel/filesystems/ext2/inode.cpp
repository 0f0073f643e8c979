// Inodes on disk: reading them into the inode cache, writing them back, and links kept inside them.
//
// Inode n lies in group (n - 1) / inodes_per_group of the inode table. Inodes 3 and 4 are reserved: they
// may be read, never written.

#include "ext2.h"

#include <kavro/core/log.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/namei.h>

namespace {

constexpr u64 max_size_for(unsigned bits)
{
    u64 pointers = u64{1} << (bits - 2);
    return ((EXT2_NDIR_BLOCKS + pointers + pointers * pointers + pointers * pointers * pointers) << bits) - 1;
}

struct inode_place {
    ref<buffer_head> block;
    ext2_inode_record* record = nullptr;
};

// Where the inode lies in its group's slice of the table, or what stands in the way.
const char* find_in_table(superblock& sb, ino_t number, u32& block, u32& offset)
{
    ext2_volume_info& info = ext2_sb(sb);
    u32 group = (number - 1) / info.inodes_per_group;
    if (group >= info.groups_count)
        return "group >= groups count";
    buffer_head* holder = info.group_desc[group >> info.desc_per_block_bits];
    if (!holder)
        return "Descriptor not loaded";
    const ext2_group_desc& desc = holder->data_as<ext2_group_desc>()[group & (info.desc_per_block - 1)];
    u32 byte = ((number - 1) % info.inodes_per_group) * EXT2_GOOD_OLD_INODE_SIZE;
    block = desc.bg_inode_table + (byte >> sb.s_blocksize_bits);
    offset = byte & (sb.s_blocksize - 1);
    return nullptr;
}

// The block that holds the inode, read; a report under `function` and no block when that fails.
inode_place locate(inode& node, const char* function)
{
    superblock& sb = *node.i_sb;
    u32 block, offset;
    if (const char* problem = find_in_table(sb, node.i_ino, block, offset)) {
        ext2_error(sb, function, "%s", problem);
        return {};
    }
    inode_place place;
    place.block = bread(node.i_dev, block, sb.s_blocksize);
    if (!place.block) {
        ext2_error(sb, function, "unable to read inode block - inode=%lu, block=%lu",
                   static_cast<unsigned long>(node.i_ino), static_cast<unsigned long>(block));
        return {};
    }
    place.record = reinterpret_cast<ext2_inode_record*>(place.block->b_data + offset);
    return place;
}

// A fast link's text must end inside the pointer area: a damaged one is no text at all.
bool fast_link_is_sound(inode& node)
{
    const ext2_file_info& info = ext2_i(node);
    return node.i_size < sizeof(info.data) && memchr(info.data, 0, sizeof(info.data)) != nullptr;
}

const char* fast_link_text(dentry& entry)
{
    return reinterpret_cast<const char*>(ext2_i(*entry.d_inode).data);
}

int ext2_readlink(dentry& entry, user_ptr<char> buffer, int size)
{
    return vfs_readlink(entry, buffer, size, fast_link_text(entry));
}

result<ref<dentry>> ext2_follow_link(dentry& entry, ref<dentry> base, lookup_flags flags)
{
    return vfs_follow_link(entry, move(base), flags, fast_link_text(entry));
}

} // namespace

void ext2_set_behaviour_bits(inode& node)
{
    u32 flags = ext2_i(node).flags;
    node.i_attr_bits = {};
    auto follow = [&](u32 disk, inode_flag memory, attr_bit attribute) {
        node.i_flags.assign(memory, flags & disk);
        if (flags & disk)
            node.i_attr_bits.set(attribute);
    };
    follow(EXT2_SYNC_FL, inode_flag::synchronous, attr_bit::synchronous);
    follow(EXT2_APPEND_FL, inode_flag::append_only, attr_bit::append_only);
    follow(EXT2_IMMUTABLE_FL, inode_flag::immutable, attr_bit::immutable);
    follow(EXT2_NOATIME_FL, inode_flag::no_atime, attr_bit::no_atime);
}

namespace {

bool readable_number(superblock& sb, ino_t number)
{
    ext2_volume_info& info = ext2_sb(sb);
    bool reserved = number == EXT2_ROOT_INO || number == EXT2_ACL_IDX_INO || number == EXT2_ACL_DATA_INO;
    return (reserved || number >= info.first_ino) && number <= info.es->s_inodes_count && number != 0;
}

} // namespace

constexpr u64 ext2_max_sizes[14] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, max_size_for(10), max_size_for(11), max_size_for(12), max_size_for(13),
};

static_assert(ext2_max_sizes[10] == 17247252479 && ext2_max_sizes[12] == 4402345721855);

constinit const inode_operations ext2_fast_symlink_iops = {
    .readlink = ext2_readlink,
    .follow_link = ext2_follow_link,
};

void ext2_set_inode_operations(inode& node)
{
    if (is_regular(node)) {
        node.i_op = &ext2_file_iops;
        node.i_fop = &ext2_file_fops;
        node.i_mapping->a_ops = &ext2_page_ops;
    } else if (is_directory(node)) {
        node.i_op = &ext2_dir_iops;
        node.i_fop = &ext2_dir_fops;
    } else if (S_ISLNK(node.i_mode)) {
        if (ext2_is_fast_link(node)) {
            node.i_op = &ext2_fast_symlink_iops;
        } else {
            node.i_op = &page_symlink_inode_operations;
            node.i_mapping->a_ops = &ext2_page_ops;
        }
    } else {
        init_special_inode(node, node.i_mode, ext2_i(node).data[0]);
    }
}

void ext2_read_inode(inode& node)
{
    superblock& sb = *node.i_sb;
    ext2_file_info& info = node.i_fs_info.emplace<ext2_file_info>();
    if (!readable_number(sb, node.i_ino)) {
        ext2_error(sb, "ext2_read_inode", "bad inode number: %lu", static_cast<unsigned long>(node.i_ino));
        return make_bad_inode(node);
    }
    inode_place place = locate(node, "ext2_read_inode");
    if (!place.record)
        return make_bad_inode(node);
    const ext2_inode_record& raw = *place.record;

    node.i_mode = raw.i_mode;
    node.i_uid = raw.i_uid;
    node.i_gid = raw.i_gid;
    if (!ext2_opt(sb, ext2_mount::no_uid32)) {
        node.i_uid |= u32{raw.i_uid_high} << 16;
        node.i_gid |= u32{raw.i_gid_high} << 16;
    }
    node.i_nlink = raw.i_links_count;
    node.i_size = raw.i_size;
    node.i_atime = raw.i_atime;
    node.i_ctime = raw.i_ctime;
    node.i_mtime = raw.i_mtime;
    info.dtime = raw.i_dtime;
    // A deleted inode is no file, and says so without a message.
    if (node.i_nlink == 0 && (node.i_mode == 0 || info.dtime != 0))
        return make_bad_inode(node);

    node.i_blksize = PAGE_SIZE;
    node.i_blocks = raw.i_blocks;
    node.i_version = ++event;
    info.new_inode = 0;
    info.flags = raw.i_flags;
    info.faddr = raw.i_faddr;
    info.frag_no = raw.i_frag;
    info.frag_size = raw.i_fsize;
    info.osync = 0;
    info.file_acl = raw.i_file_acl;
    if (is_directory(node)) {
        info.dir_acl = raw.i_dir_acl;
    } else {
        info.dir_acl = 0;
        info.high_size = raw.i_dir_acl;
        node.i_size |= u64{info.high_size} << 32;
    }
    node.i_gen_number = raw.i_generation;
    info.block_group = (node.i_ino - 1) / ext2_sb(sb).inodes_per_group;
    info.next_alloc_block = info.next_alloc_goal = 0;
    if (info.prealloc_count)
        ext2_error(sb, "ext2_read_inode", "New inode has non-zero prealloc count!");
    for (unsigned i = 0; i < EXT2_N_BLOCKS; i++)
        info.data[i] = raw.i_block[i];
    place.block.reset();

    if (ext2_is_fast_link(node) && !fast_link_is_sound(node)) {
        ext2_error(sb, "ext2_read_inode", "bad fast symlink - inode=%lu",
                   static_cast<unsigned long>(node.i_ino));
        return make_bad_inode(node);
    }
    if (node.i_ino != EXT2_ACL_IDX_INO && node.i_ino != EXT2_ACL_DATA_INO)
        ext2_set_inode_operations(node);
    ext2_set_behaviour_bits(node);
}

int ext2_write_inode(inode& node, bool wait)
{
    superblock& sb = *node.i_sb;
    ext2_volume_info& volume = ext2_sb(sb);
    ext2_file_info& info = ext2_i(node);
    ino_t number = node.i_ino;
    if ((number != EXT2_ROOT_INO && number < volume.first_ino) || number > volume.es->s_inodes_count) {
        ext2_error(sb, "ext2_write_inode", "bad inode number: %lu", static_cast<unsigned long>(number));
        return -EIO;
    }
    inode_place place = locate(node, "ext2_write_inode");
    if (!place.record)
        return -EIO;
    // What the record names goes first, and nothing sleeps between its last check and the copy. While
    // writers keep some of it from the disk, the record on the disk stays as it was, naming only what is
    // there, and the inode stays dirty for a later write. When the disk would not take some of it, the
    // record stays as it was too, and is given up: the volume, now unclean, keeps the blocks for the
    // checker, and the failed buffers tell every fsync. A pointer block that could not be read changes
    // nothing that the record names.
    // A writer that never pauses would keep the record from the disk: while it is between two calls, it is
    // kept out of the file until the record is in its block. Only tried, since the caller may hold the file;
    // when the try fails, the record is overdue, and the writer writes it as it leaves its call.
    // A write-back without `wait` may come from reclaim, in a task that holds a page of this very file.
    bool names_blocks = ext2_record_names_blocks(node);
    bool writers_held = names_blocks && sem_down_trylock(node.i_sem) == 0;
    scope_exit let_writers_in([&] {
        if (writers_held)
            sem_up(node.i_sem);
    });
    int named = names_blocks ? ext2_write_named_blocks(node, wait) : 0;
    if (named == -EAGAIN && !writers_held && (writers_held = sem_down_trylock(node.i_sem) == 0))
        named = ext2_write_named_blocks(node, wait);
    if (named == -EAGAIN) {
        mark_inode_dirty(node);
        if (!writers_held)
            node.i_state.set(inode_state::record_overdue);
    }
    if (named == -EAGAIN || (named == -EIO && sb.s_lost_write))
        return named;
    node.i_state.clear(inode_state::record_overdue);
    ext2_inode_record& raw = *place.record;

    raw.i_mode = static_cast<u16>(node.i_mode);
    if (ext2_opt(sb, ext2_mount::no_uid32)) {
        raw.i_uid = static_cast<u16>(node.i_uid <= max_of<u16> ? node.i_uid : fs_overflowuid);
        raw.i_gid = static_cast<u16>(node.i_gid <= max_of<u16> ? node.i_gid : fs_overflowgid);
        raw.i_uid_high = 0;
        raw.i_gid_high = 0;
    } else {
        raw.i_uid = static_cast<u16>(node.i_uid);
        raw.i_gid = static_cast<u16>(node.i_gid);
        bool deleted = info.dtime != 0;
        raw.i_uid_high = deleted ? 0 : static_cast<u16>(node.i_uid >> 16);
        raw.i_gid_high = deleted ? 0 : static_cast<u16>(node.i_gid >> 16);
    }
    raw.i_links_count = static_cast<u16>(node.i_nlink);
    raw.i_size = static_cast<u32>(node.i_size);
    raw.i_atime = node.i_atime;
    raw.i_ctime = node.i_ctime;
    raw.i_mtime = node.i_mtime;
    raw.i_blocks = node.i_blocks;
    raw.i_dtime = info.dtime;
    raw.i_flags = info.flags;
    raw.i_faddr = info.faddr;
    raw.i_frag = info.frag_no;
    raw.i_fsize = info.frag_size;
    raw.i_file_acl = info.file_acl;
    raw.i_dir_acl = is_directory(node) ? info.dir_acl : static_cast<u32>(static_cast<u64>(node.i_size) >> 32);
    raw.i_generation = node.i_gen_number;
    if (S_ISCHR(node.i_mode) || S_ISBLK(node.i_mode)) {
        raw.i_block[0] = node.i_rdev;
        for (unsigned i = 1; i < EXT2_N_BLOCKS; i++)
            raw.i_block[i] = 0;
    } else {
        for (unsigned i = 0; i < EXT2_N_BLOCKS; i++)
            raw.i_block[i] = info.data[i];
    }

    buffer_head& block = *place.block;
    mark_buffer_dirty(block, dirty_kind::metadata);
    // Every other record in the block names only what is on the disk already, so the block may follow
    // whenever the cache takes it; only this record's sector must be there now.
    u32 offset = static_cast<u32>(reinterpret_cast<char*>(place.record) - block.b_data);
    if (wait && !write_buffer_part_now(block, offset, EXT2_GOOD_OLD_INODE_SIZE)) {
        printk("IO error syncing ext2 inode [%s:%08lx]\n", kdevname(node.i_dev),
               static_cast<unsigned long>(number));
        return -EIO;
    }
    return named;
}

int ext2_write_inode_nowait(inode& node)
{
    return ext2_write_inode(node, false);
}

int ext2_sync_inode(inode& node)
{
    return ext2_write_inode(node, true);
}

u32 ext2_inode_block(superblock& sb, ino_t number, u32& offset)
{
    u32 block;
    if (number == 0 || find_in_table(sb, number, block, offset))
        return 0;
    return block;
}
