// The ext2 file system: its records on disk, its parts of the volume and inode records, and what its
// files offer each other.
//
// All numbers on disk are little-endian. A volume is split into groups of blocks, each with a block
// bitmap, an inode bitmap and a slice of the inode table; the descriptors of the groups follow the super
// block. The super-block lock guards the bitmaps, the bitmap caches and the free counts.
#pragma once

#include <kavro/abi/endian.h>
#include <kavro/abi/ext2.h>
#include <kavro/core/time.h>
#include <kavro/lib/format.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/superblock.h>

inline constexpr u16 EXT2_SUPER_MAGIC = 0xef53;
inline constexpr ino_t EXT2_ROOT_INO = 2;
inline constexpr ino_t EXT2_ACL_IDX_INO = 3;
inline constexpr ino_t EXT2_ACL_DATA_INO = 4;
inline constexpr ino_t EXT2_GOOD_OLD_FIRST_INO = 11;
inline constexpr u16 EXT2_GOOD_OLD_INODE_SIZE = 128;
inline constexpr u32 EXT2_MIN_BLOCK_SIZE = 1024;
inline constexpr unsigned EXT2_MIN_BLOCK_LOG_SIZE = 10;
inline constexpr unsigned EXT2_MAX_BLOCK_LOG_SIZE = 2; // above 1024: the page size bounds the block size
inline constexpr u32 EXT2_LINK_MAX = 32000;
// What a read-write mount writes in place of a limit of 0 mounts between checks.
inline constexpr u16 EXT2_DFL_MAX_MNT_COUNT = 20;
inline constexpr size_t EXT2_NAME_LEN = 255;

inline constexpr unsigned EXT2_NDIR_BLOCKS = 12;
inline constexpr unsigned EXT2_IND_BLOCK = 12;
inline constexpr unsigned EXT2_DIND_BLOCK = 13;
inline constexpr unsigned EXT2_TIND_BLOCK = 14;
inline constexpr unsigned EXT2_N_BLOCKS = 15;

// s_state
inline constexpr u16 EXT2_VALID_FS = 0x0001;
inline constexpr u16 EXT2_ERROR_FS = 0x0002;

// s_errors
inline constexpr u16 EXT2_ERRORS_RO = 2;
inline constexpr u16 EXT2_ERRORS_PANIC = 3;

inline constexpr u32 EXT2_GOOD_OLD_REV = 0;
inline constexpr u32 EXT2_DYNAMIC_REV = 1;

inline constexpr u32 EXT2_FEATURE_COMPAT_DIR_PREALLOC = 0x1;
inline constexpr u32 EXT2_FEATURE_INCOMPAT_FILETYPE = 0x2;
inline constexpr u32 EXT2_FEATURE_INCOMPAT_SUPP = EXT2_FEATURE_INCOMPAT_FILETYPE;
inline constexpr u32 EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER = 0x1;
inline constexpr u32 EXT2_FEATURE_RO_COMPAT_SUPP = 0x7;

// The bits of an inode's flags that nothing here changes but a program may see.
inline constexpr u32 EXT2_FL_USER_VISIBLE = 0x1fff;
inline constexpr u32 EXT2_FL_USER_MODIFIABLE = 0xff;

struct ext2_super_record {
    le32 s_inodes_count;
    le32 s_blocks_count;
    le32 s_r_blocks_count;
    le32 s_free_blocks_count;
    le32 s_free_inodes_count;
    le32 s_first_data_block;
    le32 s_log_block_size;
    le32 s_log_frag_size;
    le32 s_blocks_per_group;
    le32 s_frags_per_group;
    le32 s_inodes_per_group;
    le32 s_mtime;
    le32 s_wtime;
    le16 s_mnt_count;
    le16 s_max_mnt_count; // signed: negative for no limit
    le16 s_magic;
    le16 s_state;
    le16 s_errors;
    le16 s_minor_rev_level;
    le32 s_lastcheck;
    le32 s_checkinterval;
    le32 s_creator_os;
    le32 s_rev_level;
    le16 s_def_resuid;
    le16 s_def_resgid;
    le32 s_first_ino;
    le16 s_inode_size;
    le16 s_block_group_nr;
    le32 s_feature_compat;
    le32 s_feature_incompat;
    le32 s_feature_ro_compat;
    u8 s_uuid[16];
    char s_volume_name[16];
    char s_last_mounted[64];
    le32 s_algorithm_usage_bitmap;
    u8 s_prealloc_blocks;
    u8 s_prealloc_dir_blocks;
    u8 s_padding[818];
};

static_assert(sizeof(ext2_super_record) == 1024);
static_assert(offsetof(ext2_super_record, s_max_mnt_count) == 54 &&
              offsetof(ext2_super_record, s_errors) == 60);
