// The calls about the system as a whole: uname, sysinfo, reboot, syslog; and prctl.
#pragma once

#include <kavro/abi/types.h>

inline constexpr size_t UTS_FIELD_SIZE = 65;

struct utsname {
    char sysname[UTS_FIELD_SIZE];
    char nodename[UTS_FIELD_SIZE];
    char release[UTS_FIELD_SIZE];
    char version[UTS_FIELD_SIZE];
    char machine[UTS_FIELD_SIZE];
    char domainname[UTS_FIELD_SIZE];
};

inline constexpr int SI_LOAD_SHIFT = 16;

// Sizes are bytes; the loads have SI_LOAD_SHIFT fraction bits.
struct system_info {
    u32 uptime;
    u32 loads[3];
    u32 totalram;
    u32 freeram;
    u32 sharedram;
    u32 bufferram;
    u32 totalswap;
    u32 freeswap;
    u16 procs;
    u8 reserved[22];
};
static_assert(sizeof(system_info) == 64);

// The first two arguments of reboot keep a stray call from doing harm.
inline constexpr u32 REBOOT_GUARD = 0x4b617672;
inline constexpr u32 REBOOT_COMPANION_1 = 0x6f426f31;
inline constexpr u32 REBOOT_COMPANION_2 = 0x6f426f32;
inline constexpr u32 REBOOT_COMPANION_3 = 0x6f426f33;

// A shutdown asks the programs to end with SIGTERM, and ends those still there this much later with
// SIGKILL.
inline constexpr int SHUTDOWN_GRACE_MS = 200;

inline constexpr u32 REBOOT_RESTART = 0x01234567;
inline constexpr u32 REBOOT_HALT = 0xcdef0123;
inline constexpr u32 REBOOT_POWER_OFF = 0x4321fedc;
inline constexpr u32 REBOOT_KEY_ON = 0x89abcdef;
inline constexpr u32 REBOOT_KEY_OFF = 0;
inline constexpr u32 REBOOT_RESTART_WITH_COMMAND = 0xa1b2c3d4;

inline constexpr int SYSLOG_CLOSE = 0;
inline constexpr int SYSLOG_OPEN = 1;
inline constexpr int SYSLOG_READ = 2;     // waits for unread text and consumes it
inline constexpr int SYSLOG_READ_ALL = 3; // the newest text, consuming nothing
inline constexpr int SYSLOG_READ_CLEAR = 4;
inline constexpr int SYSLOG_CLEAR = 5;
inline constexpr int SYSLOG_CONSOLE_OFF = 6;
inline constexpr int SYSLOG_CONSOLE_ON = 7;
inline constexpr int SYSLOG_CONSOLE_LEVEL = 8;

inline constexpr int PR_SET_PDEATHSIG = 1;
inline constexpr int PR_GET_PDEATHSIG = 2;
inline constexpr int PR_GET_DUMPABLE = 3;
inline constexpr int PR_SET_DUMPABLE = 4;
inline constexpr int PR_GET_KEEPCAPS = 7;
inline constexpr int PR_SET_KEEPCAPS = 8;

inline constexpr int NGROUPS_MAX = 32;
