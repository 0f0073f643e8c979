// Creating tasks, and how they are scheduled.
#pragma once

#include <kavro/abi/types.h>

inline constexpr u32 CLONE_SIGNAL_MASK = 0xff; // the signal that the parent gets at the child's exit
inline constexpr u32 CLONE_VM = 0x100;
inline constexpr u32 CLONE_FS = 0x200;
inline constexpr u32 CLONE_FILES = 0x400;
inline constexpr u32 CLONE_SIGHAND = 0x800;
inline constexpr u32 CLONE_PID = 0x1000; // for the idle task only
inline constexpr u32 CLONE_PTRACE = 0x2000;
inline constexpr u32 CLONE_VFORK = 0x4000;
inline constexpr u32 CLONE_PARENT = 0x8000;

inline constexpr int SCHED_OTHER = 0;
inline constexpr int SCHED_FIFO = 1;
inline constexpr int SCHED_RR = 2;
inline constexpr int SCHED_YIELD = 0x10; // added to the policy of a task that is giving way once

struct sched_param {
    int sched_priority;
};
