// The status of a command as the shell and init report it, from the word that wait4 gives.
#pragma once

#include <kavro/abi/wait.h>

inline constexpr int status_not_found = 127;      // the command could not be run
inline constexpr int status_not_executable = 126; // it was found, but is no program
inline constexpr int status_signalled = 128;      // and the number of the signal that ended or stopped it

// The exit code, or `status_signalled` and the signal.
constexpr int command_status(int raw)
{
    if (WIFSIGNALED(raw))
        return status_signalled + WTERMSIG(raw);
    if (WIFSTOPPED(raw))
        return status_signalled + WSTOPSIG(raw);
    return WEXITSTATUS(raw);
}
