// Cluster chains: FAT entries of the three widths, a small cache of chain positions, the mapping of file
// sectors to device sectors, and allocating and freeing clusters.
//
// Every walk along a chain is bounded by the number of clusters and checks each link against the
// volume's range, so that a damaged FAT ends in an error rather than a loop or a write to the wrong
// place. `fat_lock` guards the free search, the freeing loop and the free count; the cache is changed
// only by code that does not sleep in between.

#include "fat.h"

#include <kavro/abi/errno.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>

namespace {

struct fat_cluster_cache_entry {
    dev_t device; // 0 when free
    u32 first;    // the file's first cluster
    u32 index;    // of a cluster within the file
    u32 disk;     // that cluster
    fat_cluster_cache_entry* next;
};

fat_cluster_cache_entry fat_cluster_cache[FAT_CACHE_ENTRIES];
fat_cluster_cache_entry* cache_head = nullptr;

// The top four bits of a FAT32 entry are reserved.
constexpr u32 fat32_entry_bits = 0x0fffffff;

u32 end_of_chain_mark(const fat_volume& volume)
{
    return volume.fat_bits == 32 ? 0x0ffffff8 : volume.fat_bits == 16 ? 0xfff8 : 0xff8;
}

u32 end_of_chain_threshold(const fat_volume& volume)
{
    return volume.fat_bits == 32 ? 0x0ffffff7 : volume.fat_bits == 16 ? 0xfff7 : 0xff7;
}

// Reports a link that leaves the volume's clusters, or a chain longer than the volume.
int broken_chain(superblock& sb, const char* message)
{
    fat_fs_panic(sb, message);
    return -EIO;
}

// A 12-bit entry from its two bytes: an odd cluster's entry begins in the high half of the first.
u32 fat12_value(u32 cluster, u8 b0, u8 b1)
{
    return cluster & 1 ? (b0 >> 4) | (u32{b1} << 4) : ((u32{b1} << 8) & 0xfff) | b0;
}

// Where the cluster's entry starts in a copy of the FAT, in bytes.
u32 fat_entry_offset(const fat_volume& volume, u32 cluster)
{
    return volume.fat_bits == 32 ? cluster * 4 : volume.fat_bits == 16 ? cluster * 2 : cluster * 3 / 2;
}

// Only a 12-bit entry can begin in a sector's last byte and end in the next.
bool fat_entry_straddles(const fat_volume& volume, u32 offset)
{
    return volume.fat_bits == 12 && offset % SECTOR_SIZE == SECTOR_SIZE - 1;
}

// The entry's raw value, from its first byte and the byte after it.
u32 entry_value(const fat_volume& volume, u32 cluster, const u8* b0, const u8* b1)
{
    if (volume.fat_bits == 32)
        return load_unaligned<u32>(b0) & fat32_entry_bits;
    if (volume.fat_bits == 16)
        return load_unaligned<u16>(b0);
    return fat12_value(cluster, *b0, *b1);
}

int as_result(const fat_volume& volume, u32 value)
{
    return value >= end_of_chain_threshold(volume) ? FAT_ENTRY_EOF : static_cast<int>(value);
}

// Reads entries as `fat_access` does, keeping the last FAT sector it read, so that a walk along a chain
// or over the whole FAT looks each sector up once rather than once an entry.
class fat_reader {
public:
    explicit fat_reader(superblock& sb) : sb_(sb), volume_(fat_sb(sb)) {}