static_assert(offsetof(ext2_super_record, s_rev_level) == 76 &&
              offsetof(ext2_super_record, s_first_ino) == 84);
static_assert(offsetof(ext2_super_record, s_feature_compat) == 92 &&
              offsetof(ext2_super_record, s_feature_ro_compat) == 100);
static_assert(offsetof(ext2_super_record, s_prealloc_blocks) == 204);

struct ext2_group_desc {
    le32 bg_block_bitmap;
    le32 bg_inode_bitmap;
    le32 bg_inode_table;
    le16 bg_free_blocks_count;
    le16 bg_free_inodes_count;
    le16 bg_used_dirs_count;
    u8 bg_reserved[14];
};

static_assert(sizeof(ext2_group_desc) == 32 && offsetof(ext2_group_desc, bg_used_dirs_count) == 16);

struct ext2_inode_record {
    le16 i_mode;
    le16 i_uid;
    le32 i_size;
    le32 i_atime;
    le32 i_ctime;
    le32 i_mtime;
    le32 i_dtime;
    le16 i_gid;
    le16 i_links_count;
    le32 i_blocks;
    le32 i_flags;
    le32 i_reserved1;
    le32 i_block[EXT2_N_BLOCKS];
    le32 i_generation;
    le32 i_file_acl;
    le32 i_dir_acl; // of other files, the high half of the size
    le32 i_faddr;
    u8 i_frag;
    u8 i_fsize;
    le16 i_pad1;
    le16 i_uid_high;
    le16 i_gid_high;
    le32 i_reserved2;
};

static_assert(sizeof(ext2_inode_record) == 128 && offsetof(ext2_inode_record, i_block) == 40);
static_assert(offsetof(ext2_inode_record, i_generation) == 100 &&
              offsetof(ext2_inode_record, i_faddr) == 112);
static_assert(offsetof(ext2_inode_record, i_uid_high) == 120);

struct ext2_dir_entry {
    le32 inode;
    le16 rec_len;
    u8 name_len;
    u8 file_type;
    char name[EXT2_NAME_LEN];
};

static_assert(offsetof(ext2_dir_entry, name) == 8);

inline constexpr unsigned EXT2_DIR_MIN_REC_LEN = 12;

constexpr unsigned EXT2_DIR_REC_LEN(unsigned name_length)
{
    return (name_length + 8 + 3) & ~3u;
}

enum class ext2_file_type : u8 {
    unknown = 0,
    regular = 1,
    directory = 2,
    character = 3,
    block = 4,
    fifo = 5,
    socket = 6,
    symlink = 7,
};

// mount_opt
enum class ext2_mount : u32 {
    check = 0x0001,
    grpid = 0x0004,
    debug = 0x0008,
    errors_continue = 0x0010,
    errors_read_only = 0x0020,
    errors_panic = 0x0040,
    minix_df = 0x0080,
    no_uid32 = 0x0200,
};
FLAG_ENUM(ext2_mount);

inline constexpr flags<ext2_mount> ext2_error_bits =
    ext2_mount::errors_continue | ext2_mount::errors_read_only | ext2_mount::errors_panic;

inline constexpr unsigned EXT2_MAX_GROUP_LOADED = 8;

// Blocks freed from one inode and not yet given back: its record on the disk may still name them.
struct ext2_freed_runs {
    struct run {
        u32 block, length;
    };
    ino_t owner = 0;
    u32 count = 0;
    run runs[8];
    wait_queue released; // for other inodes' frees, while this owner's are held
};

// The ext2 part of a super block.
struct ext2_volume_info {
    u32 frag_size;
    u32 frags_per_block;
    u32 inodes_per_block;
    u32 frags_per_group;
    u32 blocks_per_group;
    u32 inodes_per_group;
    u32 itb_per_group;
    u32 db_per_group;
    u32 desc_per_block;
    u32 groups_count;
    buffer_head* sbh;
    ext2_super_record* es;
    buffer_head** group_desc;
    u16 loaded_inode_bitmaps;
    u16 loaded_block_bitmaps;
    u32 inode_bitmap_number[EXT2_MAX_GROUP_LOADED];
    buffer_head* inode_bitmap[EXT2_MAX_GROUP_LOADED];
    u32 block_bitmap_number[EXT2_MAX_GROUP_LOADED];
    buffer_head* block_bitmap[EXT2_MAX_GROUP_LOADED];
    flags<ext2_mount> mount_opt;
    u32 resuid;
    u32 resgid;
    u16 mount_state;
    u32 addr_per_block_bits;
    u32 desc_per_block_bits;
    u32 inode_size;
    u32 first_ino;
    u32 feature_compat;
    u32 feature_incompat;
    u32 feature_ro_compat;
    ext2_freed_runs freed;
};

