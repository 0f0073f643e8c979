// Limits on what a process may use, its priority, and the account of what it has used.
#pragma once

#include <kavro/abi/time.h>

// Numbers the limits, priority targets and usage accounts that programs name, and lays out the
// records that carry the values. Limit numbers run from 0 without gaps, so RLIM_NLIMITS can size
// an array indexed by them.
inline constexpr unsigned RLIMIT_CPU = 0;
inline constexpr unsigned RLIMIT_FSIZE = 1;
inline constexpr unsigned RLIMIT_DATA = 2;
inline constexpr unsigned RLIMIT_STACK = 3;
inline constexpr unsigned RLIMIT_CORE = 4;
inline constexpr unsigned RLIMIT_NOFILE = 5;
inline constexpr unsigned RLIMIT_AS = 6;
inline constexpr unsigned RLIMIT_RSS = 7;
inline constexpr unsigned RLIMIT_NPROC = 8;
inline constexpr unsigned RLIMIT_MEMLOCK = 9;
inline constexpr unsigned RLIM_NLIMITS = 10;

// The largest value of a signed 32-bit word, so it stays positive for a program that holds limits
// as signed.
inline constexpr u32 RLIM_INFINITY = 0x7fffffff;

struct rlimit {
    u32 rlim_cur = RLIM_INFINITY;
    u32 rlim_max = RLIM_INFINITY;
};

inline constexpr int PRIO_PROCESS = 0;
inline constexpr int PRIO_PGRP = 1;
inline constexpr int PRIO_USER = 2;

inline constexpr int RUSAGE_SELF = 0;
inline constexpr int RUSAGE_CHILDREN = -1;

struct rusage {
    timeval ru_utime = {};
    timeval ru_stime = {};
    u32 ru_unused_sizes[4] = {};
    u32 ru_minflt = 0;
    u32 ru_majflt = 0;
    u32 ru_nswap = 0;
    u32 ru_unused_counts[7] = {};
};
// Two 8-byte times and four unused words put ru_minflt at 32; ten more words end the record at 72.
static_assert(sizeof(rusage) == 72 && offsetof(rusage, ru_minflt) == 32);
