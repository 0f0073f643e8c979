// ext2 volumes: mounting, the state kept in the super block, remounting, unmounting and the statfs figures.
//
// The super block, the group descriptors and the cached bitmaps stay in held buffers for the whole mount.
// While a volume is mounted read-write its valid bit is clear on disk: the mount writes the cleared bit
// before it returns. A clean unmount sets the bit again, and writes it only after everything else.

#include "ext2.h"

#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/device.h>

namespace {

const char* device_name(const superblock& sb)
{
    return bdevname(sb.s_dev);
}

// Printed only in the debug line of ext2_mark_mounted.
constexpr const char* driver_version = "0.6";
constexpr const char* driver_date = "2026/12/28";

// Stamps the write time and marks the held buffer dirty, but does not wait for the disk. A caller
// that needs the record written before it goes on must follow with write_buffer_now, as
// ext2_remount does.
void ext2_store_super(superblock& sb)
{
    ext2_es(sb).s_wtime = ext2_now();
    mark_buffer_dirty(*ext2_sb(sb).sbh, dirty_kind::metadata);
    sb.s_dirt = false;
}

// Shared by the mount and by a remount to read-write. The caller must have copied s_state into
// mount_state first, because the valid bit is cleared here and the copy is what an unmount puts
// back.
void ext2_mark_mounted(superblock& sb)
{
    ext2_volume_info& info = ext2_sb(sb);
    ext2_super_record& es = *info.es;
    // This comes before the read-only test below, so that a volume of a newer revision gets none
    // of the writes that follow.
    if (es.s_rev_level > EXT2_DYNAMIC_REV) {
        printk("EXT2-fs warning: revision level too high, forcing read/only mode\n");
        sb.s_flags |= MS_RDONLY;
    }
    if (!is_read_only_volume(sb)) {
        // The count is read as signed so that a negative limit turns the check off: 0xffff on disk
        // becomes -1 and fails max_mounts >= 0. The chain prints at most one warning, the first
        // that applies, and none of them stops the mount.
        s16 max_mounts = static_cast<s16>(es.s_max_mnt_count.value());
        if (!(info.mount_state & EXT2_VALID_FS))
            printk("EXT2-fs warning: mounting unchecked fs, running e2fsck is recommended\n");
        else if (info.mount_state & EXT2_ERROR_FS)
            printk("EXT2-fs warning: mounting fs with errors, running e2fsck is recommended\n");
        else if (max_mounts >= 0 && es.s_mnt_count >= static_cast<u16>(max_mounts))
            printk("EXT2-fs warning: maximal mount count reached, running e2fsck is recommended\n");
        else if (es.s_checkinterval != 0 && u64{es.s_lastcheck} + es.s_checkinterval <= ext2_now())
            printk("EXT2-fs warning: checktime reached, running e2fsck is recommended\n");
        es.s_state &= static_cast<u16>(~EXT2_VALID_FS);
        // A limit of 0 is replaced by the default, so a later mount has a real number to compare
        // with.
        if (max_mounts == 0)
            es.s_max_mnt_count = EXT2_DFL_MAX_MNT_COUNT;
        es.s_mnt_count += 1;
        es.s_mtime = ext2_now();
        ext2_mark_super_dirty(sb);
        write_buffer_now(*info.sbh);
    }
    if (ext2_opt(sb, ext2_mount::debug))
        printk("[EXT II FS %s, %s, bs=%lu, fs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n", driver_version,
               driver_date, static_cast<unsigned long>(sb.s_blocksize),
               static_cast<unsigned long>(info.frag_size), static_cast<unsigned long>(info.groups_count),
               static_cast<unsigned long>(info.blocks_per_group),
               static_cast<unsigned long>(info.inodes_per_group),
               static_cast<unsigned long>(info.mount_opt.raw()));
}

// Descriptors lie packed in consecutive blocks. With 4096-byte blocks and 32-byte descriptors
// there are 128 to a block, so group 130 is entry 2 of block 1. The group is not checked here: it
// must be below groups_count and its block already read.
ext2_group_desc& descriptor_of(ext2_volume_info& info, u32 group)
{
    return info.group_desc[group / info.desc_per_block]
        ->data_as<ext2_group_desc>()[group % info.desc_per_block];
}

// Checks that each group's bitmaps and inode table lie inside that group, so that later code can
// use the block numbers from disk. It needs the geometry and all descriptor blocks in place, and
// it stops at the first bad group.
bool ext2_check_descriptors(superblock& sb)
{
    ext2_volume_info& info = ext2_sb(sb);
    for (u32 group = 0; group < info.groups_count; group++) {
        const ext2_group_desc& desc = descriptor_of(info, group);
        // The bounds are 64 bits wide so that a sum near the top of the 32-bit block range does
        // not wrap and pass as a small number.
        u64 first = ext2_first_block_of_group(sb, group);
        u64 end = first + info.blocks_per_group;
        auto outside = [&](u64 block) { return block < first || block >= end; };
        if (outside(desc.bg_block_bitmap)) {
            ext2_error(sb, "ext2_check_descriptors", "Block bitmap for group %d not in group (block %lu)!",
                       group, static_cast<unsigned long>(desc.bg_block_bitmap));
            return false;
        }
        if (outside(desc.bg_inode_bitmap)) {
            ext2_error(sb, "ext2_check_descriptors", "Inode bitmap for group %d not in group (block %lu)!",
                       group, static_cast<unsigned long>(desc.bg_inode_bitmap));
            return false;
        }
        u64 table = desc.bg_inode_table;
        // The last block of the table must fit too. With first 8193 and 8192 blocks per group, end
        // is 16385; a table of 256 blocks may start at 16129, since 16129 + 255 is 16384, but not
        // at 16130.
        if (table < first || table + info.itb_per_group - 1 >= end || info.itb_per_group == 0) {
            ext2_error(sb, "ext2_check_descriptors", "Inode table for group %d not in group (block %lu)!",
                       group, static_cast<unsigned long>(table));
            return false;
        }
    }
    return true;
}

// Drops the hold on each descriptor block and then frees the array. The count is what was really
// read: fewer than db_per_group after a failed mount, all of them at unmount. Descriptor pointers
// handed out earlier are dead after this.
void release_descriptors(ext2_volume_info& info, u32 count)
{
    for (u32 i = 0; i < count; i++)
        if (info.group_desc[i])
            __brelse(*info.group_desc[i]);
    kfree(info.group_desc);
    info.group_desc = nullptr;
}

// What a mount has taken, given back unless it succeeds.
struct mount_attempt : pinned {
    superblock& sb;
    ref<buffer_head> super_buffer;
    u32 descriptors_read = 0;
    bool succeeded = false;

