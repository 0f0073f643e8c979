// Opening, seeking, controlling and locking files.
#pragma once

#include <kavro/abi/types.h>

// Fixes the numbers that programs pass when they open, seek, control and lock files. The access
// mode is a two-bit number rather than a set of flags: O_RDONLY is 0 and cannot be tested with a
// bit, so mask with O_ACCMODE and compare. The other O_ values are single bits that combine with
// it.
inline constexpr unsigned O_RDONLY = 0;
inline constexpr unsigned O_WRONLY = 1;
inline constexpr unsigned O_RDWR = 2;
inline constexpr unsigned O_ACCMODE = 3;
inline constexpr unsigned O_APPEND = 0x8;
inline constexpr unsigned O_SYNC = 0x10;
inline constexpr unsigned O_DSYNC = O_SYNC; // the data and the size: a write here takes all of it alike
inline constexpr unsigned O_NONBLOCK = 0x80;
inline constexpr unsigned O_CREAT = 0x100;
inline constexpr unsigned O_TRUNC = 0x200;
inline constexpr unsigned O_EXCL = 0x400;
inline constexpr unsigned O_NOCTTY = 0x800;
inline constexpr unsigned FASYNC = 0x1000;
inline constexpr unsigned O_LARGEFILE = 0x2000;
inline constexpr unsigned O_DIRECTORY = 0x10000;
inline constexpr unsigned O_NOFOLLOW = 0x20000;

inline constexpr int SEEK_SET = 0;
inline constexpr int SEEK_CUR = 1;
inline constexpr int SEEK_END = 2;

// The other three are bits that may be combined, while 0 asks only whether the file exists.
inline constexpr int F_OK = 0;
inline constexpr int X_OK = 1;
inline constexpr int W_OK = 2;
inline constexpr int R_OK = 4;

inline constexpr int F_DUPFD = 0;
inline constexpr int F_GETFD = 1;
inline constexpr int F_SETFD = 2;
inline constexpr int F_GETFL = 3;
inline constexpr int F_SETFL = 4;
inline constexpr int F_SETLK = 6;
inline constexpr int F_SETLKW = 7;
inline constexpr int F_SETSIG = 10;
inline constexpr int F_GETSIG = 11;
inline constexpr int F_GETLK = 14;
inline constexpr int F_GETOWN = 23;
inline constexpr int F_SETOWN = 24;

inline constexpr int FD_CLOEXEC = 1;

inline constexpr s16 F_RDLCK = 0;
inline constexpr s16 F_WRLCK = 1;
inline constexpr s16 F_UNLCK = 2;

// l_whence takes a SEEK_ value and says what l_start is counted from; l_type takes one of the
// three lock types above.
struct flock_record {
    s16 l_type;
    s16 l_whence;
    off_t l_start;
    off_t l_len; // 0: to the end of the file, however it grows
    s32 l_sysid;
    pid_t l_pid;
    u32 l_unused[4];
};

static_assert(sizeof(flock_record) == 36);

// LOCK_NB is added to another operation: LOCK_EX | LOCK_NB is 6, an exclusive lock that fails
// rather than waits.
inline constexpr int LOCK_SH = 1;
inline constexpr int LOCK_EX = 2;
inline constexpr int LOCK_NB = 4;
inline constexpr int LOCK_UN = 8;
