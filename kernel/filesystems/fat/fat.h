// The FAT file systems: the records on disk, the FAT parts of the super block and the inode, and what the
// files of the FAT core and of the long-name layer offer each other.
//
// A sector here is always 512 bytes of the device, counted from the start of the volume, whatever the
// logical sector size in the boot sector. All sector I/O goes through the volume's format record, so that
// a compressed format could stand in for the plain one. `fat_lock` guards allocation and the free count.
//
// The order of writes, which keeps a volume sound after a power cut at any sector:
// - at a file's fsync, its bytes are on the disk before its entry names them with its size and first
//   cluster (the flush daemons, which write entries sooner than file data, do not keep this yet);
// - a cluster that a directory grows by is zeroed on the disk, with its end-of-chain mark, before it is
//   linked, and the link is written at once; a new directory's cluster, with "." and "..", is on the disk
//   before its entry can name it;
// - a long name's sectors are written one at a time, each waited for before the next is changed: a new
//   name from its first slot forwards, its short entry's sector last; a name that goes from its short
//   entry's sector backwards. A cut then leaves a name whole, gone, or as leading slots that the checker
//   deletes by itself, never as trailing slots without their start;
// - a rename puts the new name on the disk whole, naming the file's clusters, before the old one goes;
//   when the old short entry shares the new one's sector, both change in one write. Over an existing
//   file the renamed file's bytes and chain are on the disk first, so that a save by rename leaves one
//   version whole; then the old name goes, and the target's entry is rewritten after;
// - a cluster is freed in the FAT only once no entry on the disk names it (`fat_free`), so a cut leaves
//   lost clusters at worst, never two files on one.
#pragma once

#include <kavro/abi/endian.h>
#include <kavro/core/semaphore.h>
#include <kavro/core/time.h>
#include <kavro/lib/endian.h>
#include <kavro/lib/result.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/nls/nls.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/superblock.h>

inline constexpr u32 MSDOS_SUPER_MAGIC = 0x4d44;
inline constexpr ino_t MSDOS_ROOT_INO = 1;
inline constexpr unsigned MSDOS_DPS = 16; // entries in a sector
inline constexpr unsigned MSDOS_DPS_BITS = 4;
inline constexpr u32 FAT_FSINFO_SIGNATURE = 0x61417272;

// Attribute bits of an entry.
inline constexpr u8 ATTR_RO = 0x01;
inline constexpr u8 ATTR_HIDDEN = 0x02;
inline constexpr u8 ATTR_SYS = 0x04;
inline constexpr u8 ATTR_VOLUME = 0x08;
inline constexpr u8 ATTR_DIR = 0x10;
inline constexpr u8 ATTR_ARCH = 0x20;
inline constexpr u8 ATTR_EXT = 0x0f; // a long-name slot

// The first name byte.
inline constexpr u8 DELETED_FLAG = 0xe5;
inline constexpr u8 FORMAT_FILL = 0xf6;
inline constexpr u8 E5_STANDIN = 0x05;

inline constexpr int FAT_ENTRY_FREE = 0;
inline constexpr int FAT_ENTRY_EOF = -1;

inline constexpr unsigned FAT_MAX_LONG_CHARS = 260;  // of a name built from slots
inline constexpr size_t VFAT_NAME_MAX = 255;         // bytes of a name that a program may give
inline constexpr unsigned FAT_SHORT_NAME_CHARS = 12; // eight, a dot and three
inline constexpr unsigned FAT_MAX_SLOTS = 20;
inline constexpr u32 FAT_MAX_FILE_SIZE = 0xffffffff;

struct fat_boot_sector {
    u8 jump[3];
    u8 system_id[8];
    unaligned_le16 sector_size;
    u8 cluster_size;
    le16 reserved;
    u8 fats;
    unaligned_le16 dir_entries;
    unaligned_le16 sectors;
    u8 media;
    le16 fat_length;
    le16 secs_track;
    le16 heads;
    le32 hidden;
    le32 total_sect;
    // FAT32 only
    le32 fat32_length;
    le16 flags;
    u8 version[2];
    le32 root_cluster;
    le16 info_sector;
    le16 backup_boot;
};