    int operator()(u32 cluster)
    {
        if (!valid_cluster(volume_, cluster))
            return FAT_ENTRY_FREE;
        u32 offset = fat_entry_offset(volume_, cluster);
        if (fat_entry_straddles(volume_, offset))
            return fat_access(sb_, cluster, FAT_ENTRY_EOF);
        u32 sector = volume_.fat_start + offset / SECTOR_SIZE;
        if (!held_ || held_sector_ != sector) {
            held_ = fat_sector_read_ahead(sb_, sector, volume_.fat_start + volume_.fat_length);
            if (!held_) {
                printk("bread in fat_access failed\n");
                return -EIO;
            }
            held_sector_ = sector;
        }
        const u8* b0 = reinterpret_cast<const u8*>(held_.data()) + offset % SECTOR_SIZE;
        return as_result(volume_, entry_value(volume_, cluster, b0, b0 + 1));
    }

private:
    superblock& sb_;
    const fat_volume& volume_;
    sector_ref held_;
    u32 held_sector_ = 0;
};

// Follows one link: the next cluster, FAT_ENTRY_EOF, or -EIO for a link that leads nowhere valid.
int next_link(superblock& sb, u32 cluster)
{
    int next = fat_access(sb, cluster, FAT_ENTRY_EOF);
    if (next < 0) // the end of the chain, or an error
        return next;
    if (next == FAT_ENTRY_FREE) // a free cluster inside a chain
        return broken_chain(sb, "FAT error");
    if (!valid_cluster(fat_sb(sb), static_cast<u32>(next)))
        return broken_chain(sb, "invalid cluster in chain");
    return next;
}

void fat_cluster_cache_find(inode& node, u32 cluster, u32& index, u32& disk)
{
    const fat_node& info = fat_i(node);
    if (!info.start)
        return;
    for (fat_cluster_cache_entry* entry = cache_head; entry; entry = entry->next) {
        if (entry->device != node.i_dev || entry->first != info.start)
            continue;
        if (entry->index <= cluster && entry->index > index) {
            index = entry->index;
            disk = entry->disk;
            if (index == cluster)
                return;
        }
    }
}

void move_to_front(fat_cluster_cache_entry* entry, fat_cluster_cache_entry* before)
{
    if (!before)
        return;
    before->next = entry->next;
    entry->next = cache_head;
    cache_head = entry;
}

void fat_cluster_cache_note(inode& node, u32 index, u32 disk)
{
    const fat_node& info = fat_i(node);
    if (!info.start)
        return;
    fat_cluster_cache_entry* before = nullptr;
    fat_cluster_cache_entry* entry = cache_head;
    for (; entry->next; before = entry, entry = entry->next) {
        if (entry->device == node.i_dev && entry->first == info.start && entry->index == index) {
            if (entry->disk != disk) {
                printk("FAT cache corruption inode=%ld\n", static_cast<long>(node.i_ino));
                fat_cache_inval_inode(node);
                return;
            }
            move_to_front(entry, before);
            return;
        }
    }
    // The last of the list is the least recently used.
    entry->device = node.i_dev;
    entry->first = info.start;
    entry->index = index;
    entry->disk = disk;
    move_to_front(entry, before);
}

// Finds a free cluster, marks it as the end of a chain and gives it; -ENOSPC or -EIO.
int take_free_cluster(superblock& sb)
{
    fat_volume& volume = fat_sb(sb);
    lock_fat(sb);
    u32 found = 0;
    u32 k = 0;
    fat_reader entry(sb);
    for (; k < volume.clusters; k++) {
        u32 candidate = (k + volume.prev_free) % volume.clusters + 2;
        int value = entry(candidate);
        if (value < FAT_ENTRY_EOF) {
            unlock_fat(sb);
            return value;
        }
        if (value == FAT_ENTRY_FREE) {
            found = candidate;
            break;
        }
    }
    if (!found) {
        volume.free_clusters = 0;
        volume.free_counted = true;
        unlock_fat(sb);
        return -ENOSPC;
    }
    volume.prev_free = (k + volume.prev_free + 1) % volume.clusters;
    int written = fat_access(sb, found, static_cast<int>(end_of_chain_mark(volume)));
    if (written < FAT_ENTRY_EOF) {
        unlock_fat(sb);
        return written;
    }
    // A count that says no cluster is free, though one was, was wrong: it is counted again when asked for.
    if (volume.free_clusters > 0) {
        volume.free_clusters--;
    } else {
        volume.free_clusters = -1;
        volume.free_counted = false;
    }
    if (volume.fat_bits == 32)
        fat_clusters_flush(sb);
    unlock_fat(sb);
    return static_cast<int>(found);
}

// Under `fat_lock`.
void count_freed_cluster(fat_volume& volume)
{
    if (volume.free_clusters == -1)
        return;
    if (static_cast<u32>(volume.free_clusters) < volume.clusters) {
        volume.free_clusters++;
    } else {
        volume.free_clusters = -1;
        volume.free_counted = false;
    }
}

// Only the FAT itself, counted, says that no cluster is free.
bool known_full(const fat_volume& volume)
{
    return volume.free_clusters == 0 && volume.free_counted;
}

void give_back_cluster(superblock& sb, u32 cluster)
{
    fat_volume& volume = fat_sb(sb);
    lock_fat(sb);
    if (fat_access(sb, cluster, FAT_ENTRY_FREE) >= FAT_ENTRY_EOF)
        count_freed_cluster(volume);
    unlock_fat(sb);
}

// Links a cluster just taken behind the last of the file; gives its file index through `index`.
int link_cluster(inode& node, int fresh, u32& index)
{
    superblock& sb = *node.i_sb;
    fat_volume& volume = fat_sb(sb);
    fat_node& info = fat_i(node);
    u32 last = 0;
    index = 0;
    if (info.start) {
        u32 cached = 0;
        last = info.start;
        fat_cluster_cache_find(node, ~0u, cached, last);
        index = cached;
        for (u32 steps = 0;; steps++) {
            if (steps > volume.clusters) {
                give_back_cluster(sb, static_cast<u32>(fresh));
                return broken_chain(sb, "cluster chain loops");
            }
            int next = next_link(sb, last);
            if (next == FAT_ENTRY_EOF)
                break;
            if (next < 0) {
                give_back_cluster(sb, static_cast<u32>(fresh));
                if (next == -EIO)
                    fat_fs_panic(sb, "File without EOF");
                return next;
            }
            last = static_cast<u32>(next);
            index++;
        }
        index++;
        if (int error = fat_access(sb, last, fresh); error < FAT_ENTRY_EOF)
            return error;
    } else {
        info.start = info.logstart = static_cast<u32>(fresh);
        mark_inode_dirty(node);
    }
    fat_cluster_cache_note(node, index, static_cast<u32>(fresh));
    node.i_blocks += volume.cluster_size;
    return fresh;
}

int add_cluster(inode& node, u32& index)
{
    if (known_full(fat_sb(*node.i_sb)))
        return -ENOSPC;
    int fresh = take_free_cluster(*node.i_sb);
    return fresh < 0 ? fresh : link_cluster(node, fresh, index);
}

// The most sectors that one write of a run takes.
constexpr u32 sectors_at_once = 16;

// Writes `count` sectors from `first`, at most `sectors_at_once`, to the disk and waits. False when one
// could not be read; a failed write leaves -EIO in `error` and lets the caller go on.
bool write_run_now(superblock& sb, u32 first, u32 count, int& error)
{
    sector_ref held[sectors_at_once];
    buffer_head* sectors[sectors_at_once];
    for (u32 i = 0; i < count; i++) {
        held[i] = fat_sector_read(sb, first + i);
        if (!held[i])
            return false;
        sectors[i] = held[i].get();
    }
    if (int failed = fat_write_sectors_now(sb, sectors, static_cast<int>(count)))
        error = failed;
    return true;
}

void fat12_bytes(u32 cluster, u32 value, u8& b0, u8& b1)
{
    if (cluster & 1) {
        b0 = static_cast<u8>((b0 & 0x0f) | (value << 4));
        b1 = static_cast<u8>(value >> 4);
    } else {
        b0 = static_cast<u8>(value);
        b1 = static_cast<u8>((b1 & 0xf0) | ((value >> 8) & 0x0f));
    }
}

// The further copies of the FAT take the first copy's sector whole, so what they held is never read.
void copy_to_mirrors(superblock& sb, u32 sector, const sector_ref& source, bool now = false)
{
    const fat_volume& volume = fat_sb(sb);
    for (u32 copy = 1; copy < volume.fats; copy++) {
        sector_ref mirror = fat_sector_get(sb, sector + copy * volume.fat_length);
        if (!mirror)
            return;
        memcpy(mirror.data(), source.data(), SECTOR_SIZE);
        fat_sector_set_uptodate(sb, *mirror.get(), true);
        mirror.mark_dirty();
        if (now) {
            buffer_head* written = mirror.get();
            (void)fat_write_sectors_now(sb, &written, 1);
        }
    }
}

// Whether an entry that the disk holds half old and half new names no cluster but its own old or new
// value: the checker ends a chain at a free entry or at one beyond the clusters.
bool tear_is_harmless(const fat_volume& volume, u32 torn, u32 old, u32 fresh)
{
    return torn == old || torn == fresh || torn == FAT_ENTRY_FREE ||
           torn >= volume.clusters + FAT_FIRST_CLUSTER;
}

// A 12-bit entry that begins in a sector's last byte ends in the next sector, and a cut may come between
// their writes. The two sectors go to the disk one after the other, each waited for, in the order whose
// half-written entry names no other file's cluster: taking a free cluster writes the entry's end first,
// linking behind an end of chain its start. Each leaves the entry whole on the disk, so that the next
// change starts from what the disk holds. A failed write shows at the next fsync, as the FAT's other
// writes do.
void change_straddling_entry(superblock& sb, u32 cluster, u32 first, sector_ref& low, sector_ref& high,
                             u32 fresh, u32 old)
{
    const fat_volume& volume = fat_sb(sb);
    u8& b0 = reinterpret_cast<u8*>(low.data())[SECTOR_SIZE - 1];
    u8& b1 = reinterpret_cast<u8*>(high.data())[0];
    u8 new0 = b0, new1 = b1;
    fat12_bytes(cluster, fresh, new0, new1);
    fresh = fat12_value(cluster, new0, new1);
    if (fresh == old)
        return;
    bool start_first = !tear_is_harmless(volume, fat12_value(cluster, b0, new1), old, fresh) &&
                       tear_is_harmless(volume, fat12_value(cluster, new0, b1), old, fresh);
    struct half {
        sector_ref& sector;
        u32 number;
        u8& byte;
        u8 value;
    };
    half start = {low, first, b0, new0};
    half end = {high, first + 1, b1, new1};
    half* order[] = {start_first ? &start : &end, start_first ? &end : &start};
    for (half* part : order) {
        part->byte = part->value;
        part->sector.mark_dirty();
        buffer_head* written = part->sector.get();
        (void)fat_write_sectors_now(sb, &written, 1);
        copy_to_mirrors(sb, part->number, part->sector, true);
    }
}

// The sectors of every FAT copy that hold the cluster's entry, written now.
int write_fat_entry_now(superblock& sb, u32 cluster)
{
    const fat_volume& volume = fat_sb(sb);
    u32 offset = fat_entry_offset(volume, cluster);
    u32 first = volume.fat_start + offset / SECTOR_SIZE;
    u32 per_copy = fat_entry_straddles(volume, offset) ? 2 : 1;
    int error = 0;
    for (u32 copy = 0; copy < volume.fats; copy++)
        if (!write_run_now(sb, first + copy * volume.fat_length, per_copy, error))
            return -EIO;
    return error;
}

// Frees entries as `fat_access` does, changing each FAT sector, and its copies, once for all the entries
// freed in it, rather than once an entry.
class fat_freer {
public:
    explicit fat_freer(superblock& sb) : sb_(sb), volume_(fat_sb(sb)) {}
    ~fat_freer() { finish(); }

