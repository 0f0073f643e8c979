// Tracing another process.
#pragma once

inline constexpr int PTRACE_TRACEME = 0;
inline constexpr int PTRACE_PEEKTEXT = 1; // the three PEEKs store their word through `data`
inline constexpr int PTRACE_PEEKDATA = 2;
inline constexpr int PTRACE_PEEKUSR = 3;
inline constexpr int PTRACE_POKETEXT = 4;
inline constexpr int PTRACE_POKEDATA = 5;
inline constexpr int PTRACE_POKEUSR = 6;
inline constexpr int PTRACE_CONT = 7;
inline constexpr int PTRACE_KILL = 8;
inline constexpr int PTRACE_ATTACH = 16;
inline constexpr int PTRACE_DETACH = 17;
inline constexpr int PTRACE_SYSCALL = 24;

// The words of PEEKUSR and POKEUSR, after the 32 general registers.
inline constexpr unsigned USER_FP_BASE = 32;
inline constexpr unsigned USER_PC = 64;
inline constexpr unsigned USER_CAUSE = 65;    // read-only
inline constexpr unsigned USER_BADVADDR = 66; // read-only
inline constexpr unsigned USER_HI = 67;
inline constexpr unsigned USER_LO = 68;
inline constexpr unsigned USER_FP_STATUS = 69;
inline constexpr unsigned USER_FP_IMPLEMENTATION = 70; // read-only