static_assert(offsetof(fat_boot_sector, sector_size) == 0x0b &&
              offsetof(fat_boot_sector, cluster_size) == 0x0d);
static_assert(offsetof(fat_boot_sector, dir_entries) == 0x11 && offsetof(fat_boot_sector, media) == 0x15);
static_assert(offsetof(fat_boot_sector, fat_length) == 0x16 && offsetof(fat_boot_sector, total_sect) == 0x20);
static_assert(offsetof(fat_boot_sector, fat32_length) == 0x24 &&
              offsetof(fat_boot_sector, root_cluster) == 0x2c);
static_assert(offsetof(fat_boot_sector, info_sector) == 0x30);

struct fat_fsinfo {
    le32 reserved;
    le32 signature;
    le32 free_clusters;
    le32 next_cluster;
};

static_assert(sizeof(fat_fsinfo) == 16);
// Where the record lies in its logical sector.
inline constexpr u32 FAT_FSINFO_OFFSET = 0x1e0;

// `msdos_dir_entry::lcase`: the base name, and the extension, are in lower case.
inline constexpr u8 CASE_LOWER_BASE = 0x08;
inline constexpr u8 CASE_LOWER_EXT = 0x10;

struct msdos_dir_entry {
    u8 name[8];
    u8 ext[3];
    u8 attr;
    u8 lcase; // which parts of the short name are shown in lower case; never read
    u8 ctime_ms;
    le16 ctime;
    le16 cdate;
    le16 adate;
    le16 starthi;
    le16 time;
    le16 date;
    le16 start;
    le32 size;
};

static_assert(sizeof(msdos_dir_entry) == 32 && offsetof(msdos_dir_entry, starthi) == 20);
static_assert(offsetof(msdos_dir_entry, time) == 22 && offsetof(msdos_dir_entry, size) == 28);

// A long-name slot: its characters lie at unaligned places.
struct msdos_dir_slot {
    u8 id;
    u8 name0_4[10];
    u8 attr;
    u8 reserved;
    u8 alias_checksum;
    u8 name5_10[12];
    le16 start;
    u8 name11_12[4];
};

static_assert(sizeof(msdos_dir_slot) == 32 && offsetof(msdos_dir_slot, alias_checksum) == 13);
static_assert(offsetof(msdos_dir_slot, name5_10) == 14 && offsetof(msdos_dir_slot, name11_12) == 28);

inline constexpr u8 SLOT_LAST = 0x40;
inline constexpr u8 SLOT_NUMBER_MASK = 0x3f;

inline bool is_free_name(u8 first)
{
    return first == 0 || first == DELETED_FLAG || first == FORMAT_FILL;
}

inline bool is_free_entry(const msdos_dir_entry& entry)
{
    return is_free_name(entry.name[0]);
}

struct fat_options {
    u32 uid;
    u32 gid;
    u16 fs_umask;
    u16 codepage;
    char* iocharset;
    char name_check; // r, n or s
    char conversion; // b, t or a
    bool quiet;
    bool showexec;
    bool sys_immutable;
    bool dotsOK;
    bool isvfat;
    bool utf8;
    bool uni_xlate;
    bool posix;
    bool numtail;
};

struct cvf_format;

struct fat_volume {
    u16 cluster_size; // sectors
    u16 cluster_bits; // of the cluster's bytes
    u8 fats;
    u8 fat_bits;
    u16 fat_start;
    u32 fat_length;
    u32 dir_start;
    u16 dir_entries;
    u32 data_start;
    u32 clusters;
    u32 root_cluster;
    u32 fsinfo_offset;
    semaphore fat_lock;
    u32 prev_free;
    s32 free_clusters; // -1 until counted
    bool free_counted; // the free count is the FAT's own, not what the information sector said
    fat_options options;
    nls_table* nls_disk;
    nls_table* nls_io;
    const cvf_format* cvf_format;
    const inode_operations* dir_ops;
    void* cvf_private;
    u32 transfer_size; // the device's block size while mounted
};