    // The last sector's changes are in the cache, with its copies, and it is let go.
    void finish()
    {
        finish_sector();
        held_.reset();
    }

    // The entry's old value, as `fat_access` gives it.
    int operator()(u32 cluster)
    {
        if (!valid_cluster(volume_, cluster))
            return FAT_ENTRY_FREE;
        u32 offset = fat_entry_offset(volume_, cluster);
        if (fat_entry_straddles(volume_, offset)) {
            finish_sector();
            return fat_access(sb_, cluster, FAT_ENTRY_FREE);
        }
        u32 sector = volume_.fat_start + offset / SECTOR_SIZE;
        if (!held_ || held_sector_ != sector) {
            finish_sector();
            held_ = fat_sector_read_ahead(sb_, sector, volume_.fat_start + volume_.fat_length);
            if (!held_) {
                printk("bread in fat_access failed\n");
                return -EIO;
            }
            held_sector_ = sector;
        }
        u8* b0 = reinterpret_cast<u8*>(held_.data()) + offset % SECTOR_SIZE;
        u32 old = entry_value(volume_, cluster, b0, b0 + 1);
        if (volume_.fat_bits == 32)
            store_unaligned<u32>(b0, FAT_ENTRY_FREE);
        else if (volume_.fat_bits == 16)
            store_unaligned<u16>(b0, FAT_ENTRY_FREE);
        else
            fat12_bytes(cluster, FAT_ENTRY_FREE, b0[0], b0[1]);
        changed_ = true;
        return as_result(volume_, old);
    }

private:
    void finish_sector()
    {
        if (!changed_)
            return;
        held_.mark_dirty();
        copy_to_mirrors(sb_, held_sector_, held_);
        changed_ = false;
    }

