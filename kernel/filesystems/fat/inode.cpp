// FAT inodes: built from directory entries and written back into them, the hash that finds the inode of
// an entry, attribute changes, truncation, and file data through the page cache.
//
// A file has no inode on disk; its entry's location (sector << 4 | index) names it while it is in memory.
// The hash is changed only by code that does not sleep in between.

#include "fat.h"

#include <kavro/abi/errno.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/page.h>
#include <kavro/memory/page_cache.h>

namespace {

constexpr unsigned fat_hash_size = 256;

list<fat_node, &fat_node::hash_link> fat_inode_hash[fat_hash_size];

list<fat_node, &fat_node::hash_link>& chain_of(const superblock& sb, u32 location)
{
    uintptr_t x = location | reinterpret_cast<uintptr_t>(&sb);
    return fat_inode_hash[(x + (x >> 8) + (x >> 16)) & (fat_hash_size - 1)];
}

bool fat_is_exec_extension(const u8* extension)
{
    constexpr const char* known_extensions[] = {"EXE", "COM", "BAT"};
    for (const char* known : known_extensions)
        if (!memcmp(extension, known, 3))
            return true;
    return false;
}

fat_stamp read_stamp(u16 time, u16 date)
{
    return {.time = time, .date = date, .shown = fat_date_dos2unix(time, date)};
}

// The fields for the time: those read from the disk while the time is still the one they were read as.
void update_stamp(fat_stamp& stamp, time_t now)
{
    if (stamp.shown == now)
        return;
    fat_date_unix2dos(now, stamp.time, stamp.date);
    stamp.shown = now;
}

int fat_inode_from_entry(inode& node, const msdos_dir_entry& entry)
{
    superblock& sb = *node.i_sb;
    const fat_volume& volume = fat_sb(sb);
    fat_node& info = node.i_fs_info.emplace<fat_node>();
    info.owner = &node;
    node.i_uid = volume.options.uid;
    node.i_gid = volume.options.gid;
    node.i_version = ++event;
    info.start = info.logstart = entry_start(sb, entry);
    if ((entry.attr & ATTR_DIR) && !is_free_entry(entry)) {
        node.i_mode =
            static_cast<mode_t>(S_IFDIR | ((entry.attr & ATTR_RO ? 0555 : 0777) & ~volume.options.fs_umask));
        node.i_op = volume.dir_ops;
        node.i_fop = &fat_dir_operations;
        long clusters = fat_chain_length(sb, info.start, node.i_ino);
        if (clusters < 0)
            return static_cast<int>(clusters);
        node.i_size = static_cast<loff_t>(clusters) << volume.cluster_bits;
        info.alloc_size = static_cast<u32>(node.i_size);
        int subdirs = fat_count_subdirs(node);
        if (subdirs < 0)
            return subdirs;
        node.i_nlink = static_cast<nlink_t>(subdirs);
    } else {
        bool plain = inode_has(node, inode_flag::no_exec) ||
                     (volume.options.showexec && !fat_is_exec_extension(entry.ext));
        mode_t permissions = (plain ? 0666 : 0777) & ~volume.options.fs_umask;
        if (entry.attr & ATTR_RO)
            permissions &= 0555;
        node.i_mode = S_IFREG | permissions;
        node.i_op = &fat_file_inode_operations;
        node.i_fop = &fat_file_operations;
        node.i_mapping->a_ops = &fat_page_operations;
        node.i_nlink = 1;
        node.i_size = entry.size;
        info.alloc_size = entry.size;
    }
    if ((entry.attr & ATTR_SYS) && volume.options.sys_immutable)
        node.i_flags.set(inode_flag::immutable);
    info.attrs = entry.attr & (ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME | ATTR_ARCH);
    node.i_blksize = cluster_bytes(sb);
    node.i_blocks = static_cast<u32>(((node.i_size + cluster_bytes(sb) - 1) >> volume.cluster_bits) *
                                     volume.cluster_size);
    info.modified = read_stamp(entry.time, entry.date);
    info.created = volume.options.isvfat ? read_stamp(entry.ctime, entry.cdate) : info.modified;
    node.i_mtime = node.i_atime = info.modified.shown;
    node.i_ctime = info.created.shown;
    info.ctime_ms = entry.ctime_ms;
    return 0;
}

// Allocates and zeroes the file up to the size, through the page cache as a write would.
int expand_file(inode& node, loff_t size)
{
    fat_node& info = fat_i(node);
    u32 index = static_cast<u32>((size - 1) >> PAGE_SHIFT);
    unsigned end = static_cast<unsigned>((size - 1) & (PAGE_SIZE - 1)) + 1;
    ref<page> target = grab_cache_page(*node.i_mapping, index);
    if (!target)
        return -ENOMEM;
    page_guard guard(*target, page_guard::adopt{});
    if (int error = cont_prepare_write(*target, end - 1, end, fat_get_block, info.alloc_size))
        return error;
    target->vaddr[end - 1] = 0;
    generic_commit_write(nullptr, *target, end - 1, end);
    return 0;
}

int fat_page_write(dentry*, page& page)
{
    return block_write_full_page(page, fat_get_block);
}

int fat_page_read(dentry*, page& page)
{
    return block_read_full_page(page, fat_get_block);
}

int fat_page_prepare_write(file*, page& page, unsigned from, unsigned to)
{
    return cont_prepare_write(page, from, to, fat_get_block, fat_i(*page.mapping->host).alloc_size);
}

long fat_page_bmap(page_mapping& mapping, long block)
{
    return generic_block_bmap(mapping, block, fat_get_block);
}

// The block that holds the new last byte stays, but what lay behind that byte is zeroed and written: a
// page read from the disk later, for a mapping or a read, must show zeros past the end, as must the file
// when it grows again. Blocks of the same page wholly beyond the end leave it.
void cut_last_block(inode& node)
{
    loff_t size = node.i_size;
    unsigned in_page = static_cast<unsigned>(size & (PAGE_SIZE - 1));
    if (!is_regular(node) || in_page == 0)
        return;
    unsigned block_end = round_up(in_page, static_cast<unsigned>(node.i_sb->s_blocksize));
    u32 index = static_cast<u32>(size >> PAGE_SHIFT);
    ref<page> last = __find_lock_page(*node.i_mapping, index);
    bool partial = in_page != block_end;
    if (!last && partial)
        last = grab_cache_page(*node.i_mapping, index);
    if (!last)
        return;
    page_guard locked(*last, page_guard::adopt{});
    if (block_end < PAGE_SIZE)
        page_discard_buffers(*last, block_end);
    if (!partial)
        return;
    if (fat_page_prepare_write(nullptr, *last, in_page, block_end))
        return;
    memset(last->vaddr + in_page, 0, block_end - in_page);
    generic_commit_write(nullptr, *last, in_page, block_end);
    node.i_size = size; // the commit counts the zeroed bytes as written
}

} // namespace