// An entry's date and time fields as the disk holds them, and the time they were read as. A date that
// the clock cannot show, or that no calendar has, reads as some other time; the fields are written back
// only once a call has set the time, so such a date stays on the disk as it is.
struct fat_stamp {
    u16 time;
    u16 date;
    time_t shown;
};

struct fat_node {
    u32 alloc_size;
    u32 start;
    u32 logstart;
    u32 attrs;
    u32 ctime_ms;
    u32 location;
    fat_stamp modified;
    fat_stamp created; // a file is created once: changes of its status leave this alone
    inode* owner;
    list_link hash_link;
};

inline fat_volume& fat_sb(superblock& sb)
{
    return sb.s_fs_info.as<fat_volume>();
}

inline const fat_volume& fat_sb(const superblock& sb)
{
    return sb.s_fs_info.as<fat_volume>();
}

inline fat_node& fat_i(inode& node)
{
    return node.i_fs_info.as<fat_node>();
}

inline u32 cluster_bytes(const superblock& sb)
{
    return u32{fat_sb(sb).cluster_size} << SECTOR_SHIFT;
}

// Clusters 0 and 1 name no data: the data area begins with cluster 2.
inline constexpr u32 FAT_FIRST_CLUSTER = 2;

inline bool valid_cluster(const fat_volume& volume, u32 cluster)
{
    return cluster >= FAT_FIRST_CLUSTER && cluster - FAT_FIRST_CLUSTER < volume.clusters;
}

inline u32 cluster_first_sector(const fat_volume& volume, u32 cluster)
{
    return (cluster - FAT_FIRST_CLUSTER) * volume.cluster_size + volume.data_start;
}

inline u32 entry_start(const superblock& sb, const msdos_dir_entry& entry)
{
    u32 start = entry.start;
    if (fat_sb(sb).fat_bits == 32)
        start |= u32{entry.starthi} << 16;
    return start;
}

inline void set_entry_start(msdos_dir_entry& entry, u32 start)
{
    entry.start = static_cast<u16>(start);
    entry.starthi = static_cast<u16>(start >> 16);
}

// The root of FAT12 and FAT16 lies in a fixed area before the clusters, and cannot grow.
inline bool is_fixed_root(const inode& dir)
{
    return fat_sb(*dir.i_sb).fat_bits != 32 && dir.i_ino == MSDOS_ROOT_INO;
}

// A ".." of 0 names the root: a directory without clusters is read as the root area.
inline bool reads_root_area(const inode& dir)
{
    return fat_sb(*dir.i_sb).fat_bits != 32 &&
           (dir.i_ino == MSDOS_ROOT_INO || (S_ISDIR(dir.i_mode) && dir.i_fs_info.as<fat_node>().start == 0));
}

inline u32 fat_now()
{
    return xtime.tv_sec;
}

// The sector operations of a volume.
struct cvf_format {
    int version_id;
    const char* version_text;
    u32 flags;
    int (*detect)(superblock& sb);
    int (*mount)(superblock& sb, char* options);
    void (*unmount)(superblock& sb);
    buffer_head* (*read_sector)(superblock& sb, u32 sector);
    buffer_head* (*get_sector)(superblock& sb, u32 sector);
    void (*release)(superblock& sb, buffer_head* buffer);
    void (*mark_dirty)(superblock& sb, buffer_head& buffer, dirty_kind kind);
    void (*set_uptodate)(superblock& sb, buffer_head& buffer, bool uptodate);
    bool (*is_uptodate)(superblock& sb, buffer_head& buffer);
    void (*submit)(superblock& sb, io_command command, int count, buffer_head** buffers);
    int (*fat_access)(superblock& sb, u32 cluster, int value);
    int (*statfs)(superblock& sb, statfs_record& record, int size);
    u32 (*bmap)(inode& node, u32 sector, int& error);
    ssize_t (*file_read)(file& file, user_ptr<char> buffer, size_t count, loff_t& position);
    ssize_t (*file_write)(file& file, user_ptr<const char> buffer, size_t count, loff_t& position);
    void* mmap;
    void* readpage;
    void* writepage;
    int (*dir_ioctl)(inode& node, file& file, unsigned command, unsigned long argument);
    void (*zero_cluster)(inode& node, u32 cluster);
};