    superblock& sb_;
    const fat_volume& volume_;
    sector_ref held_;
    u32 held_sector_ = 0;
    bool changed_ = false;
};

// The last cluster of a chain, or 0 for a chain that is broken or loops.
u32 last_of_chain(superblock& sb, u32 cluster)
{
    const fat_volume& volume = fat_sb(sb);
    fat_reader entry(sb);
    for (u32 steps = 0; steps <= volume.clusters; steps++) {
        int next = entry(cluster);
        if (next == FAT_ENTRY_EOF)
            return cluster;
        if (next <= 0 || !valid_cluster(volume, static_cast<u32>(next)))
            return 0;
        cluster = static_cast<u32>(next);
    }
    return 0;
}

// Two chains that meet share every cluster from there to the end. A file's chain that a damaged FAT runs
// into the root's would give the root's clusters away if it were freed. The root's clusters are known
// before the freeing starts, which stops where it meets one; a root too long to keep here is told by the
// end that both chains share, before anything is freed.
class root_guard {
public:
    root_guard(superblock& sb) : volume_(fat_sb(sb))
    {
        if (volume_.fat_bits != 32)
            return;
        fat_reader entry(sb);
        for (int next = static_cast<int>(volume_.root_cluster); next > 0;
             next = entry(static_cast<u32>(next))) {
            if (count_ == most_clusters) {
                root_end_ = last_of_chain(sb, volume_.root_cluster);
                return;
            }
            clusters_[count_++] = static_cast<u32>(next);
        }
    }

