// Times, interval timers and the clock discipline, as programs see them.
#pragma once

#include <kavro/abi/types.h>

// Clock ticks in a second.
inline constexpr int HZ = 100;

struct timeval {
    time_t tv_sec;
    long tv_usec;
};

struct timespec {
    time_t tv_sec;
    long tv_nsec;
};

struct timezone {
    int tz_minuteswest;
    int tz_dsttime;
};

inline constexpr int ITIMER_REAL = 0;
inline constexpr int ITIMER_VIRTUAL = 1;
inline constexpr int ITIMER_PROF = 2;

struct itimerval {
    timeval it_interval;
    timeval it_value;
};

// Processor time in ticks: the task's own, and that of the children it has waited for.
struct tms {
    clock_t tms_utime;
    clock_t tms_stime;
    clock_t tms_cutime;
    clock_t tms_cstime;
};

// Times are microseconds; frequencies are parts per million with 16 fraction bits.
struct timex {
    u32 modes;
    s32 offset;
    s32 freq;
    s32 maxerror;
    s32 esterror;
    s32 status;
    s32 constant;
    s32 precision;
    s32 tolerance;
    timeval time;
    s32 tick;
    s32 ppsfreq;
    s32 jitter;
    s32 shift;
    s32 stabil;
    s32 jitcnt;
    s32 calcnt;
    s32 errcnt;
    s32 stbcnt;
    s32 reserved[12];
};
static_assert(sizeof(timex) == 128 && offsetof(timex, time) == 36);

// `timex::modes`: which fields to apply.
inline constexpr u32 ADJ_OFFSET = 0x1;
inline constexpr u32 ADJ_FREQUENCY = 0x2;
inline constexpr u32 ADJ_MAXERROR = 0x4;
inline constexpr u32 ADJ_ESTERROR = 0x8;
inline constexpr u32 ADJ_STATUS = 0x10;
inline constexpr u32 ADJ_TIMECONST = 0x20;
inline constexpr u32 ADJ_TICK = 0x4000;
inline constexpr u32 ADJ_OFFSET_SINGLESHOT = 0x8001;

// `timex::status`
inline constexpr s32 STA_PLL = 0x1;
inline constexpr s32 STA_PPSFREQ = 0x2;
inline constexpr s32 STA_PPSTIME = 0x4;
inline constexpr s32 STA_FLL = 0x8;
inline constexpr s32 STA_INS = 0x10;
inline constexpr s32 STA_DEL = 0x20;
inline constexpr s32 STA_UNSYNC = 0x40;
inline constexpr s32 STA_FREQHOLD = 0x80;
inline constexpr s32 STA_PPSSIGNAL = 0x100;
inline constexpr s32 STA_PPSJITTER = 0x200;
inline constexpr s32 STA_PPSWANDER = 0x400;
inline constexpr s32 STA_PPSERROR = 0x800;
inline constexpr s32 STA_CLOCKERR = 0x1000;
inline constexpr s32 STA_RONLY = STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | STA_CLOCKERR;

// What adjtimex returns.
inline constexpr int TIME_OK = 0;
inline constexpr int TIME_INS = 1;  // a leap second is to be inserted
inline constexpr int TIME_DEL = 2;  // a leap second is to be deleted
inline constexpr int TIME_OOP = 3;  // the inserted second is passing
inline constexpr int TIME_WAIT = 4; // the leap has happened
inline constexpr int TIME_ERROR = 5;