// A sector buffer held by a FAT routine; released through the volume's format.
class [[nodiscard]] sector_ref {
public:
    sector_ref() = default;
    sector_ref(superblock& sb, buffer_head* buffer) : sb_(&sb), buffer_(buffer) {}
    sector_ref(sector_ref&& other) : sb_(other.sb_), buffer_(exchange(other.buffer_, nullptr)) {}
    sector_ref& operator=(sector_ref&& other);
    ~sector_ref() { reset(); }

    void reset();
    explicit operator bool() const { return buffer_ != nullptr; }
    buffer_head* get() const { return buffer_; }
    buffer_head* operator->() const { return buffer_; }
    char* data() const { return buffer_->b_data; }
    void mark_dirty();

private:
    superblock* sb_ = nullptr;
    buffer_head* buffer_ = nullptr;
};

// sectors.cpp
extern const cvf_format plain_format;
extern const cvf_format big_blocks_format;
sector_ref fat_sector_read(superblock& sb, u32 sector);
// Reads the sector, and starts reading those after it up to `end`, for a walk that will want them.
sector_ref fat_sector_read_ahead(superblock& sb, u32 sector, u32 end);
sector_ref fat_sector_get(superblock& sb, u32 sector);
void fat_brelse(superblock& sb, buffer_head* buffer);
void fat_mark_buffer_dirty(superblock& sb, buffer_head& buffer);
void fat_sector_set_uptodate(superblock& sb, buffer_head& buffer, bool uptodate);
bool fat_sector_is_uptodate(superblock& sb, buffer_head& buffer);
void fat_sector_submit(superblock& sb, io_command command, int count, buffer_head** buffers);
// Writes the sectors to the disk at once and waits for them: 0, or -EIO.
int fat_write_sectors_now(superblock& sb, buffer_head** sectors, int count);
// Waits until no write of the sector is under way.
void fat_wait_on_sector(superblock& sb, buffer_head& sector);
int fat_access(superblock& sb, u32 cluster, int value);
u32 fat_bmap(inode& node, u32 sector, int& error);
ssize_t fat_file_read(file& file, user_ptr<char> buffer, size_t count, loff_t& position);
ssize_t fat_file_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position);
int register_cvf_format(const cvf_format* format);
int unregister_cvf_format(const cvf_format* format);
void dec_cvf_format_use_count_by_version(int version);
void inc_cvf_format_use_count(const cvf_format* format);
int cvf_detect(superblock& sb, const char* name);
const cvf_format* cvf_format_in_slot(int slot);

// super.cpp
superblock* fat_read_super(superblock& sb, char* options, bool silent, const inode_operations* dir_ops);
void fat_fs_panic(superblock& sb, const char* message);
void lock_fat(superblock& sb);
void unlock_fat(superblock& sb);
void fat_lock_creation();
void fat_unlock_creation();
const char* fat_device_name(const superblock& sb);