void fat_inode_hash_setup()
{
    for (auto& chain : fat_inode_hash)
        chain.init();
}

void fat_attach(inode& node, u32 location)
{
    fat_node& info = fat_i(node);
    info.location = location;
    chain_of(*node.i_sb, location).push_front(info);
}

void fat_detach(inode& node)
{
    fat_node& info = fat_i(node);
    info.location = 0;
    if (info.hash_link.linked())
        info.hash_link.unlink();
}

ref<inode> fat_inode_lookup(superblock& sb, u32 location)
{
    for (fat_node& info : chain_of(sb, location))
        if (info.location == location && info.owner->i_sb == &sb)
            return igrab(*info.owner);
    return nullptr;
}

ref<inode> fat_build_inode(superblock& sb, const msdos_dir_entry& entry, u32 location, int& error)
{
    error = 0;
    if (ref<inode> known = fat_inode_lookup(sb, location))
        return known;
    ref<inode> node = get_empty_inode();
    if (!node) {
        error = -ENOMEM;
        return nullptr;
    }
    node->i_sb = &sb;
    node->i_dev = sb.s_dev;
    node->i_ino = iunique(sb, MSDOS_ROOT_INO);
    if (int failed = fat_inode_from_entry(*node, entry)) {
        error = failed;
        node->i_nlink = 1;
        return nullptr;
    }
    fat_attach(*node, location);
    insert_inode_hash(*node);
    return node;
}