    // Whether the chain from `doomed` meets the root's somewhere, for a root too long to keep.
    bool long_root_meets(superblock& sb, u32 doomed) const
    {
        return root_end_ && last_of_chain(sb, doomed) == root_end_;
    }

    bool holds(u32 cluster) const
    {
        for (u32 i = 0; i < count_; i++)
            if (clusters_[i] == cluster)
                return true;
        return false;
    }

private:
    static constexpr u32 most_clusters = 16;
    const fat_volume& volume_;
    u32 clusters_[most_clusters];
    u32 count_ = 0;
    u32 root_end_ = 0;
};

constexpr const char* into_root = "file's chain runs into the root directory";

} // namespace

int default_fat_access(superblock& sb, u32 cluster, int value)
{
    fat_volume& volume = fat_sb(sb);
    if (!valid_cluster(volume, cluster))
        return FAT_ENTRY_FREE;
    u32 offset = fat_entry_offset(volume, cluster);
    u32 first = volume.fat_start + offset / SECTOR_SIZE;
    u32 in_sector = offset % SECTOR_SIZE;
    bool straddles = fat_entry_straddles(volume, offset);
    sector_ref low = fat_sector_read_ahead(sb, first, volume.fat_start + volume.fat_length);
    if (!low) {
        printk("bread in fat_access failed\n");
        return -EIO;
    }
    sector_ref high;
    if (straddles) {
        high = fat_sector_read(sb, first + 1);
        if (!high) {
            low.reset();
            printk("2nd bread in fat_access failed\n");
            return -EIO;
        }
    }
    u8* b0 = reinterpret_cast<u8*>(low.data()) + in_sector;
    u8* b1 = straddles ? reinterpret_cast<u8*>(high.data()) : b0 + 1;
    u32 old = entry_value(volume, cluster, b0, b1);
    int result = as_result(volume, old);
    if (value == FAT_ENTRY_EOF)
        return result;

    u32 fresh = static_cast<u32>(value);
    if (straddles) {
        change_straddling_entry(sb, cluster, first, low, high, fresh, old);
        return result;
    }
    if (volume.fat_bits == 32) {
        store_unaligned<u32>(b0, fresh);
    } else if (volume.fat_bits == 16) {
        store_unaligned<u16>(b0, static_cast<u16>(fresh));
    } else {
        fat12_bytes(cluster, fresh, *b0, *b1);
    }
    low.mark_dirty();
    copy_to_mirrors(sb, first, low);
    return result;
}