// chains.cpp
inline constexpr int FAT_CACHE_ENTRIES = 8;
int default_fat_access(superblock& sb, u32 cluster, int value);
void fat_cluster_cache_setup();
void fat_cache_inval_inode(inode& node);
void fat_cluster_cache_forget_device(dev_t device);
// The disk cluster of the index-th cluster of the file; 0 when the chain is shorter, -EIO when broken.
int fat_get_cluster(inode& node, u32 index);
u32 default_fat_bmap(inode& node, u32 sector, int& error);
int fat_append_cluster(inode& node);
sector_ref fat_grow_directory(inode& dir, int& error);
// Writes the cluster's sectors and its FAT entry, as the cache holds them, to the disk and waits: 0, or
// -EIO.
int fat_write_cluster_now(superblock& sb, u32 cluster);
int fat_free(inode& node, u32 keep);
void fat_clusters_flush(superblock& sb);
// The chain's length in clusters, or -EIO for a chain that is broken or loops. A chain that meets a free
// cluster ends there, and says so through `meets_free`.
long fat_chain_length(superblock& sb, u32 start, ino_t number, bool* meets_free = nullptr);
// Clusters whose entry reads 0, or -EIO.
long fat_count_free(superblock& sb);

// dir.cpp
extern const file_operations fat_dir_operations;
time_t fat_date_dos2unix(u16 time, u16 date);
void fat_date_unix2dos(time_t seconds, u16& time, u16& date);
struct dir_cursor {
    loff_t position = 0;
    sector_ref buffer;
    msdos_dir_entry* entry = nullptr;
    u32 location = 0;
    bool read_failed = false; // a sector could not be read on the way
};
// 0, or -1 at the end of the directory, or -EIO for a chain that is broken. `fat__get_entry` always
// reads the sector of the cursor's position; `fat_get_entry` first steps within the sector it holds.
int fat__get_entry(inode& dir, dir_cursor& cursor);
int fat_get_entry(inode& dir, dir_cursor& cursor);
int fat_scan(inode& dir, const u8* name, dir_cursor* found);
int fat_count_subdirs(inode& dir);
int fat_parent_ino(inode& dir, bool locked);
struct long_name_match {
    loff_t short_position;
    loff_t long_position;
};
int fat_search_long(inode& dir, const char* name, size_t length, bool anycase, long_name_match& match);
int fat_readdir(file& file, void* context, readdir_fill fill);
int fat_dir_ioctl(inode& node, file& file, unsigned command, unsigned long argument);
loff_t fat_add_entries(inode& dir, int count, dir_cursor& cursor);
int fat_new_dir(inode& dir, inode& parent, bool vfat);
int fat_dir_empty(inode& dir);
// Writes the sector that holds the entry at the location to the disk now; a failure shows at the next
// fsync.
void fat_write_entry_now(superblock& sb, u32 location);
int fat_uni16_to_charset(u8* out, const wchar16* name, bool uni_xlate, const nls_table& set);
bool fat_charset_strnicmp(const nls_table& set, const char* a, const char* b, size_t length);
u8 fat_checksum(const u8* short_name);
extern const char fat_uni2esc[64];
extern const u8 fat_esc2uni[256];

// inode.cpp
extern const inode_operations fat_file_inode_operations;
extern const file_operations fat_file_operations;
extern const page_mapping_operations fat_page_operations;
extern const superblock_operations fat_super_operations;
void fat_inode_hash_setup();
void fat_attach(inode& node, u32 location);
void fat_detach(inode& node);
ref<inode> fat_inode_lookup(superblock& sb, u32 location);
ref<inode> fat_build_inode(superblock& sb, const msdos_dir_entry& entry, u32 location, int& error);
int fat_fill_root(inode& root);
// What the inode says of the file, written into its entry: attributes, first cluster, size and times.
void fat_fill_entry(inode& node, msdos_dir_entry& entry);
void fat_write_inode(inode& node);
// The same, with the entry's sector written to the disk before it returns.
void fat_write_inode_now(inode& node);
// Writes a file's bytes, then the chains and entries still to be written on its volume, and waits.
int fat_write_file_now(inode& node);
void fat_delete_inode(inode& node);
void fat_clear_inode(inode& node);
int fat_notify_change(dentry& entry, attr_change& change);
void fat_truncate(inode& node);
int fat_get_block(inode& node, long block, buffer_head& buffer, bool create);
ssize_t default_fat_file_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position);

// vfat.cpp
extern filesystem_type vfat_fstype;