int fat_fill_root(inode& root)
{
    superblock& sb = *root.i_sb;
    const fat_volume& volume = fat_sb(sb);
    fat_node& info = root.i_fs_info.emplace<fat_node>();
    info.owner = &root;
    root.i_uid = volume.options.uid;
    root.i_gid = volume.options.gid;
    root.i_version = ++event;
    root.i_mode = static_cast<mode_t>(S_IFDIR | (0777 & ~volume.options.fs_umask));
    root.i_op = volume.dir_ops;
    root.i_fop = &fat_dir_operations;
    if (volume.fat_bits == 32) {
        info.start = volume.root_cluster;
        bool meets_free = false;
        long clusters = fat_chain_length(sb, info.start, root.i_ino, &meets_free);
        if (clusters <= 0)
            return clusters ? static_cast<int>(clusters) : -EIO;
        // The FAT gives a cluster of the root away: a file written now could take it.
        if (meets_free)
            fat_fs_panic(sb, "root directory's chain meets a free cluster");
        root.i_size = static_cast<loff_t>(clusters) << volume.cluster_bits;
    } else {
        info.start = 0;
        root.i_size = volume.dir_entries * sizeof(msdos_dir_entry);
    }
    root.i_blksize = cluster_bytes(sb);
    root.i_blocks = static_cast<u32>(((root.i_size + cluster_bytes(sb) - 1) >> volume.cluster_bits) *
                                     volume.cluster_size);
    info.alloc_size = static_cast<u32>(root.i_size);
    int subdirs = fat_count_subdirs(root);
    if (subdirs < 0)
        return subdirs;
    root.i_nlink = static_cast<nlink_t>(subdirs + 2);
    return 0;
}

void fat_fill_entry(inode& node, msdos_dir_entry& entry)
{
    fat_node& info = fat_i(node);
    if (is_directory(node)) {
        entry.attr = ATTR_DIR;
        entry.size = 0;
    } else {
        entry.attr = 0;
        entry.size = static_cast<u32>(node.i_size);
    }
    if (!(node.i_mode & 0222))
        entry.attr |= ATTR_RO;
    entry.attr |= static_cast<u8>(info.attrs);
    set_entry_start(entry, info.logstart);
    update_stamp(info.modified, node.i_mtime);
    entry.time = info.modified.time;
    entry.date = info.modified.date;
    if (fat_sb(*node.i_sb).options.isvfat) {
        entry.ctime = info.created.time;
        entry.cdate = info.created.date;
        entry.ctime_ms = static_cast<u8>(info.ctime_ms);
    }
}

void fat_write_inode(inode& node)
{
    superblock& sb = *node.i_sb;
    fat_node& info = fat_i(node);
    // A volume found damaged is read-only from then on, even for changes made before.
    if (is_read_only_volume(sb))
        return;
    for (;;) {
        u32 location = info.location;
        if (node.i_ino == MSDOS_ROOT_INO || !location)
            return;
        sector_ref sector = fat_sector_read(sb, location >> MSDOS_DPS_BITS);
        if (!sector) {
            printk("dev = %s, ino = %d\n", fat_device_name(sb), location);
            fat_fs_panic(sb, "msdos_write_inode: unable to read i-node block");
            return;
        }
        if (location != info.location)
            continue;
        msdos_dir_entry& entry =
            reinterpret_cast<msdos_dir_entry*>(sector.data())[location & (MSDOS_DPS - 1)];
        msdos_dir_entry before = entry;
        fat_fill_entry(node, entry);
        // A change of the access time alone leaves the entry as it was, and the disk need not hear of it.
        if (memcmp(&before, &entry, sizeof entry))
            sector.mark_dirty();
        return;
    }
}