    // Must be created after the volume info has been placed in the super block, because the
    // destructor reaches it through ext2_sb on every way out.
    explicit mount_attempt(superblock& volume) : sb(volume) {}

    ~mount_attempt()
    {
        ext2_volume_info& info = ext2_sb(sb);
        // On success the hold passes from the ref to info.sbh, and ext2_put_super gives it up. On
        // failure super_buffer drops it by itself once this body ends, so the raw pointers below
        // are only cleared.
        if (succeeded) {
            (void)super_buffer.detach(); // held by `info.sbh` until unmount
            return;
        }
        if (info.group_desc)
            release_descriptors(info, descriptors_read);
        info.sbh = nullptr;
        info.es = nullptr;
    }
};

// The number sb_block counts units of 1024 bytes, whatever size is read. For sb_block 1, a size of
// 1024 gives block 1 and offset 0, while 4096 gives block 0 and offset 1024. The product is 64
// bits wide, and a block number beyond 32 bits gives null like a failed read.
ref<buffer_head> read_super_block(dev_t device, u32 sb_block, size_t size, u32& offset)
{
    u64 byte = u64{sb_block} * EXT2_MIN_BLOCK_SIZE;
    offset = static_cast<u32>(byte % size);
    u64 block = byte / size;
    if (block > max_of<u32>)
        return nullptr;
    return bread(device, static_cast<u32>(block), size);
}

// Works out the group layout from the record and refuses what the driver cannot handle. It needs
// info.sbh, info.es, the block size and inode_size set beforehand. Fields are filled before they
// are checked, so after a false return they must not be used.
bool fill_geometry(superblock& sb, bool silent)
{
    ext2_volume_info& info = ext2_sb(sb);
    ext2_super_record& es = *info.es;
    info.feature_compat = es.s_feature_compat;
    info.feature_incompat = es.s_feature_incompat;
    info.feature_ro_compat = es.s_feature_ro_compat;
    // A shift of 21 gives 2^31, the largest that fits in 32 bits; from 22 on the size is set to 0.
    // That also zeroes the magic, so such a volume is turned away by the magic check below.
    info.frag_size = es.s_log_frag_size < 22 ? EXT2_MIN_BLOCK_SIZE << es.s_log_frag_size : 0;
    if (info.frag_size == 0)
        sb.s_magic = 0;
    info.frags_per_block = info.frag_size ? sb.s_blocksize / info.frag_size : 0;
    info.blocks_per_group = es.s_blocks_per_group;
    info.frags_per_group = es.s_frags_per_group;
    info.inodes_per_group = es.s_inodes_per_group;
    info.inodes_per_block = sb.s_blocksize / info.inode_size;
    // With 1024-byte blocks and 128-byte inodes there are 8 inodes to a block, so 2048 inodes per
    // group need a table of 256 blocks. Fewer inodes than fill one block give 0, which is refused
    // further down.
    info.itb_per_group = info.inodes_per_group / info.inodes_per_block;
    info.desc_per_block = sb.s_blocksize / sizeof(ext2_group_desc);
    info.mount_state = es.s_state;
    // Both counts are powers of two, so the place of the single set bit gives their logarithm.
    info.addr_per_block_bits = lowest_bit(ext2_addr_per_block(sb));
    info.desc_per_block_bits = lowest_bit(info.desc_per_block);
    // Zero counts as not given, so the volume's own default also replaces an explicit resuid=0.
    // The same holds for resgid.
    if (info.resuid == 0)
        info.resuid = es.s_def_resuid;
    if (info.resgid == 0)
        info.resgid = es.s_def_resgid;

    if (sb.s_magic != EXT2_SUPER_MAGIC) {
        if (!silent)
            printk("VFS: Can't find an ext2 filesystem on dev %s.\n", device_name(sb));
        return false;
    }
    // Catches a volume whose blocks are smaller than the device can read. With 1024-byte blocks on
    // a device of 2048-byte sectors, settle_block_size keeps the first buffer, and its size of
    // 2048 does not match.
    if (sb.s_blocksize != info.sbh->b_size) {
        if (!silent)
            printk("VFS: Unsupported blocksize on dev %s.\n", device_name(sb));
        return false;
    }
    if (info.frag_size != sb.s_blocksize) {
        printk("EXT2-fs: fragsize %lu != blocksize %lu (not supported yet)\n",
               static_cast<unsigned long>(info.frag_size), static_cast<unsigned long>(sb.s_blocksize));
        return false;
    }
    // One bitmap block must cover a whole group, one bit for each item: a block of 1024 bytes
    // covers 8192.
    u32 most = 8 * sb.s_blocksize;
    if (info.blocks_per_group > most) {
        printk("EXT2-fs: #blocks per group too big: %lu\n",
               static_cast<unsigned long>(info.blocks_per_group));
        return false;
    }
    if (info.frags_per_group > most) {
        printk("EXT2-fs: #fragments per group too big: %lu\n",
               static_cast<unsigned long>(info.frags_per_group));
        return false;
    }
    if (info.inodes_per_group > most) {
        printk("EXT2-fs: #inodes per group too big: %lu\n",
               static_cast<unsigned long>(info.inodes_per_group));
        return false;
    }
    // Everything below divides by these.
    if (info.blocks_per_group == 0 || info.inodes_per_group == 0 || info.itb_per_group == 0) {
        printk("EXT2-fs: #blocks or #inodes per group is zero\n");
        return false;
    }
    // Also keeps the unsigned subtraction below from wrapping.
    if (es.s_blocks_count <= es.s_first_data_block) {
        printk("EXT2-fs: no block groups\n");
        return false;
    }
    // Rounds up, so a partly filled last group counts. With first data block 1 and 8192 blocks per
    // group, 8193 blocks make 1 group and 8194 make 2.
    info.groups_count =
        (es.s_blocks_count - es.s_first_data_block + info.blocks_per_group - 1) / info.blocks_per_group;
    info.db_per_group = divide_round_up(info.groups_count, info.desc_per_block);
    return true;
}

// Reads the descriptor blocks, which directly follow the super block's own block, and holds them
// for the mount. On failure it frees nothing itself: the destructor of attempt releases what
// descriptors_read counts.
bool read_descriptors(superblock& sb, mount_attempt& attempt, u32 super_block_number)
{
    ext2_volume_info& info = ext2_sb(sb);
    info.group_desc =
        static_cast<buffer_head**>(kmalloc_zeroed(info.db_per_group * sizeof(buffer_head*), MEM_KERNEL));
    if (!info.group_desc) {
        printk("EXT2-fs: not enough memory\n");
        return false;
    }
    for (u32 i = 0; i < info.db_per_group; i++) {
        ref<buffer_head> block = bread(sb.s_dev, super_block_number + 1 + i, sb.s_blocksize);
        if (!block) {
            printk("EXT2-fs: unable to read group descriptors\n");
            return false;
        }
        // The hold moves into the array before the count goes up, so the count never covers a slot
        // that has not been filled.
        info.group_desc[i] = block.detach();
        attempt.descriptors_read = i + 1;
    }
    if (!ext2_check_descriptors(sb)) {
        printk("EXT2-fs: group descriptors corrupted !\n");
        return false;
    }
    return true;
}

// A volume may need features this driver lacks: those it must understand to be read, and those it must
// understand to be written.
bool features_supported(superblock& sb, const ext2_super_record& es)
{
    // The first revision gives the feature fields no meaning, so whatever they hold is ignored.
    if (es.s_rev_level == EXT2_GOOD_OLD_REV)
        return true;
    if (es.s_feature_incompat & ~EXT2_FEATURE_INCOMPAT_SUPP) {
        printk("EXT2-fs: %s: couldn't mount because of unsupported optional features.\n", device_name(sb));
        return false;
    }
    // These features only matter to a writer, so the same volume can still be mounted read-only.
    if (!is_read_only_volume(sb) && (es.s_feature_ro_compat & ~EXT2_FEATURE_RO_COMPAT_SUPP)) {
        printk("EXT2-fs: %s: couldn't mount RDWR because of unsupported optional features.\n",
               device_name(sb));
        return false;
    }
    return true;
}

// The super block was read in the device's block size; a volume with larger blocks is read again in its own.
// Gives the record in the buffer now held, or null.
ext2_super_record* settle_block_size(superblock& sb, mount_attempt& attempt, u32 sb_block, size_t hard_size,
                                     size_t read_size, ext2_super_record* es)
{
    // Blocks above a page cannot be cached, and a larger shift would lose the size altogether.
    if (es->s_log_block_size > EXT2_MAX_BLOCK_LOG_SIZE) {
        printk("VFS: Unsupported blocksize on dev %s.\n", device_name(sb));
        return nullptr;
    }
    unsigned bits = es->s_log_block_size + EXT2_MIN_BLOCK_LOG_SIZE;
    sb.s_blocksize = 1u << bits;
    sb.s_blocksize_bits = bits;
    // Other sizes keep the first buffer. For 1024 that is right when it was read in 1024 bytes;
    // fill_geometry refuses the volume if the sizes differ.
    if (sb.s_blocksize != 2048 && sb.s_blocksize != 4096)
        return es;
    if (hard_size > sb.s_blocksize) {
        printk("EXT2-fs: blocksize too small for device.\n");
        return nullptr;
    }
    if (sb.s_blocksize == read_size)
        return es;
    // The old buffer is let go before the device changes its block size, since it belongs to the
    // old size. From here until it is set again, es points into a buffer that is no longer held.
    attempt.super_buffer.reset();
    set_blocksize(sb.s_dev, sb.s_blocksize);
    u32 offset;
    attempt.super_buffer = read_super_block(sb.s_dev, sb_block, sb.s_blocksize, offset);
    if (!attempt.super_buffer) {
        printk("EXT2-fs: Couldn't read superblock on 2nd try.\n");
        return nullptr;
    }
    es = reinterpret_cast<ext2_super_record*>(attempt.super_buffer->b_data + offset);
    // The second read fills a different buffer, so the magic is checked again before the record is
    // used.
    if (es->s_magic != EXT2_SUPER_MAGIC) {
        printk("EXT2-fs: Magic mismatch, very weird !\n");
        return nullptr;
    }
    return es;
}

// Must run before fill_geometry, which divides by inode_size. A size of 0 from disk is refused
// here along with every other size but the old fixed one.
bool read_inode_format(ext2_volume_info& info, const ext2_super_record& es)
{
    if (es.s_rev_level == EXT2_GOOD_OLD_REV) {
        info.inode_size = EXT2_GOOD_OLD_INODE_SIZE;
        info.first_ino = EXT2_GOOD_OLD_FIRST_INO;
        return true;
    }
    info.inode_size = es.s_inode_size;
    info.first_ino = es.s_first_ino;
    if (info.inode_size != EXT2_GOOD_OLD_INODE_SIZE) {
        printk("EXT2-fs: unsupported inode size: %d\n", static_cast<int>(info.inode_size));
        return false;
    }
    return true;
}

void forget_loaded_bitmaps(ext2_volume_info& info)
{
    info.loaded_block_bitmaps = info.loaded_inode_bitmaps = 0;
    for (unsigned i = 0; i < EXT2_MAX_GROUP_LOADED; i++) {
        info.block_bitmap_number[i] = info.inode_bitmap_number[i] = 0;
        info.block_bitmap[i] = info.inode_bitmap[i] = nullptr;
    }
}

// A root that could not be read, or that is no directory, gives nothing to mount.
bool attach_root(superblock& sb)
{
    sb.s_root = nullptr;
    ref<inode> root = iget4(sb, EXT2_ROOT_INO);
    // The new root entry takes over the inode. Detaching leaves s_root null if the entry could not
    // be made, so one test below covers all the failures.
    if (root && !is_bad_inode(*root) && is_directory(*root))
        sb.s_root = d_alloc_root(move(root)).detach();
    if (sb.s_root)
        return true;
    // Our own hold on the inode goes first, so that it does not keep the inode in use while the
    // volume's inodes are thrown out. Both happen before the caller's mount_attempt releases the
    // descriptors.
    root.reset();
    invalidate_inodes(sb);
    printk("EXT2-fs: get root inode failed\n");
    return false;
}

// Mounts a volume, giving null on any failure. The steps depend on each other: options say where
// the super block is, its record gives the block size, that gives the geometry, and the geometry
// says how many descriptors to read. The disk is not marked until nothing can fail any more.
superblock* ext2_read_superblock(superblock& sb, char* options, bool silent)
{
    dev_t device = sb.s_dev;
    size_t hard_size = get_hardblocksize(device);
    // A device cannot be read in less than its own sector: 512-byte sectors give a size of 1024,
    // 2048-byte sectors give 2048.
    size_t read_size = max<size_t>(hard_size, EXT2_MIN_BLOCK_SIZE);

    ext2_volume_info& info = sb.s_fs_info.emplace<ext2_volume_info>();
    u32 sb_block = 1;
    if (!ext2_parse_options(options, sb_block, info.resuid, info.resgid, info.mount_opt))
        return nullptr;
    set_blocksize(device, read_size);

    mount_attempt attempt(sb);
    u32 offset;
    attempt.super_buffer = read_super_block(device, sb_block, read_size, offset);
    if (!attempt.super_buffer) {
        printk("EXT2-fs: unable to read superblock\n");
        return nullptr;
    }
    auto* es = reinterpret_cast<ext2_super_record*>(attempt.super_buffer->b_data + offset);
    sb.s_magic = es->s_magic;
    if (sb.s_magic != EXT2_SUPER_MAGIC) {
        if (!silent)
            printk("VFS: Can't find an ext2 filesystem on dev %s.\n", device_name(sb));
        return nullptr;
    }
    if (!features_supported(sb, *es))
        return nullptr;
    es = settle_block_size(sb, attempt, sb_block, hard_size, read_size, es);
    if (!es || !read_inode_format(info, *es))
        return nullptr;
    // Borrowed for now: the buffer still belongs to attempt until the mount succeeds.
    info.sbh = attempt.super_buffer.get();
    info.es = es;
    if (!fill_geometry(sb, silent))
        return nullptr;

    // Turns units of 1024 bytes into the volume's blocks. For sb_block 1 this is block 1 with
    // 1024-byte blocks, so descriptors start at 2; with 4096-byte blocks it is block 0 and they
    // start at 1.
    u32 super_block_number = static_cast<u32>(u64{sb_block} * EXT2_MIN_BLOCK_SIZE / sb.s_blocksize);
    if (!read_descriptors(sb, attempt, super_block_number))
        return nullptr;
    forget_loaded_bitmaps(info);
    // Must be set before attach_root, because reading the root inode goes through this table.
    sb.s_op = &ext2_super_ops;
    // A pointer block gains an entry only once its write has ended; the rest names no file block.
    sb.s_leaves_held_blocks = true;
    if (!attach_root(sb))
        return nullptr;

    // Nothing after this can fail, so the buffers now stay with the volume and the on-disk state
    // may change.
    attempt.succeeded = true;
    ext2_mark_mounted(sb);
    return &sb;
}

void ext2_put_super(superblock& sb)
{
    ext2_volume_info& info = ext2_sb(sb);
    if (!is_read_only_volume(sb)) {
        // The valid bit vouches for the rest of the volume, so it follows the rest to the disk, and only
        // once all of it is there.
        if (write_dirty_buffers(sb.s_dev) == 0 && !sb.s_lost_write)
            info.es->s_state = info.mount_state;
        // Written even when the state was not restored. The valid bit then stays clear on disk,
        // and the next mount warns that the volume is unchecked.
        mark_buffer_dirty(*info.sbh, dirty_kind::metadata);
        write_buffer_now(*info.sbh);
    }
    // A mounted volume has all its descriptor blocks, so the full count is right here. This
    // follows the writes above, which need the super block buffer that is dropped last.
    release_descriptors(info, info.db_per_group);
    ext2_release_bitmaps(sb);
    __brelse(*exchange(info.sbh, nullptr));
    info.es = nullptr;
}

void ext2_write_super(superblock& sb)
{
    if (!is_read_only_volume(sb)) {
        ext2_super_record& es = ext2_es(sb);
        // While the volume is writable the bit must not reach the disk set, so it is cleared here
        // if it is found set.
        if (es.s_state & EXT2_VALID_FS) {
            es.s_state &= static_cast<u16>(~EXT2_VALID_FS);
            es.s_mtime = ext2_now();
        }
        ext2_store_super(sb);
    }
    // ext2_store_super has already done this for a writable volume; a read-only one is just taken
    // off the dirty list without a write.
    sb.s_dirt = false;
}

int ext2_remount(superblock& sb, u32& mount_flags, char* options)
{
    ext2_volume_info& info = ext2_sb(sb);
    ext2_super_record& es = *info.es;
    // Parsing works on copies that start from the present values, so a bad string changes nothing
    // and options not named keep their setting. The sb= number is accepted but not used, since the
    // super block is already held.
    u32 sb_block = 1, resuid = info.resuid, resgid = info.resgid;
    flags<ext2_mount> mount_opt = info.mount_opt;
    if (!ext2_parse_options(options, sb_block, resuid, resgid, mount_opt))
        return -EINVAL;
    info.mount_opt = mount_opt;
    info.resuid = resuid;
    info.resgid = resgid;

    bool read_only = mount_flags & MS_RDONLY;
    if (read_only == is_read_only_volume(sb))
        return 0;
    if (read_only) {
        // Nothing to put back: either the valid bit is already set, or the volume was not clean
        // when it became writable and must not be called clean now.
        if ((es.s_state & EXT2_VALID_FS) || !(info.mount_state & EXT2_VALID_FS))
            return 0;
        // As at unmount, the old state returns only after all other buffers are written without
        // loss.
        if (write_dirty_buffers(sb.s_dev) == 0 && !sb.s_lost_write)
            es.s_state = info.mount_state;
        es.s_mtime = ext2_now();
        ext2_mark_super_dirty(sb);
        ext2_store_super(sb);
        write_buffer_now(*info.sbh);
        return 0;
    }

    // Writing is refused for the same reasons as at mount.
    if (es.s_rev_level > EXT2_DYNAMIC_REV) {
        printk("EXT2-fs warning: revision level too high, forcing read/only mode\n");
        mount_flags |= MS_RDONLY;
        return -EROFS;
    }
    if (es.s_rev_level != EXT2_GOOD_OLD_REV && (es.s_feature_ro_compat & ~EXT2_FEATURE_RO_COMPAT_SUPP)) {
        printk("EXT2-fs: %s: couldn't remount RDWR because of unsupported optional features.\n",
               device_name(sb));
        mount_flags |= MS_RDONLY;
        return -EROFS;
    }
    // The order matters: the state is saved before ext2_mark_mounted clears the valid bit, and the
    // read-only flag is dropped first because that function writes nothing to a read-only volume.
    info.mount_state = es.s_state;
    sb.s_flags &= ~MS_RDONLY;
    ext2_mark_mounted(sb);
    return 0;
}

int ext2_statfs(superblock& sb, statfs_record& record)
{
    ext2_volume_info& info = ext2_sb(sb);
    ext2_super_record& es = *info.es;
    u32 overhead = 0;
    if (!ext2_opt(sb, ext2_mount::minix_df)) {
        u32 copies = 0;
        if (es.s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER) {
            for (u32 group = 0; group < info.groups_count; group++)
                copies += ext2_group_sparse(group);
        } else {
            copies = info.groups_count;
        }
        // Each copy takes one super block and the descriptor blocks; each group adds two bitmaps
        // and its inode table. With first data block 1, 4 groups, 1 descriptor block and 256 table
        // blocks, sparse copies sit in groups 0, 1 and 3: 1 + 3 * 2 + 4 * 258 = 1039.
        overhead = es.s_first_data_block + copies * (1 + info.db_per_group) +
                   info.groups_count * (2 + info.itb_per_group);
    }
    u32 free_blocks = es.s_free_blocks_count;
    u32 reserved = es.s_r_blocks_count;
    record.f_type = EXT2_SUPER_MAGIC;
    record.f_bsize = sb.s_blocksize;
    record.f_blocks = es.s_blocks_count - overhead;
    record.f_bfree = free_blocks;
    // Clamped at 0, because with 100 free and 150 reserved the unsigned difference would wrap to a
    // huge number.
    record.f_bavail = free_blocks < reserved ? 0 : free_blocks - reserved;
    record.f_files = es.s_inodes_count;
    record.f_ffree = es.s_free_inodes_count;
    record.f_namelen = EXT2_NAME_LEN;
    return 0;
}

// Divides out the base while it goes evenly: 49 with base 7 goes 49, 7, 1 and passes, while 75
// with base 5 stops at 3 and fails. The number must not be 0, which would divide evenly for ever.
bool is_power_of(u32 number, u32 base)
{
    while (number % base == 0)
        number /= base;
    return number == 1;
}

} // namespace

