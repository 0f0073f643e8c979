// File modes, and the records in which the attributes of files and volumes are reported.
#pragma once

#include <kavro/abi/types.h>

// Defines the bits of a file mode and the fixed layouts in which file and volume attributes reach
// programs. A mode holds the file type in its top four bits and permissions in the low twelve; the
// S_IS functions isolate the type and compare it whole. Three generations of the stat record carry
// much the same attributes at different offsets, so code that fills one can't treat it as another.
// The assertions pin the sizes and key offsets on which compiled programs depend.
inline constexpr mode_t S_IFMT = 0170000;
inline constexpr mode_t S_IFIFO = 0010000;
inline constexpr mode_t S_IFCHR = 0020000;
inline constexpr mode_t S_IFDIR = 0040000;
// Types are numbers within S_IFMT, not flags: this one is S_IFDIR and S_IFCHR together, so testing
// only the directory bit would take a block device for a directory.
inline constexpr mode_t S_IFBLK = 0060000;
inline constexpr mode_t S_IFREG = 0100000;
inline constexpr mode_t S_IFLNK = 0120000;
inline constexpr mode_t S_IFSOCK = 0140000;

inline constexpr mode_t S_ISUID = 04000;
inline constexpr mode_t S_ISGID = 02000;
inline constexpr mode_t S_ISVTX = 01000;
inline constexpr mode_t S_IRWXU = 0700;
inline constexpr mode_t S_IRUSR = 0400;
inline constexpr mode_t S_IWUSR = 0200;
inline constexpr mode_t S_IXUSR = 0100;
inline constexpr mode_t S_IRWXG = 0070;
inline constexpr mode_t S_IRGRP = 0040;
inline constexpr mode_t S_IWGRP = 0020;
inline constexpr mode_t S_IXGRP = 0010;
inline constexpr mode_t S_IRWXO = 0007;
inline constexpr mode_t S_IROTH = 0004;
inline constexpr mode_t S_IWOTH = 0002;
inline constexpr mode_t S_IXOTH = 0001;

// Each of these joins the owner, group and other bits: 0400, 0040 and 0004 make 0444.
inline constexpr mode_t S_IRUGO = 0444;
inline constexpr mode_t S_IWUGO = 0222;
inline constexpr mode_t S_IXUGO = 0111;
inline constexpr mode_t S_IRWXUGO = 0777;
inline constexpr mode_t S_IALLUGO = 07777;

constexpr bool S_ISFIFO(mode_t mode)
{
    return (mode & S_IFMT) == S_IFIFO;
}

constexpr bool S_ISCHR(mode_t mode)
{
    return (mode & S_IFMT) == S_IFCHR;
}

// For a block device of mode 0060644 the mask leaves 0060000, which isn't 0040000, so the answer
// is false.
constexpr bool S_ISDIR(mode_t mode)
{
    return (mode & S_IFMT) == S_IFDIR;
}

constexpr bool S_ISBLK(mode_t mode)
{
    return (mode & S_IFMT) == S_IFBLK;
}

constexpr bool S_ISREG(mode_t mode)
{
    return (mode & S_IFMT) == S_IFREG;
}

constexpr bool S_ISLNK(mode_t mode)
{
    return (mode & S_IFMT) == S_IFLNK;
}

constexpr bool S_ISSOCK(mode_t mode)
{
    return (mode & S_IFMT) == S_IFSOCK;
}

struct old_stat_record {
    u32 st_dev;
    ino_t st_ino;
    mode_t st_mode;
    nlink_t st_nlink;
    uid_t st_uid;
    gid_t st_gid;
    u32 st_rdev;
    off_t st_size;
    time_t st_atime;
    u32 unused1;
    time_t st_mtime;
    u32 unused2;
    time_t st_ctime;
    u32 unused3[5];
};

static_assert(sizeof(old_stat_record) == 72 && offsetof(old_stat_record, st_ctime) == 48);

// The members have no initializers, so a record must start from {} if its unused words are to read
// as zero. Those words hold later fields in place: without unused2, st_size would move from 48 to
// 40.
struct stat_record {
    u32 st_dev;
    u32 unused1[3];
    ino_t st_ino;
    mode_t st_mode;
    nlink_t st_nlink;
    uid_t st_uid;
    gid_t st_gid;
    u32 st_rdev;
    u32 unused2[2];
    off_t st_size;
    u32 unused3;
    time_t st_atime;
    u32 unused4;
    time_t st_mtime;
    u32 unused5;
    time_t st_ctime;
    u32 unused6;
    u32 st_blksize;
    u32 st_blocks; // of 512 bytes
    u32 unused7[14];
};

static_assert(sizeof(stat_record) == 144 && offsetof(stat_record, st_size) == 48 &&
              offsetof(stat_record, st_blksize) == 80);

struct stat64_record {
    u32 st_dev;
    u32 unused1[2];
    ino_t st_ino;
    mode_t st_mode;
    nlink_t st_nlink;
    uid_t st_uid;
    gid_t st_gid;
    u32 st_rdev;
    u32 unused2[3];
    // A 64-bit size, for files too long for an off_t. The three unused words before it bring it to
    // 48, a multiple of eight, so the compiler inserts no hidden padding.
    loff_t st_size;
    u32 st_blksize;
    u32 st_blocks;
    u32 unused3;
    time_t st_atime;
    u32 unused4;
    time_t st_mtime;
    u32 unused5;
    time_t st_ctime;
    u32 unused6[4];
};

static_assert(sizeof(stat64_record) == 104 && offsetof(stat64_record, st_size) == 48 &&
              offsetof(stat64_record, st_ctime) == 84);

struct statfs_record {
    u32 f_type;
    u32 f_bsize;
    u32 f_frsize;
    u32 f_blocks;
    u32 f_bfree;
    u32 f_files;
    u32 f_ffree;
    u32 f_bavail;
    u32 f_fsid[2];
    u32 f_namelen;
    u32 f_spare[6];
};

// Ten words precede f_namelen, f_fsid counting as two; it and the six spare words bring 40 to 68.
static_assert(sizeof(statfs_record) == 68 && offsetof(statfs_record, f_namelen) == 40);

struct ustat_record {
    u32 f_tfree;
    u32 f_tinode;
    char f_fname[6];
    char f_fpack[6];
};

// Two words and twelve characters make 20, with no padding.
static_assert(sizeof(ustat_record) == 20);

// Access time comes first; swapping the two would still compile, as both have the same type.
struct utimbuf {
    time_t actime;
    time_t modtime;
};