void fat_write_inode_now(inode& node)
{
    fat_write_inode(node);
    if (u32 location = fat_i(node).location; location && !is_read_only_volume(*node.i_sb))
        fat_write_entry_now(*node.i_sb, location);
}

void fat_delete_inode(inode& node)
{
    node.i_size = 0;
    fat_truncate(node);
    clear_inode(node);
}

void fat_clear_inode(inode& node)
{
    fat_cache_inval_inode(node);
    fat_detach(node);
}

int fat_notify_change(dentry& entry, attr_change& change)
{
    inode& node = *entry.d_inode;
    const fat_volume& volume = fat_sb(*node.i_sb);
    int error = inode_change_ok(node, change);
    if (!error) {
        if ((change.valid.has(attr_field::uid) && change.uid != volume.options.uid) ||
            (change.valid.has(attr_field::gid) && change.gid != volume.options.gid) ||
            (change.valid.has(attr_field::mode) && (change.mode & ~(S_IFREG | S_IFDIR | 0777))))
            error = -EPERM;
    }
    if (!error && change.valid.has(attr_field::size) && change.size > loff_t{FAT_MAX_FILE_SIZE})
        error = -EFBIG;
    if (error)
        return volume.options.quiet ? 0 : error;
    if (change.valid.has(attr_field::size) && change.size > node.i_size && is_regular(node)) {
        // Growing: the new bytes read as zeros and own clusters of their own.
        if (int failed = expand_file(node, change.size)) {
            // Give back what the attempt took, so that the chain ends with the size again.
            vmtruncate(node, node.i_size);
            return failed;
        }
        change.valid.clear(attr_field::size);
        node.i_mtime = node.i_ctime = fat_now();
        fat_i(node).attrs |= ATTR_ARCH;
        mark_inode_dirty(node);
    }
    inode_setattr(node, change);
    if (!is_directory(node) && inode_has(node, inode_flag::no_exec))
        node.i_mode = (node.i_mode & S_IFMT) | (node.i_mode & 0666);
    else
        node.i_mode |= 0111;
    mode_t owner = ((node.i_mode & ~volume.options.fs_umask) & 0700) | 0400;
    node.i_mode = (node.i_mode & S_IFMT) | ((owner | owner >> 3 | owner >> 6) & ~volume.options.fs_umask);
    mark_inode_dirty(node);
    return 0;
}

void fat_truncate(inode& node)
{
    if (on_read_only_volume(node) || is_immutable(node))
        return;
    fat_node& info = fat_i(node);
    u32 cluster = cluster_bytes(*node.i_sb);
    info.alloc_size = static_cast<u32>(node.i_size);
    fat_free(node, static_cast<u32>((static_cast<u64>(node.i_size) + cluster - 1) / cluster));
    cut_last_block(node);
    info.attrs |= ATTR_ARCH;
    node.i_ctime = node.i_mtime = fat_now();
    mark_inode_dirty(node);
}

int fat_get_block(inode& node, long block, buffer_head& buffer, bool create)
{
    superblock& sb = *node.i_sb;
    const fat_volume& volume = fat_sb(sb);
    fat_node& info = fat_i(node);
    u32 per_block = sb.s_blocksize >> SECTOR_SHIFT;
    u32 sector = static_cast<u32>(block) * per_block;
    int error;
    u32 mapped = fat_bmap(node, sector, error);
    if (error)
        return error;
    if (mapped) {
        map_buffer(buffer, node.i_dev, mapped / per_block);
        return 0;
    }
    if (!create)
        return 0;
    if (u64{static_cast<u32>(block)} * sb.s_blocksize != info.alloc_size) {
        printk("fat_get_block: block %ld created out of order\n", block);
        return -EIO;
    }
    if (sector % volume.cluster_size == 0) {
        int appended = fat_append_cluster(node);
        if (appended)
            return appended == -EIO ? -EIO : -ENOSPC;
    }
    info.alloc_size += sb.s_blocksize;
    mapped = fat_bmap(node, sector, error);
    if (error)
        return error;
    if (!mapped) {
        printk("fat_get_block: no sector for block %ld\n", block);
        return -EIO;
    }
    map_buffer(buffer, node.i_dev, mapped / per_block, true);
    return 0;
}

