// For guest programs: a case that runs in a child of its own, so that what it changes of the process (its
// user, its session, its signals) goes with it. The child reports through its checks; the parent checks
// that it ended cleanly.
#pragma once

#include <runtime/runtime.h>
#include <support/check.h>

// Waits for the child, which must have exited with 0.
inline void wait_for_clean_exit(pid_t child)
{
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK_EQ(status, 0);
}

template <typename Body>
void run_in_child(Body body)
{
    pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    wait_for_clean_exit(child);
}

// A child that waits for a byte from the pipe's reading end, then exits with `status`.
inline pid_t child_held_by(const int pipe_ends[2], int status)
{
    pid_t child = fork();
    if (child == 0) {
        char byte;
        read(pipe_ends[0], &byte, 1);
        _exit(status);
    }
    return child;
}