void fat_cluster_cache_setup()
{
    if (cache_head)
        return;
    for (int i = 0; i < FAT_CACHE_ENTRIES; i++) {
        fat_cluster_cache[i].device = 0;
        fat_cluster_cache[i].next = i + 1 < FAT_CACHE_ENTRIES ? &fat_cluster_cache[i + 1] : nullptr;
    }
    cache_head = &fat_cluster_cache[0];
}

void fat_cache_inval_inode(inode& node)
{
    u32 start = fat_i(node).start;
    for (fat_cluster_cache_entry* entry = cache_head; entry; entry = entry->next)
        if (entry->device == node.i_dev && entry->first == start)
            entry->device = 0;
}

void fat_cluster_cache_forget_device(dev_t device)
{
    for (fat_cluster_cache_entry* entry = cache_head; entry; entry = entry->next)
        if (entry->device == device)
            entry->device = 0;
}

int fat_get_cluster(inode& node, u32 index)
{
    superblock& sb = *node.i_sb;
    const fat_volume& volume = fat_sb(sb);
    u32 first = fat_i(node).start;
    if (!first)
        return 0;
    if (!valid_cluster(volume, first))
        return broken_chain(sb, "invalid first cluster");
    if (index == 0)
        return static_cast<int>(first);
    u32 at = 0;
    u32 cluster = first;
    fat_cluster_cache_find(node, index, at, cluster);
    if (index - at > volume.clusters)
        return 0;
    while (at < index) {
        int next = next_link(sb, cluster);
        if (next == FAT_ENTRY_EOF)
            return 0;
        if (next < 0)
            return next;
        cluster = static_cast<u32>(next);
        at++;
    }
    fat_cluster_cache_note(node, index, cluster);
    return static_cast<int>(cluster);
}

u32 default_fat_bmap(inode& node, u32 sector, int& error)
{
    const fat_volume& volume = fat_sb(*node.i_sb);
    error = 0;
    if (reads_root_area(node))
        return sector < volume.dir_entries / MSDOS_DPS ? volume.dir_start + sector : 0;
    if (sector >= (u64{fat_i(node).alloc_size} + SECTOR_SIZE - 1) / SECTOR_SIZE)
        return 0;
    int cluster = fat_get_cluster(node, sector / volume.cluster_size);
    if (cluster <= 0) {
        error = cluster;
        return 0;
    }
    return cluster_first_sector(volume, static_cast<u32>(cluster)) + sector % volume.cluster_size;
}

int fat_append_cluster(inode& node)
{
    u32 index;
    int fresh = add_cluster(node, index);
    return fresh < 0 ? fresh : 0;
}