namespace {

// A write that ran out of room may have taken clusters for bytes it never stored, in the page it failed
// on or in a gap before it: they are given back, so that the chain ends with the size again.
void give_back_unstored(inode& node)
{
    u32 cluster = cluster_bytes(*node.i_sb);
    if ((u64{fat_i(node).alloc_size} + cluster - 1) / cluster >
        (static_cast<u64>(node.i_size) + cluster - 1) / cluster)
        vmtruncate(node, node.i_size);
}

// The bytes from `start` on that the file's last cluster and the free clusters still hold; 0 when the
// free count cannot be had.
u64 room_from(inode& node, loff_t start)
{
    superblock& sb = *node.i_sb;
    fat_volume& volume = fat_sb(sb);
    lock_fat(sb);
    long free = volume.free_clusters;
    if (free < 0)
        free = fat_count_free(sb);
    unlock_fat(sb);
    if (free < 0)
        return 0;
    u64 cluster = cluster_bytes(sb);
    u64 end = round_up<u64>(fat_i(node).alloc_size, cluster) + static_cast<u64>(free) * cluster;
    return end > static_cast<u64>(start) ? end - static_cast<u64>(start) : 0;
}

} // namespace

ssize_t default_fat_file_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    inode& node = inode_of(file);
    loff_t start = file.f_flags & O_APPEND ? node.i_size : position;
    if (count && start >= loff_t{FAT_MAX_FILE_SIZE})
        return -EFBIG;
    if (start >= 0)
        count = static_cast<size_t>(min<u64>(count, loff_t{FAT_MAX_FILE_SIZE} - start));
    ssize_t written = generic_file_write(file, buffer, count, position);
    give_back_unstored(node);
    // The page cache takes room a page at a time, so a write may have stopped short of a page that the
    // volume still had room for in part: what fits of it is written too, and the count tells how much.
    if (written == -ENOSPC || (written >= 0 && static_cast<size_t>(written) < count)) {
        size_t done = written > 0 ? static_cast<size_t>(written) : 0;
        loff_t at = file.f_flags & O_APPEND ? node.i_size : position;
        u64 fits = room_from(node, at);
        if (fits > 0 && fits < count - done) {
            ssize_t more = generic_file_write(file, buffer + done, static_cast<size_t>(fits), position);
            give_back_unstored(node);
            if (more > 0)
                written = static_cast<ssize_t>(done) + more;
        }
    }
    if (written > 0) {
        node.i_mtime = node.i_ctime = fat_now();
        fat_i(node).attrs |= ATTR_ARCH;
        mark_inode_dirty(node);
    }
    return written;
}

int fat_write_file_now(inode& node)
{
    int error = generic_buffer_fdatasync(node, 0, ~0u);
    if (write_dirty_buffers(node.i_dev))
        error = -EIO;
    return error;
}

namespace {

// The file's bytes are on the disk before the entry and the chain that name them are written.
int fat_file_fsync(file& synced, dentry& entry)
{
    int error = generic_buffer_fdatasync(*entry.d_inode, 0, ~0u);
    if (int failed = file_fsync(synced, entry))
        error = failed;
    return error;
}

} // namespace

constinit const inode_operations fat_file_inode_operations = {
    .truncate = fat_truncate,
    .setattr = fat_notify_change,
};

constinit const file_operations fat_file_operations = {
    .read = fat_file_read,
    .write = fat_file_write,
    .mmap = generic_file_mmap,
    .fsync = fat_file_fsync,
};

constinit const page_mapping_operations fat_page_operations = {
    .writepage = fat_page_write,
    .readpage = fat_page_read,
    .prepare_write = fat_page_prepare_write,
    .commit_write = generic_commit_write,
    .bmap = fat_page_bmap,
};