// The ext2 part of an inode.
struct ext2_file_info {
    le32 data[EXT2_N_BLOCKS]; // as on disk, or the text of a fast link
    u32 flags;
    u32 faddr;
    u8 frag_no;
    u8 frag_size;
    u16 osync;
    u32 file_acl;
    u32 dir_acl;
    u32 dtime;
    u32 block_group;
    u32 next_alloc_block;
    u32 next_alloc_goal;
    u32 prealloc_block;
    u32 prealloc_count;
    u32 high_size;
    u32 new_inode;
};

inline ext2_volume_info& ext2_sb(superblock& sb)
{
    return sb.s_fs_info.as<ext2_volume_info>();
}

inline const ext2_volume_info& ext2_sb(const superblock& sb)
{
    return sb.s_fs_info.as<ext2_volume_info>();
}

inline ext2_file_info& ext2_i(inode& node)
{
    return node.i_fs_info.as<ext2_file_info>();
}

inline ext2_super_record& ext2_es(superblock& sb)
{
    return *ext2_sb(sb).es;
}

inline bool ext2_opt(const superblock& sb, ext2_mount option)
{
    return ext2_sb(sb).mount_opt.has(option);
}

inline u32 ext2_addr_per_block(const superblock& sb)
{
    return sb.s_blocksize / sizeof(u32);
}

inline u32 ext2_first_block_of_group(superblock& sb, u32 group)
{
    return ext2_es(sb).s_first_data_block + group * ext2_sb(sb).blocks_per_group;
}

// Whether the inode, or the volume it lies on, is written through.
inline bool ext2_is_sync(const inode& node)
{
    return inode_has(node, inode_flag::synchronous);
}

inline u32 ext2_now()
{
    return xtime.tv_sec;
}

// The super block's buffer is held for the whole mount: mark it dirty and the volume with it.
inline void ext2_mark_super_dirty(superblock& sb)
{
    mark_buffer_dirty(*ext2_sb(sb).sbh, dirty_kind::metadata);
    sb.s_dirt = true;
}

// The sectors that the inode's block of extended attributes adds to its count, when it has one.
inline u32 ext2_attribute_sectors(inode& node)
{
    return ext2_i(node).file_acl ? node.i_sb->s_blocksize / SECTOR_SIZE : 0;
}

// A link whose target is kept in the inode's pointers: no sectors of its own, whatever it has of attributes.
inline bool ext2_is_fast_link(inode& node)
{
    return S_ISLNK(node.i_mode) && node.i_blocks == ext2_attribute_sectors(node);
}

// super.cpp
extern filesystem_type ext2_fstype;
extern const superblock_operations ext2_super_ops;
[[gnu::format(printf, 3, 4)]] void ext2_error(superblock& sb, const char* function, const char* format, ...);
[[noreturn, gnu::format(printf, 3, 4)]] void ext2_panic(superblock& sb, const char* function,
                                                        const char* format, ...);
[[gnu::format(printf, 3, 4)]] void ext2_warning(superblock& sb, const char* function, const char* format,
                                                ...);
ext2_group_desc* ext2_get_group_desc(superblock& sb, u32 group, buffer_head** holder = nullptr);
bool ext2_group_sparse(u32 group);
bool ext2_parse_options(char* options, u32& sb_block, u32& resuid, u32& resgid, flags<ext2_mount>& mount_opt);

// balloc.cpp
u32 ext2_new_block(inode& node, u32 goal, u32* prealloc_count, u32* prealloc_block, int& error);
// Gives a run of blocks back at once: only for blocks that nothing on the disk names.
void ext2_give_back_blocks(inode& node, u32 block, u32 count);
u32 ext2_alloc_block(inode& node, u32 goal, int& error);
void ext2_release_prealloc(inode& node);
void ext2_put_inode(inode& node);
int load_block_bitmap(superblock& sb, u32 group);
int load_inode_bitmap(superblock& sb, u32 group);
void ext2_release_bitmaps(superblock& sb);
bool ext2_group_has_copy(superblock& sb, u32 group);

// Whether the block lies outside the volume's data, or holds a group's own records: its copy of the super
// block and the descriptors, its bitmaps or its inode table. Every block of a file is asked about, so
// the common answer takes no calls.
inline bool ext2_is_system_block(superblock& sb, u32 block)
{
    const ext2_volume_info& info = ext2_sb(sb);
    u32 first = info.es->s_first_data_block;
    if (block < first || block >= info.es->s_blocks_count)
        return true;
    u32 group = (block - first) / info.blocks_per_group;
    u32 in_group = block - first - group * info.blocks_per_group;
    const ext2_group_desc& desc = info.group_desc[group >> info.desc_per_block_bits]
                                      ->data_as<ext2_group_desc>()[group & (info.desc_per_block - 1)];
    if (block == desc.bg_block_bitmap || block == desc.bg_inode_bitmap ||
        block - desc.bg_inode_table < info.itb_per_group)
        return true;
    return in_group <= info.db_per_group && ext2_group_has_copy(sb, group);
}