sector_ref fat_grow_directory(inode& dir, int& error)
{
    superblock& sb = *dir.i_sb;
    fat_volume& volume = fat_sb(sb);
    fat_node& info = fat_i(dir);
    error = -ENOSPC;
    if (is_fixed_root(dir) || known_full(volume))
        return {};
    int fresh = take_free_cluster(sb);
    if (fresh < 0) {
        error = fresh;
        return {};
    }
    u32 first = cluster_first_sector(volume, static_cast<u32>(fresh));
    sector_ref kept;
    u32 index;
    if (volume.cvf_format->zero_cluster) {
        if (int linked = link_cluster(dir, fresh, index); linked < 0) {
            error = linked;
            return {};
        }
        volume.cvf_format->zero_cluster(dir, static_cast<u32>(fresh));
    } else {
        for (u32 i = 0; i < volume.cluster_size; i++) {
            sector_ref sector = fat_sector_get(sb, first + i);
            if (!sector) {
                printk("getblk failed\n");
                continue;
            }
            memset(sector.data(), 0, SECTOR_SIZE);
            fat_sector_set_uptodate(sb, *sector.get(), true);
            sector.mark_dirty();
            if (i == 0)
                kept = move(sector);
        }
        // Once the chain names the cluster, what it held before would read as entries: its zeros reach
        // the disk first. A new directory's entry names it only when "." and ".." are written.
        if (info.start) {
            if (int failed = fat_write_cluster_now(sb, static_cast<u32>(fresh))) {
                give_back_cluster(sb, static_cast<u32>(fresh));
                error = failed;
                return {};
            }
        }
        if (int linked = link_cluster(dir, fresh, index); linked < 0) {
            error = linked;
            return {};
        }
        // A name written into the new cluster must be reachable on the disk before an old name that it
        // replaces is erased: the link to the cluster is written now too. A failure shows at the next
        // fsync, as the directory's other writes do.
        if (int previous = index > 0 ? fat_get_cluster(dir, index - 1) : 0; previous > 0)
            write_fat_entry_now(sb, static_cast<u32>(previous));
    }
    // `link_cluster` has counted the new cluster already.
    // NOLINTNEXTLINE(clang-analyzer-core.DivideZero): mount makes it at least 1
    u32 expected = dir.i_blocks / volume.cluster_size - 1;
    if (index != expected)
        printk("file_cluster badly computed!!! %d <> %ld\n", index, static_cast<long>(expected));
    if (dir.i_size % SECTOR_SIZE) {
        fat_fs_panic(sb, "Odd directory size");
        dir.i_size = (dir.i_size + SECTOR_SIZE - 1) & ~loff_t{SECTOR_SIZE - 1};
    }
    dir.i_size += cluster_bytes(sb);
    info.alloc_size += cluster_bytes(sb);
    mark_inode_dirty(dir);
    if (kept)
        error = 0;
    else if (!volume.cvf_format->zero_cluster)
        error = -EIO;
    return kept;
}

int fat_free(inode& node, u32 keep)
{
    superblock& sb = *node.i_sb;
    fat_volume& volume = fat_sb(sb);
    fat_node& info = fat_i(node);
    if (!info.start)
        return 0;
    if (!valid_cluster(volume, info.start))
        return broken_chain(sb, "invalid first cluster");
    u32 cluster = info.start;
    for (u32 i = 1; i < keep; i++) {
        int next = fat_access(sb, cluster, FAT_ENTRY_EOF);
        if (next == FAT_ENTRY_EOF)
            return 0;
        if (next == FAT_ENTRY_FREE) {
            printk("fat_free: skipped EOF\n");
            return -EIO;
        }
        if (next < 0)
            return next;
        if (!valid_cluster(volume, static_cast<u32>(next)))
            return broken_chain(sb, "invalid cluster in chain");
        cluster = static_cast<u32>(next);
    }
    u32 doomed;
    root_guard root(sb);
    if (keep) {
        int next = fat_access(sb, cluster, FAT_ENTRY_EOF);
        if (next == FAT_ENTRY_EOF)
            return 0;
        if (next < 0)
            return next;
        if (!valid_cluster(volume, static_cast<u32>(next)))
            return broken_chain(sb, "invalid cluster in chain");
        doomed = static_cast<u32>(next);
        if (root.long_root_meets(sb, doomed) || root.holds(doomed))
            return broken_chain(sb, into_root);
        if (int error = fat_access(sb, cluster, static_cast<int>(end_of_chain_mark(volume)));
            error < FAT_ENTRY_EOF)
            return error;
        fat_cache_inval_inode(node);
    } else {
        doomed = info.start;
        if (root.long_root_meets(sb, doomed) || root.holds(doomed))
            return broken_chain(sb, into_root);
        // The cache is keyed by the first cluster: forget its entries while that is still known.
        fat_cache_inval_inode(node);
        info.start = info.logstart = 0;
        mark_inode_dirty(node);
    }
    // None of what goes is free on the disk while the file's entry there still names it.
    if (info.location)
        fat_write_inode_now(node);
    int error = 0;
    lock_fat(sb);
    fat_freer free_entry(sb);
    for (u32 steps = 0;; steps++) {
        if (steps > volume.clusters) {
            error = broken_chain(sb, "cluster chain loops");
            break;
        }
        if (root.holds(doomed)) {
            error = broken_chain(sb, into_root);
            break;
        }
        int old = free_entry(doomed);
        if (old < FAT_ENTRY_EOF) {
            error = old;
            break;
        }
        if (old == FAT_ENTRY_FREE) {
            fat_fs_panic(sb, "fat_free: deleting beyond EOF");
            break;
        }
        count_freed_cluster(volume);
        node.i_blocks -= min<u32>(node.i_blocks, volume.cluster_size);
        if (old == FAT_ENTRY_EOF)
            break;
        if (!valid_cluster(volume, static_cast<u32>(old))) {
            error = broken_chain(sb, "invalid cluster in chain");
            break;
        }
        doomed = static_cast<u32>(old);
    }
    free_entry.finish();
    if (volume.fat_bits == 32)
        fat_clusters_flush(sb);
    unlock_fat(sb);
    return error;
}