// Gives a pointer into a buffer held by the mount, so it stays good until unmount and the caller
// must not release it. The optional holder receives that buffer without a new hold, for a caller
// that changes the descriptor and has to mark it dirty.
ext2_group_desc* ext2_get_group_desc(superblock& sb, u32 group, buffer_head** holder)
{
    ext2_volume_info& info = ext2_sb(sb);
    if (group >= info.groups_count) {
        ext2_error(sb, "ext2_get_group_desc",
                   "block_group >= groups_count - block_group = %d, groups_count = %lu", group,
                   static_cast<unsigned long>(info.groups_count));
        return nullptr;
    }
    buffer_head* block = info.group_desc[group / info.desc_per_block];
    if (!block) {
        ext2_error(sb, "ext2_get_group_desc",
                   "Group descriptor not loaded - block_group = %d, group_desc = %lu, desc = %lu", group,
                   static_cast<unsigned long>(group / info.desc_per_block),
                   static_cast<unsigned long>(group % info.desc_per_block));
        return nullptr;
    }
    if (holder)
        *holder = block;
    return &block->data_as<ext2_group_desc>()[group % info.desc_per_block];
}

// Tells whether a group carries a copy of the super block under the sparse layout: groups 0 and 1
// and the powers of 3, 5 and 7, so 9 and 25 do but 15 does not. Testing group <= 1 first also
// keeps 0 away from is_power_of.
bool ext2_group_sparse(u32 group)
{
    return group <= 1 || is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

constinit const superblock_operations ext2_super_ops = {
    .read_inode = ext2_read_inode,
    .write_inode = ext2_write_inode_nowait,
    .put_inode = ext2_put_inode,
    .delete_inode = ext2_delete_inode,
    .put_super = ext2_put_super,
    .write_super = ext2_write_super,
    .statfs = ext2_statfs,
    .remount_fs = ext2_remount,
};

constinit filesystem_type ext2_fstype = {
    .name = "ext2",
    .fs_flags = fs_flag::requires_device,
    .read_super = ext2_read_superblock,
};

BOOT_CODE void ext2_fs_init()
{
    register_filesystem(&ext2_fstype);
}
INITCALL(ext2_fs_init);

// ext2 is built in and never leaves.
void ext2_fs_exit()
{
    unregister_filesystem(&ext2_fstype);
}