// ialloc.cpp
ref<inode> ext2_new_inode(inode* dir, mode_t mode, int& error);
void ext2_free_inode(inode& node);

// inode.cpp
extern const u64 ext2_max_sizes[14];
extern const inode_operations ext2_fast_symlink_iops;
void ext2_read_inode(inode& node);
int ext2_write_inode(inode& node, bool wait);
int ext2_write_inode_nowait(inode& node);
int ext2_sync_inode(inode& node);
// The table block that holds the inode, and where in it; 0 for a number that has none. Reads nothing.
u32 ext2_inode_block(superblock& sb, ino_t number, u32& offset);
void ext2_set_inode_operations(inode& node);
// The inode's flags for the virtual file system follow those kept on disk.
void ext2_set_behaviour_bits(inode& node);

// attribute_block.cpp
// Lets go of the inode's block of extended attributes: its count of inodes drops, and the last frees it.
void ext2_release_attribute_block(inode& node);

// block_map.cpp
extern const page_mapping_operations ext2_page_ops;
int ext2_get_block(inode& node, long block, buffer_head& result, bool create);
ref<buffer_head> ext2_getblk(inode& node, long block, bool create, int& error);
ref<buffer_head> ext2_bread(inode& node, long block, bool create, int& error);
// The blocks that the pointer trees can reach.
u64 ext2_max_blocks(const superblock& sb);

// dir.cpp
extern const inode_operations ext2_dir_iops;
bool ext2_check_dir_entry(const char* function, inode* dir, const ext2_dir_entry& entry,
                          const buffer_head& buffer, u32 offset);
int ext2_readdir(file& file, void* context, readdir_fill fill);
// The entry's block, or null with the error: -ENOENT when the name is not there.
ref<buffer_head> ext2_find_entry(inode& dir, const char* name, size_t length, ext2_dir_entry*& entry,
                                 int& error);
ref<buffer_head> ext2_add_entry(inode& dir, const char* name, size_t length, ext2_dir_entry*& entry,
                                int& error);
int ext2_delete_entry(ext2_dir_entry& entry, buffer_head& buffer);
// 1 when empty, 0 when not, -EIO when a block could not be read.
int empty_dir(inode& dir);
// Fills in a slot that `ext2_add_entry` made, once the inode is on the disk: 0 or -EIO.
int ext2_commit_entry(inode& dir, ext2_dir_entry& entry, buffer_head& buffer, ino_t number, mode_t mode);
ext2_file_type ext2_type_of_mode(mode_t mode);

// file.cpp
extern const file_operations ext2_file_fops;
extern const file_operations ext2_dir_fops;
extern const inode_operations ext2_file_iops;
int ext2_sync_file(file& file, dentry& entry);

// ioctl.cpp
int ext2_ioctl(inode& node, file& file, unsigned command, unsigned long argument);

// write_order.cpp
// Whether the inode's record names blocks whose contents must reach the disk before it does.
bool ext2_record_names_blocks(const inode& node);
// Writes what the record names, and waits: its pages or a directory's blocks, then its pointer blocks.
// -EAGAIN when writers kept some of it from the disk, so that the record must not be copied yet.
int ext2_write_named_blocks(inode& node);
// Makes the disk hold the inode as it stands, before an entry names it: 0 or -EIO.
int ext2_write_named_inode(superblock& sb, ino_t number);
// Frees a run of blocks that the inode named: it is held back until the inode's record no longer names it
// on the disk.
void ext2_free_blocks(inode& node, u32 block, u32 count);
// Writes the inode's record and gives back the blocks held for it.
void ext2_release_freed(inode& node);
// Gives back the blocks held for the inode without writing it: for blocks that no record on the disk can
// have named, as those that a failed write took while it held their page, which every copy of the record
// waits for.
void ext2_give_back_unnamed(inode& node);

// truncate.cpp
void ext2_trim_blocks(inode& node);
// How the blocks that a truncation frees go back: held back for the inode's record, or at once, for
// blocks that no record on the disk can have named, by a caller that holds a page of the file locked, for
// which every copy of the record would wait.
enum class ext2_freeing { held_back, at_once };
// Frees the blocks that lie wholly beyond the size, and nothing else: the caller has seen to the cached
// pages and the last block.
void ext2_free_past_end(inode& node, ext2_freeing how = ext2_freeing::held_back);
void ext2_delete_inode(inode& node);