int fat_write_cluster_now(superblock& sb, u32 cluster)
{
    const fat_volume& volume = fat_sb(sb);
    int error = write_fat_entry_now(sb, cluster);
    u32 first = cluster_first_sector(volume, cluster);
    for (u32 done = 0; done < volume.cluster_size; done += sectors_at_once)
        if (!write_run_now(sb, first + done, min(sectors_at_once, volume.cluster_size - done), error))
            return -EIO;
    return error;
}

void fat_clusters_flush(superblock& sb)
{
    fat_volume& volume = fat_sb(sb);
    sector_ref sector = fat_sector_read(sb, volume.fsinfo_offset / SECTOR_SIZE);
    if (!sector) {
        printk("FAT bread failed in fat_clusters_flush\n");
        return;
    }
    auto& info = *reinterpret_cast<fat_fsinfo*>(sector.data() + volume.fsinfo_offset % SECTOR_SIZE);
    if (info.signature != FAT_FSINFO_SIGNATURE) {
        printk("fat_clusters_flush: Did not find valid FSINFO signature. Found 0x%x.  offset=0x%x\n",
               info.signature.value(), volume.fsinfo_offset);
        return;
    }
    info.free_clusters = static_cast<u32>(volume.free_clusters);
    sector.mark_dirty();
}

long fat_chain_length(superblock& sb, u32 start, ino_t number, bool* meets_free)
{
    const fat_volume& volume = fat_sb(sb);
    if (!start)
        return 0;
    if (!valid_cluster(volume, start))
        return broken_chain(sb, "invalid first cluster");
    long length = 0;
    u32 cluster = start;
    fat_reader entry(sb);
    for (;;) {
        if (static_cast<u32>(++length) > volume.clusters)
            return broken_chain(sb, "cluster chain loops");
        int next = entry(cluster);
        if (next == FAT_ENTRY_EOF)
            return length;
        if (next == FAT_ENTRY_FREE) {
            printk("Directory %ld: bad FAT\n", static_cast<long>(number));
            if (meets_free)
                *meets_free = true;
            return length;
        }
        if (next < 0)
            return next;
        if (!valid_cluster(volume, static_cast<u32>(next)))
            return broken_chain(sb, "invalid cluster in chain");
        cluster = static_cast<u32>(next);
    }
}

long fat_count_free(superblock& sb)
{
    const fat_volume& volume = fat_sb(sb);
    long free = 0;
    fat_reader entry(sb);
    for (u32 cluster = 2; cluster < volume.clusters + 2; cluster++) {
        int value = entry(cluster);
        if (value < FAT_ENTRY_EOF)
            return value;
        if (value == FAT_ENTRY_FREE)
            free++;
    }
    return free;
}
