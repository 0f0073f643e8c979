// Waiting for children: the options, and the status word.
#pragma once

#include <kavro/abi/types.h>

inline constexpr u32 WNOHANG = 1;
inline constexpr u32 WUNTRACED = 2;
inline constexpr u32 WALL = 0x40000000;   // children of both kinds
inline constexpr u32 WCLONE = 0x80000000; // only children whose exit signal is not SIGCHLD

inline constexpr int WSIGNALMASK = 0x7f;
inline constexpr int WCOREFLAG = 0x80;

constexpr int exited_status(int code)
{
    return (code & 0xff) << 8;
}
constexpr int stopped_status(int signal)
{
    return signal << 8 | WSIGNALMASK;
}

constexpr int WEXITSTATUS(int status)
{
    return status >> 8 & 0xff;
}
constexpr int WSTOPSIG(int status)
{
    return WEXITSTATUS(status);
}
constexpr int WTERMSIG(int status)
{
    return status & WSIGNALMASK;
}
constexpr bool WCOREDUMP(int status)
{
    return status & WCOREFLAG;
}
constexpr bool WIFEXITED(int status)
{
    return WTERMSIG(status) == 0;
}
constexpr bool WIFSTOPPED(int status)
{
    return (status & 0xff) == WSIGNALMASK;
}
constexpr bool WIFSIGNALED(int status)
{
    return !WIFEXITED(status) && !WIFSTOPPED(status);
}
