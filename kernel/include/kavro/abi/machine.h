// The calls that only this processor family has, and the old forms of some others.
#pragma once

#include <kavro/abi/types.h>

inline constexpr int SYSMIPS_SET_HOST_NAME = 1;
inline constexpr int SYSMIPS_FLUSH_CACHES = 3;
inline constexpr int SYSMIPS_FIXUP_MODE = 7; // bit 0 of the argument: emulate unaligned accesses
inline constexpr int SYSMIPS_READ_NVRAM = 10;
inline constexpr int SYSMIPS_ATOMIC_SET = 2001;

// The low half of the IPC call's first argument; the high half is a version.
enum class ipc_call : u16 {
    semop = 1,
    semget = 2,
    semctl = 3,
    msgsnd = 11,
    msgrcv = 12,
    msgget = 13,
    msgctl = 14,
    shmat = 21,
    shmdt = 22,
    shmget = 23,
    shmctl = 24,
};

// System name, node name, release, version and machine.
struct old_utsname {
    char fields[5][65];
};

struct oldest_utsname {
    char fields[5][9];
};
